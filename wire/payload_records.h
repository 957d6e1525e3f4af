// Records that only peer messages carry: peer address entries, filter entries, the entries of
// a block transaction page, staking figures, relay status, relay items and mailbox owner
// proofs, and the pages and head of a state snapshot with their shared list budgets.
//
// The snapshot records nest records of the staking and finality state. Those whose types live
// in consensus/ are carried typed; the others are carried as their exact encodings, checked
// here field by field with the same rules as their own decoders, so the chain can turn them
// into its records with one whole-value decode each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/hash.h"
#include "common/platform/socket.h"
#include "consensus/chunked_list.h"
#include "consensus/filter.h"
#include "consensus/stake.h"
#include "consensus/transaction.h"

namespace qmar {

// ---- List maxima and budgets ----

inline constexpr std::uint64_t MAX_ADDRESS_ENTRIES = 1'000;
inline constexpr std::uint64_t MAX_FILTER_ENTRIES = 500;
inline constexpr std::uint64_t MAX_BLOCK_TX_ENTRIES = 31'250;
inline constexpr std::uint64_t MAX_BLOCK_TX_BRANCH = 32;
inline constexpr std::uint64_t MAX_BLOCK_TX_PAGE_BYTES = 1'000'000;
inline constexpr std::uint64_t MAX_OWNER_PROOFS = 64;
inline constexpr std::uint64_t MAX_RELAY_ITEMS = 500;
inline constexpr std::uint64_t MAX_RELAY_ENVELOPE = 21'504;
inline constexpr std::uint64_t MAX_RELAY_REPLY_BYTES = 524'288;
inline constexpr std::uint64_t SNAPSHOT_STAKE_BUDGET = 4'629;
inline constexpr std::uint64_t SNAPSHOT_REGISTRY_BUDGET = 27'027;
inline constexpr std::uint64_t SNAPSHOT_FINALITY_BUDGET = 20'833;
inline constexpr std::uint64_t MAX_SNAPSHOT_STAKE_CHUNKS = 8'192;
inline constexpr std::uint64_t MAX_HELPER_NODE_ADDRESS = 64;

inline constexpr std::size_t PEER_ADDRESS_ENTRY_SIZE = 26;
inline constexpr std::size_t OWNER_PROOF_SIZE = 96;

// A flag byte: 0 or 1, anything else InvalidValue "flag".
DecodeResult<bool> read_flag(Decoder& d);
inline void write_flag(Encoder& e, bool flag) { e.write_u8(flag ? 1 : 0); }

// A u32 count of 32-byte hashes, at most `maximum`.
DecodeResult<std::vector<Hash256>> read_hash_list(Decoder& d, std::uint64_t maximum);
void write_hash_list(Encoder& e, const std::vector<Hash256>& hashes);

// ---- Peer address entry ----

// 16-byte IPv6-form address, big-endian u16 port, u64 little-endian time.
struct PeerAddressEntry {
  SocketAddress address;
  std::uint64_t time = 0;

  friend bool operator==(const PeerAddressEntry&, const PeerAddressEntry&) = default;
};

// An IPv4 address is written as ::ffff:a.b.c.d; an IPv6 address's bytes unchanged (flow
// information and scope are not carried).
void write_peer_address(Encoder& e, const SocketAddress& address, std::uint64_t time);
// ::ffff:a.b.c.d reads as the IPv4 address a.b.c.d, every other pattern as IPv6 with scope 0.
DecodeResult<PeerAddressEntry> read_peer_address(Decoder& d);

// ---- Filter entry ----

struct FilterEntry {
  Hash256 block_id;
  BlockFilter filter;

  friend bool operator==(const FilterEntry&, const FilterEntry&) = default;
};

void write_filter_entry(Encoder& e, const FilterEntry& entry);
DecodeResult<FilterEntry> read_filter_entry(Decoder& d);

// ---- Block transaction page entry ----

struct BlockTxEntry {
  std::uint64_t value = 0;  // the store's serve value for the transaction, carried unchanged
  Transaction transaction;
  std::uint32_t position = 0;  // the transaction's index in the block
  std::vector<Hash256> branch;  // its merkle branch, at most 32 hashes

  friend bool operator==(const BlockTxEntry&, const BlockTxEntry&) = default;
};

// 8 + the transaction's full encoding + 4 + 4 + 32 per branch hash.
std::uint64_t block_tx_entry_size(const BlockTxEntry& entry);
void write_block_tx_entry(Encoder& e, const BlockTxEntry& entry);
DecodeResult<BlockTxEntry> read_block_tx_entry(Decoder& d);

// ---- Staking figures ----

// The optional last pair of the staking figures.
struct StakingTotals {
  std::uint64_t minted_units = 0;      // the chain's first supply total
  std::uint64_t third_fund_total = 0;  // the third of its fund totals

