// Records that only peer messages carry: peer address entries, filter entries, the entries of
// a block transaction page, staking figures, relay status, relay items and mailbox owner
// proofs, and the pages and head of a state snapshot with their shared list budgets.
// The snapshot records nest records of the staking and finality state, read and written with
// their own codecs; their decode errors pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/hash.h"
#include "common/socket_address.h"
#include "consensus/chunked_list.h"
#include "consensus/delegation_records.h"
#include "consensus/filter.h"
#include "consensus/finality_state.h"
#include "consensus/stake.h"
#include "consensus/stake_root.h"
#include "consensus/transaction.h"
#include "wire/envelope.h"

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

inline constexpr std::size_t PEER_ADDRESS_ENTRY_SIZE = 26;
inline constexpr std::size_t OWNER_PROOF_SIZE = 96;
// The fewest bytes of a page's transaction entry (value, the smallest transaction, position,
// an empty branch) and of a relay item (id, sequence, time, an empty envelope's length):
// what bounds their lists' reservations.
inline constexpr std::size_t SMALLEST_BLOCK_TX_ENTRY_ENCODING = 8 + SMALLEST_TX_ENCODING + 4 + 4;
inline constexpr std::size_t SMALLEST_RELAY_ITEM_ENCODING = 32 + 8 + 8 + 4;

// A flag byte: 0 or 1, anything else InvalidValue "flag".
DecodeResult<bool> read_flag(Decoder& d);
inline void write_flag(bool flag, Encoder& e) { e.write_u8(flag ? 1 : 0); }

// A u32 count of 32-byte hashes, at most `maximum`.
DecodeResult<std::vector<Hash256>> read_hash_list(Decoder& d, std::uint64_t maximum);
void write_hash_list(const std::vector<Hash256>& hashes, Encoder& e);

// ---- Peer address entry ----

// 16-byte IPv6-form address, big-endian u16 port, u64 little-endian time.
struct PeerAddressEntry {
  SocketAddress address;
  std::uint64_t time = 0;

  friend bool operator==(const PeerAddressEntry&, const PeerAddressEntry&) = default;
};

// An IPv4 address is written as ::ffff:a.b.c.d; an IPv6 address's bytes unchanged (flow
// information and scope are not carried).
void write_peer_address(const SocketAddress& address, std::uint64_t time, Encoder& e);
// ::ffff:a.b.c.d reads as the IPv4 address a.b.c.d, every other pattern as IPv6 with scope 0.
DecodeResult<PeerAddressEntry> read_peer_address(Decoder& d);

// ---- Filter entry ----

struct FilterEntry {
  Hash256 block_id;
  BlockFilter filter;

  friend bool operator==(const FilterEntry&, const FilterEntry&) = default;
};

void write_filter_entry(const FilterEntry& entry, Encoder& e);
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
void write_block_tx_entry(const BlockTxEntry& entry, Encoder& e);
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

void write_staking_info(const StakingInfoRecord& record, Encoder& e);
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

void write_relay_status(const RelayStatusRecord& record, Encoder& e);
DecodeResult<RelayStatusRecord> read_relay_status(Decoder& d);

// An owner proof (the mailbox owner's Ed25519 key, then its signature: 96 bytes). One whose
// signature bytes are all zero is no proof: in a fetch it names a public room by its id in the
// key position.
bool owner_proof_names_room(const OwnerProof& proof);
void write_owner_proof(const OwnerProof& proof, Encoder& e);
DecodeResult<OwnerProof> read_owner_proof(Decoder& d);

struct RelayItem {
  Hash256 relay_id;
  std::uint64_t sequence = 0;
  std::uint64_t received = 0;
  Bytes envelope;  // at most 21,504 bytes

  friend bool operator==(const RelayItem&, const RelayItem&) = default;
};

void write_relay_item(const RelayItem& item, Encoder& e);
DecodeResult<RelayItem> read_relay_item(Decoder& d);

// ---- State snapshot page ----

// A registered helper node with its key.
struct SnapshotHelperNode {
  PublicKey33 node_key{};
  HelperNodeRecord record;

  friend bool operator==(const SnapshotHelperNode&, const SnapshotHelperNode&) = default;
};

// A stake's delegation entry.
struct SnapshotDelegation {
  OutPoint stake;
  DelegationEntry entry;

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

// The finality-state lists of a page, sharing one budget of 20,833 items (the fields of
// FlatFinalityLists, which the chain serves them from).
struct SnapshotFinalityLists {
  std::vector<ValidatorRecord> validators;
  std::vector<FinalityStake> stakes;
  std::vector<UnbondingEntry> unbonding;
  std::vector<ProvenKey> proven_keys;
  std::vector<BlsKey48> burned_keys;  // the banned keys

  friend bool operator==(const SnapshotFinalityLists&, const SnapshotFinalityLists&) = default;
};

SnapshotFinalityLists snapshot_finality_lists(FlatFinalityLists lists);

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
void write_registry_lists(const SnapshotRegistryLists& lists, Encoder& e);
DecodeResult<SnapshotRegistryLists> read_registry_lists(Decoder& d);
void write_ffg_state_lists(const SnapshotFinalityLists& lists, Encoder& e);
DecodeResult<SnapshotFinalityLists> read_ffg_state_lists(Decoder& d);

DecodeResult<std::vector<ValidatorRecord>> read_validator_records(Decoder& d, std::uint64_t maximum);
DecodeResult<std::vector<FinalityStake>> read_finality_stakes(Decoder& d, std::uint64_t maximum);
DecodeResult<std::vector<UnbondingEntry>> read_unbonding_entries(Decoder& d, std::uint64_t maximum);
DecodeResult<std::vector<ProvenKey>> read_proven_keys(Decoder& d, std::uint64_t maximum);
DecodeResult<std::vector<BlsKey48>> read_banned_keys(Decoder& d, std::uint64_t maximum);

void write_snapshot_page(const SnapshotPageBody& page, Encoder& e);
DecodeResult<SnapshotPageBody> read_snapshot_page(Decoder& d);

// ---- State snapshot head ----

struct SnapshotHeadRecord {
  StakeRoot stake_root;
  std::vector<StakeNode> stake_chunks;  // sum-tree roots of 1,024-stake chunks, at most 8,192
  ChunkedList rest;
  RegistryOpening registry;
  FinalityHeader finality_header;
  FinalityListChunks finality_lists;

  friend bool operator==(const SnapshotHeadRecord&, const SnapshotHeadRecord&) = default;
};

void write_snapshot_head(const SnapshotHeadRecord& head, Encoder& e);
DecodeResult<SnapshotHeadRecord> read_snapshot_head(Decoder& d);

}  // namespace qmar
