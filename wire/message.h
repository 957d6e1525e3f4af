// The peer message set: one payload struct per kind (namespace msg, named as the kinds), the
// Message variant over them in kind order, and the payload codec. Only Headers differs
// between the protocol versions: from 30 on its entries carry the proof digest, at 29 and
// below they are bare headers of format 4 and below.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/hash.h"
#include "common/result.h"
#include "consensus/block.h"
#include "consensus/block_commitments.h"
#include "consensus/block_header.h"
#include "consensus/finality_records.h"
#include "consensus/transaction.h"
#include "consensus/vote.h"
#include "wire/message_kind.h"
#include "wire/payload_records.h"
#include "wire/wire_error.h"

namespace qmar {

inline constexpr std::uint32_t PROTOCOL_VERSION = 31;
inline constexpr std::uint32_t MIN_PROTOCOL_VERSION = 29;
// From this version on, Headers entries carry their proof digest.
inline constexpr std::uint32_t HEADER_DIGEST_PROTOCOL = 30;

inline constexpr std::uint64_t MAX_LOCATOR_IDS = 64;
inline constexpr std::uint64_t MAX_BLOCK_ID_LIST = 500;
inline constexpr std::uint64_t MAX_HEADERS_LIST = 2'000;
inline constexpr std::uint64_t MAX_FINALITY_ATTESTATIONS = 64;
inline constexpr std::uint64_t MAX_FINALITY_EVIDENCE = 4;
inline constexpr std::uint64_t MAX_RECORD_VOTES = 5;
inline constexpr std::uint64_t MAX_MEMPOOL_IDS = 5'000;
inline constexpr std::uint64_t MAX_TRANSACTION_REQUEST = 500;
inline constexpr std::uint64_t MAX_RELAY_REMOVE_HASHES = 500;
inline constexpr std::uint64_t MAX_RELEASE_TEXT = 16;
inline constexpr std::uint8_t RELAY_OUTCOME_COUNT = 10;

namespace msg {

struct Hello {
  std::uint32_t protocol = MIN_PROTOCOL_VERSION;  // the base version field
  std::uint64_t tip_height = 0;
  std::uint64_t nonce = 0;
  bool client = false;
  bool chat = false;  // meaningful for clients only
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct HelloAck {
  friend bool operator==(const HelloAck&, const HelloAck&) = default;
};
struct GetBlockIds {
  std::vector<Hash256> locator;  // at most 64
  friend bool operator==(const GetBlockIds&, const GetBlockIds&) = default;
};
struct BlockIds {
  std::vector<Hash256> ids;  // at most 500
  friend bool operator==(const BlockIds&, const BlockIds&) = default;
};
struct GetBlocks {
  std::vector<Hash256> ids;  // at most 500
  friend bool operator==(const GetBlocks&, const GetBlocks&) = default;
};
struct Block {
  ::qmar::Block block;
};
struct Transaction {
  ::qmar::Transaction transaction;
  friend bool operator==(const Transaction&, const Transaction&) = default;
};
struct Ping {
  std::uint64_t nonce = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  std::uint64_t nonce = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct BlockVote {
  ::qmar::BlockVote vote;
  friend bool operator==(const BlockVote&, const BlockVote&) = default;
};
struct GetProvenHeaders {
  std::vector<Hash256> locator;  // at most 64
  friend bool operator==(const GetProvenHeaders&, const GetProvenHeaders&) = default;
};
struct ProvenHeaders {
  std::vector<HeaderWithProof> headers;  // at most 2,000
};
struct GetHeaders {
  std::uint32_t request = 0;
  std::vector<Hash256> locator;  // at most 64
  friend bool operator==(const GetHeaders&, const GetHeaders&) = default;
};
struct Headers {
  std::uint32_t request = 0;
  // At most 2,000. From a protocol-29 sender the digests are zero.
  std::vector<HeaderWithProofDigest> headers;
  friend bool operator==(const Headers&, const Headers&) = default;
};
struct GetProvenHeadersNumbered {
  std::uint32_t request = 0;
  std::vector<Hash256> locator;  // at most 64
  friend bool operator==(const GetProvenHeadersNumbered&, const GetProvenHeadersNumbered&) = default;
};
struct ProvenHeadersNumbered {
  std::uint32_t request = 0;
  std::vector<HeaderWithProof> headers;  // at most 2,000
};
struct TipNotice {
  Hash256 tip;
  std::uint64_t justified_epoch = 0;
  friend bool operator==(const TipNotice&, const TipNotice&) = default;
};
struct FinalityVote {
  Attestation attestation;
  BlsKey48 signer{};
  friend bool operator==(const FinalityVote&, const FinalityVote&) = default;
};
struct Evidence {
  ::qmar::Evidence evidence;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};
struct GetBlockFinality {
  Hash256 block_id;
  friend bool operator==(const GetBlockFinality&, const GetBlockFinality&) = default;
};
struct BlockFinality {
  Hash256 block_id;
  std::vector<Attestation> attestations;      // at most 64
  std::vector<::qmar::Evidence> evidence;     // at most 4
  friend bool operator==(const BlockFinality&, const BlockFinality&) = default;
};
struct GetFilters {
  std::uint64_t start_height = 0;
  std::uint32_t count = 0;
  friend bool operator==(const GetFilters&, const GetFilters&) = default;
};
struct Filters {
  std::uint64_t start_height = 0;
  std::vector<FilterEntry> entries;  // at most 500
  friend bool operator==(const Filters&, const Filters&) = default;
};
struct GetBlockVotesRecord {
  Hash256 block_id;
  friend bool operator==(const GetBlockVotesRecord&, const GetBlockVotesRecord&) = default;
};
struct BlockVotesRecord {
  Hash256 block_id;
  std::vector<::qmar::BlockVote> votes;  // at most 5
  BlockCommitments commitments;
  bool cancels_parent = false;
  friend bool operator==(const BlockVotesRecord&, const BlockVotesRecord&) = default;
};
struct GetBlockTxPage {
  Hash256 block_id;
  std::uint32_t page = 0;
  friend bool operator==(const GetBlockTxPage&, const GetBlockTxPage&) = default;
};
struct BlockTxPage {
  Hash256 block_id;
  std::uint32_t page = 0;
  bool last = false;
  Hash256 value;  // the value the store keeps with the page
  std::vector<BlockTxEntry> entries;  // at most 31,250, together at most 1,000,000 bytes
  friend bool operator==(const BlockTxPage&, const BlockTxPage&) = default;
};
struct GetSnapshotPage {
  Hash256 block_id;
  std::uint32_t page = 0;
  friend bool operator==(const GetSnapshotPage&, const GetSnapshotPage&) = default;
};
struct SnapshotPage {
  SnapshotPageBody body;
  friend bool operator==(const SnapshotPage&, const SnapshotPage&) = default;
};
struct GetAddresses {
  friend bool operator==(const GetAddresses&, const GetAddresses&) = default;
};
struct Addresses {
  std::vector<PeerAddressEntry> entries;  // at most 1,000
  friend bool operator==(const Addresses&, const Addresses&) = default;
};
struct ListenPort {
  std::uint16_t port = 0;
  friend bool operator==(const ListenPort&, const ListenPort&) = default;
};
struct StatsNote {
  ByteArray<16> daily_id{};
  Bytes release;  // at most 16 bytes, not checked as text
  friend bool operator==(const StatsNote&, const StatsNote&) = default;
};
struct CheckReachability {
  std::uint16_t port = 0;
  friend bool operator==(const CheckReachability&, const CheckReachability&) = default;
};
struct ReachabilityResult {
  bool reachable = false;
  friend bool operator==(const ReachabilityResult&, const ReachabilityResult&) = default;
};
struct GetSnapshotHead {
  Hash256 block_id;
  friend bool operator==(const GetSnapshotHead&, const GetSnapshotHead&) = default;
};
struct SnapshotHead {
  Hash256 block_id;
  std::optional<SnapshotHeadRecord> head;
  friend bool operator==(const SnapshotHead&, const SnapshotHead&) = default;
};
struct GetMempool {
  friend bool operator==(const GetMempool&, const GetMempool&) = default;
};
struct MempoolIds {
  std::vector<Hash256> txids;  // at most 5,000
  friend bool operator==(const MempoolIds&, const MempoolIds&) = default;
};
struct GetTransactions {
  std::vector<Hash256> txids;  // at most 500
  friend bool operator==(const GetTransactions&, const GetTransactions&) = default;
};
struct GetStakingInfo {
  friend bool operator==(const GetStakingInfo&, const GetStakingInfo&) = default;
};
struct StakingInfo {
  StakingInfoRecord record;
  friend bool operator==(const StakingInfo&, const StakingInfo&) = default;
};
struct GetRelayStatus {
  friend bool operator==(const GetRelayStatus&, const GetRelayStatus&) = default;
};
struct RelayStatus {
  std::optional<RelayStatusRecord> status;  // absent: no relay runs on the node
  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};
struct RelayPost {
  Hash256 relay_id;
  Bytes envelope;  // at most 21,504 bytes
  std::uint64_t stamp_nonce = 0;
  friend bool operator==(const RelayPost&, const RelayPost&) = default;
};
struct RelayPostResult {
  Hash256 relay_id;
  Hash256 envelope_hash;
  std::uint8_t outcome = 0;  // the relay's outcome byte, 0 to 9
  friend bool operator==(const RelayPostResult&, const RelayPostResult&) = default;
};
struct RelayFetch {
  std::vector<OwnerProof> proofs;  // at most 64
  std::uint64_t cursor = 0;
  friend bool operator==(const RelayFetch&, const RelayFetch&) = default;
};
struct RelayItems {
  std::vector<RelayItem> items;  // at most 500, envelopes together at most 524,288 bytes
  bool more = false;
  friend bool operator==(const RelayItems&, const RelayItems&) = default;
};
struct RelayRemove {
  OwnerProof proof;
  std::vector<Hash256> hashes;  // at most 500
  friend bool operator==(const RelayRemove&, const RelayRemove&) = default;
};

}  // namespace msg

// In the order of MessageKind: the variant index is the kind.
using MessageVariant = std::variant<
    msg::Hello, msg::HelloAck, msg::GetBlockIds, msg::BlockIds, msg::GetBlocks, msg::Block,
    msg::Transaction, msg::Ping, msg::Pong, msg::BlockVote, msg::GetProvenHeaders,
    msg::ProvenHeaders, msg::GetHeaders, msg::Headers, msg::GetProvenHeadersNumbered,
    msg::ProvenHeadersNumbered, msg::TipNotice, msg::FinalityVote, msg::Evidence,
    msg::GetBlockFinality, msg::BlockFinality, msg::GetFilters, msg::Filters,
    msg::GetBlockVotesRecord, msg::BlockVotesRecord, msg::GetBlockTxPage, msg::BlockTxPage,
    msg::GetSnapshotPage, msg::SnapshotPage, msg::GetAddresses, msg::Addresses, msg::ListenPort,
    msg::StatsNote, msg::CheckReachability, msg::ReachabilityResult, msg::GetSnapshotHead,
    msg::SnapshotHead, msg::GetMempool, msg::MempoolIds, msg::GetTransactions,
    msg::GetStakingInfo, msg::StakingInfo, msg::GetRelayStatus, msg::RelayStatus,
    msg::RelayPost, msg::RelayPostResult, msg::RelayFetch, msg::RelayItems, msg::RelayRemove>;

static_assert(std::variant_size_v<MessageVariant> == MESSAGE_KIND_COUNT);

class Message {
 public:
  Message() = default;  // a HelloAck
  template <class T>
    requires std::is_constructible_v<MessageVariant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, Message>)
  Message(T&& payload) : m_body(std::forward<T>(payload)) {}

  MessageKind kind() const { return static_cast<MessageKind>(m_body.index()); }
  const MessageVariant& body() const { return m_body; }
  MessageVariant& body() { return m_body; }

  // The payload of kind T, or nullptr.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&m_body);
  }

  // Same kind and the same payload bytes at the current protocol. (Blocks and proofs have no
  // field equality of their own; their encodings identify them.)
  friend bool operator==(const Message& a, const Message& b);

 private:
  MessageVariant m_body{std::in_place_type<msg::HelloAck>};
};

// The payload bytes (no type code, no header) of the message as the receiver's protocol
// version reads it. Never fails: size and protocol checks belong to the framing.
Bytes encode_message(const Message& message, std::uint32_t protocol);
// The payload written onto the end of `enc`.
void encode_message_into(const Message& message, std::uint32_t protocol, Encoder& enc);

// The message of a type code and payload from a sender of `protocol`: UnknownType for codes
// 0 and above 49, Decode for a payload that does not decode or has bytes left after it.
Result<Message, WireError> decode_message(std::uint8_t type_code, ByteSpan payload, std::uint32_t protocol);

}  // namespace qmar