  friend bool operator==(const StakingTotals&, const StakingTotals&) = default;
};

struct StakingInfoRecord {
  Hash256 tip;
  std::uint64_t height = 0;
  std::uint64_t chain_figure_a = 0;  // the first fund total
  std::uint64_t chain_figure_b = 0;  // the second fund total
  std::uint64_t yearly_staking_rate = 0;  // basis points; 0 while voting is not active
  std::uint64_t voting_stake = 0;
  bool voting_active = false;
  std::optional<StakingTotals> totals;  // no flag announces it: present when bytes remain

  friend bool operator==(const StakingInfoRecord&, const StakingInfoRecord&) = default;
};

void write_staking_info(Encoder& e, const StakingInfoRecord& record);
// Reads to the end of its decoder: the pair is absent when nothing remains after field 7.
DecodeResult<StakingInfoRecord> read_staking_info(Decoder& d);

// ---- Chat relay records ----

inline constexpr std::uint32_t RELAY_LARGEST_ENVELOPE = 21'504;

struct RelayStatusRecord {
  Hash256 relay_salt;
  Hash256 session_value;  // the handshake hash of the connection the status was asked on
  std::uint8_t stamp_bits = 0;
  std::uint32_t largest_envelope = RELAY_LARGEST_ENVELOPE;
  std::uint64_t retention = 0;  // seconds

  friend bool operator==(const RelayStatusRecord&, const RelayStatusRecord&) = default;
};

void write_relay_status(Encoder& e, const RelayStatusRecord& record);
DecodeResult<RelayStatusRecord> read_relay_status(Decoder& d);

// A mailbox owner's Ed25519 key and signature. With a zero signature it names a public room
// by its id in the key position.
struct OwnerProof {
  ByteArray<32> public_key{};
  ByteArray<64> signature{};

  bool names_room() const;
  friend bool operator==(const OwnerProof&, const OwnerProof&) = default;
};

void write_owner_proof(Encoder& e, const OwnerProof& proof);
DecodeResult<OwnerProof> read_owner_proof(Decoder& d);

struct RelayItem {
  Hash256 relay_id;
  std::uint64_t sequence = 0;
  std::uint64_t received = 0;
  Bytes envelope;  // at most 21,504 bytes

  friend bool operator==(const RelayItem&, const RelayItem&) = default;
};

void write_relay_item(Encoder& e, const RelayItem& item);
DecodeResult<RelayItem> read_relay_item(Decoder& d);

// ---- State snapshot page ----

// The exact encodings of finality-state items, carried as they are.
inline constexpr std::size_t VALIDATOR_RECORD_SIZE = 59;
inline constexpr std::size_t FINALITY_STAKE_SIZE = 157;
inline constexpr std::size_t UNBONDING_ENTRY_SIZE = 132;
inline constexpr std::size_t DELEGATION_ENTRY_SIZE = 71;
inline constexpr std::size_t STAKE_ROOT_SIZE = 157;
using EncodedValidatorRecord = ByteArray<VALIDATOR_RECORD_SIZE>;
using EncodedFinalityStake = ByteArray<FINALITY_STAKE_SIZE>;
using EncodedUnbondingEntry = ByteArray<UNBONDING_ENTRY_SIZE>;

// A registered helper node: its key and its record's encoding.
struct SnapshotHelperNode {
  PublicKey33 node_key{};
  Bytes record;  // a HelperNodeRecord encoding, checked field by field

  friend bool operator==(const SnapshotHelperNode&, const SnapshotHelperNode&) = default;
};

// A stake's delegation entry.
struct SnapshotDelegation {
  OutPoint stake;
  ByteArray<DELEGATION_ENTRY_SIZE> entry{};  // a DelegationEntry encoding, checked

  friend bool operator==(const SnapshotDelegation&, const SnapshotDelegation&) = default;
};

// An item of the third registry list: a 33-byte key and a u32.
struct SnapshotKeyNumber {
  PublicKey33 key{};
  std::uint32_t number = 0;

  friend bool operator==(const SnapshotKeyNumber&, const SnapshotKeyNumber&) = default;
};

// The helper-node registry lists of a page, sharing one budget of 27,027 items.
struct SnapshotRegistryLists {
  std::vector<SnapshotHelperNode> nodes;
  std::vector<SnapshotDelegation> delegations;
  std::vector<SnapshotKeyNumber> third;

  friend bool operator==(const SnapshotRegistryLists&, const SnapshotRegistryLists&) = default;
};

struct SnapshotProvenKey {
  BlsKey48 key{};
  std::uint32_t count = 0;

  friend bool operator==(const SnapshotProvenKey&, const SnapshotProvenKey&) = default;
};

// The finality-state lists of a page, sharing one budget of 20,833 items.
struct SnapshotFinalityLists {
  std::vector<EncodedValidatorRecord> validators;
  std::vector<EncodedFinalityStake> stakes;
  std::vector<EncodedUnbondingEntry> unbonding;
  std::vector<SnapshotProvenKey> proven_keys;
  std::vector<BlsKey48> banned_keys;

  friend bool operator==(const SnapshotFinalityLists&, const SnapshotFinalityLists&) = default;
};

struct SnapshotPageBody {
  Hash256 block_id;
  std::uint32_t page = 0;
  bool last = false;
  std::vector<StakeEntry> stakes;
  std::vector<StakeEntry> more_stakes;  // shares the 4,629 budget with `stakes`
  SnapshotRegistryLists registry;
  SnapshotFinalityLists finality;

  friend bool operator==(const SnapshotPageBody&, const SnapshotPageBody&) = default;
};

// Each list's maximum is the budget less the counts already read in its group; a count above
// what is left is TooLong(count, what is left). Writing takes the lists as they are.
void write_registry_lists(Encoder& e, const SnapshotRegistryLists& lists);
DecodeResult<SnapshotRegistryLists> read_registry_lists(Decoder& d);
void write_ffg_state_lists(Encoder& e, const SnapshotFinalityLists& lists);
DecodeResult<SnapshotFinalityLists> read_ffg_state_lists(Decoder& d);

DecodeResult<std::vector<EncodedValidatorRecord>> read_validator_records(Decoder& d, std::uint64_t maximum);
DecodeResult<std::vector<EncodedFinalityStake>> read_finality_stakes(Decoder& d, std::uint64_t maximum);
DecodeResult<std::vector<EncodedUnbondingEntry>> read_unbonding_entries(Decoder& d, std::uint64_t maximum);
DecodeResult<std::vector<SnapshotProvenKey>> read_proven_keys(Decoder& d, std::uint64_t maximum);
DecodeResult<std::vector<BlsKey48>> read_banned_keys(Decoder& d, std::uint64_t maximum);

// A HelperNodeRecord's encoding, read and checked field by field (flags "flag must be 0 or 1",
// addresses at most 64 bytes).
DecodeResult<Bytes> read_helper_node_encoding(Decoder& d);
// A DelegationEntry's 71 bytes; a bad pending part is "bad pending delegation".
DecodeResult<ByteArray<DELEGATION_ENTRY_SIZE>> read_delegation_entry_encoding(Decoder& d);

void write_snapshot_page(Encoder& e, const SnapshotPageBody& page);
DecodeResult<SnapshotPageBody> read_snapshot_page(Decoder& d);

// ---- State snapshot head ----

// The sum-tree root of one chunk of 1,024 voting stakes.
struct StakeChunkRoot {
  Hash256 hash;
  std::uint64_t sum = 0;

  friend bool operator==(const StakeChunkRoot&, const StakeChunkRoot&) = default;
};

// The registry as a peer receives it: three chunked lists and the two counters.
struct SnapshotRegistryOpening {
  ChunkedList nodes;
  ChunkedList pending;
  ChunkedList tombs;
  std::uint64_t min_self_stake = 0;
  std::uint32_t active_nodes = 0;

  friend bool operator==(const SnapshotRegistryOpening&, const SnapshotRegistryOpening&) = default;
};

// The chunked descriptors of the five finality-state lists, in list order.
struct SnapshotFinalityChunks {
  ChunkedList validators;
  ChunkedList stakes;
  ChunkedList unbonding;
  ChunkedList proven;
  ChunkedList banned;

  friend bool operator==(const SnapshotFinalityChunks&, const SnapshotFinalityChunks&) = default;
};

struct SnapshotHeadRecord {
  ByteArray<STAKE_ROOT_SIZE> stake_root{};  // a StakeRoot encoding; its active byte is checked
  std::vector<StakeChunkRoot> stake_chunks;  // at most 8,192
  ChunkedList rest;
  SnapshotRegistryOpening registry;
  Bytes finality_header;  // a finality-state header encoding (188 or 196 bytes), checked
  SnapshotFinalityChunks finality_lists;

  friend bool operator==(const SnapshotHeadRecord&, const SnapshotHeadRecord&) = default;
};

// The 157 bytes of a StakeRoot; an active byte above 1 is "active must be 0 or 1".
DecodeResult<ByteArray<STAKE_ROOT_SIZE>> read_stake_root_encoding(Decoder& d);
// A finality-state header; a finality_on byte or activation-epoch tag above 1 is "flag".
DecodeResult<Bytes> read_finality_header_encoding(Decoder& d);

void write_snapshot_head(Encoder& e, const SnapshotHeadRecord& head);
DecodeResult<SnapshotHeadRecord> read_snapshot_head(Decoder& d);

}  // namespace qmar
