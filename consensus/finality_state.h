// The finality state of a block: its checkpoints, the on/off switch and its history, the
// validators, every stake as the finality gadget sees it, the unbonding outputs waiting to
// become spendable, the proven and the burned keys, and the churn allowances. Also a block's
// change set (enough to revert its stake changes), the record the chain stores per block,
// their encodings and the 32-byte root every stake root commits to.
//
// The lists are persistent collections: a child block's state starts as a copy of its
// parent's that shares every unchanged part, and changing it never shows in the parent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/amount.h"
#include "common/codec.h"
#include "common/hash.h"
#include "common/persistent_map.h"
#include "common/persistent_set.h"
#include "common/persistent_vector.h"
#include "consensus/chunked_list.h"
#include "consensus/transaction.h"

namespace qmar {

// Decoder maxima.
inline constexpr std::uint64_t MAX_FINALITY_LIST_ITEMS = 50'000'000;
inline constexpr std::uint64_t MAX_STORED_BURNS = 10'000'000;

// Encoded sizes.
inline constexpr std::size_t CHECKPOINT_SIZE = 44;
inline constexpr std::size_t VALIDATOR_RECORD_SIZE = 59;
inline constexpr std::size_t FINALITY_STAKE_SIZE = 157;
inline constexpr std::size_t UNBONDING_ENTRY_SIZE = 132;
inline constexpr std::size_t PROVEN_KEY_SIZE = 52;
inline constexpr std::size_t BURN_ENTRY_SIZE = 45;
inline constexpr std::size_t FINALITY_HEADER_SIZE = 188;  // 196 with an activation epoch

// "Not yet" for the epoch fields of a stake, and for its unstake height.
inline constexpr std::uint64_t EPOCH_NEVER = UINT64_MAX;
inline constexpr std::uint32_t HEIGHT_NEVER = UINT32_MAX;

struct Checkpoint {
  std::uint64_t epoch = 0;
  Hash256 block_hash;               // the block at height epoch x finality_epoch_blocks
  std::uint32_t settled_height = 0;  // the state's settled height when it was justified

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// The bits of ValidatorRecord::flags.
namespace validator_flags {
inline constexpr std::uint8_t ATTESTED_PREVIOUS = 1 << 0;
inline constexpr std::uint8_t ATTESTED_CURRENT = 1 << 1;
inline constexpr std::uint8_t ATTESTED_BEFORE = 1 << 2;
inline constexpr std::uint8_t EJECTED = 1 << 3;
inline constexpr std::uint8_t ABSENT = 1 << 4;
inline constexpr std::uint8_t RETURNING = 1 << 5;
inline constexpr std::uint8_t EJECTED_BEFORE = 1 << 6;
inline constexpr std::uint8_t EJECTED_LAST = 1 << 7;
}  // namespace validator_flags

struct ValidatorRecord {
  BlsKey48 finality_key{};
  std::uint64_t inactivity_score = 0;
  std::uint8_t flags = 0;
  std::uint8_t absence_count = 0;
  std::uint8_t pending_epochs = 0;

  friend bool operator==(const ValidatorRecord&, const ValidatorRecord&) = default;
};

enum class FinalityStakeStatus : std::uint8_t {
  Deposited = 0,
  Queued = 1,
  Active = 2,
  Unstaked = 3,
  Exiting = 4,
  Exited = 5,
};

struct FinalityStake {
  OutPoint outpoint;
  BlsKey48 finality_key{};
  Amount amount = 0;
  // Carried as a byte: a stored value outside the enumeration decodes and is kept as is.
  FinalityStakeStatus status = FinalityStakeStatus::Deposited;
  std::uint32_t creation_height = 0;
  std::uint32_t unstake_height = HEIGHT_NEVER;
  Hash256 unstake_txid;
  std::uint64_t activation_epoch = EPOCH_NEVER;
  std::uint64_t exit_epoch = EPOCH_NEVER;
  std::uint64_t withdrawable_epoch = EPOCH_NEVER;

  // activation_epoch <= epoch < exit_epoch.
  bool counts_in(std::uint64_t epoch) const { return activation_epoch <= epoch && epoch < exit_epoch; }
  friend bool operator==(const FinalityStake&, const FinalityStake&) = default;
};

struct UnbondingEntry {
  OutPoint outpoint;
  BlsKey48 finality_key{};
  Hash256 unstake_txid;
  Amount amount = 0;
  std::uint64_t withdrawable_epoch = EPOCH_NEVER;

  friend bool operator==(const UnbondingEntry&, const UnbondingEntry&) = default;
};

struct ProvenKey {
  BlsKey48 finality_key{};
  std::uint32_t deposit_count = 0;

  friend bool operator==(const ProvenKey&, const ProvenKey&) = default;
};

struct BurnEntry {
  OutPoint outpoint;
  Amount amount = 0;
  bool same_block = false;  // the burned entry was created by the same block

  friend bool operator==(const BurnEntry&, const BurnEntry&) = default;
};

// The scalar part of a state.
struct FinalityHeader {
  std::uint8_t finality_on = 0;  // 0 or 1
  std::uint8_t hysteresis_count = 0;
  std::optional<std::uint64_t> activation_epoch;
  Checkpoint previous_justified;
  Checkpoint current_justified;
  std::uint8_t justification_bits = 0;
  Checkpoint finalized;
  std::uint64_t burned_total = 0;
  std::uint64_t activation_credit = 0;
  std::uint64_t exit_credit = 0;
  std::uint64_t readmission_credit = 0;
  std::uint64_t ejection_credit = 0;
  std::uint32_t settled_height_max = 0;
  std::uint32_t previous_settled_height = 0;
  std::uint32_t settled_height = 0;

  friend bool operator==(const FinalityHeader&, const FinalityHeader&) = default;
};

// A default-constructed state is the new state (genesis, and before any finality data).
struct FinalityState : FinalityHeader {
  PersistentVector<ValidatorRecord> validators;  // index = validator index; append only
  PersistentMap<OutPoint, FinalityStake> stakes;
  PersistentMap<OutPoint, UnbondingEntry> unbonding;
  PersistentMap<BlsKey48, std::uint32_t> proven_keys;  // key -> deposit count
  PersistentSet<BlsKey48> burned_keys;
  // Derived from `validators`: the key of record i maps to i. Neither encoded nor committed.
  PersistentMap<BlsKey48, std::uint32_t> validator_index;

  const FinalityHeader& header() const { return *this; }
  // Appends a validator and indexes its key.
  void push_validator(const ValidatorRecord& record);
  // Equal encodings (the derived index is not compared).
  friend bool operator==(const FinalityState& a, const FinalityState& b);
};

// A block's change set, in the order the block applied its changes.
struct FinalityExtras {
  std::vector<OutPoint> created_stakes;
  std::vector<BlsKey48> proven_keys_added;
  std::vector<FinalityStake> spent_stakes;  // as they stood before the block
  std::vector<OutPoint> created_unbonding;
  std::vector<UnbondingEntry> removed_unbonding;

  friend bool operator==(const FinalityExtras&, const FinalityExtras&) = default;
};

// What the chain stores for a block.
struct StoredFinalityRecord {
  FinalityState state;
  FinalityExtras extras;
  std::vector<BurnEntry> burns;  // a cancelled parent's reversal first, then each evidence item's

  friend bool operator==(const StoredFinalityRecord&, const StoredFinalityRecord&) = default;
};

// ---- Item encodings ----

void encode_checkpoint(const Checkpoint& c, Encoder& e);
DecodeResult<Checkpoint> decode_checkpoint(Decoder& d);
void encode_validator_record(const ValidatorRecord& v, Encoder& e);
DecodeResult<ValidatorRecord> decode_validator_record(Decoder& d);
void encode_finality_stake(const FinalityStake& s, Encoder& e);
DecodeResult<FinalityStake> decode_finality_stake(Decoder& d);
void encode_unbonding_entry(const UnbondingEntry& u, Encoder& e);
DecodeResult<UnbondingEntry> decode_unbonding_entry(Decoder& d);
Bytes unbonding_entry_bytes(const UnbondingEntry& u);
void encode_proven_key(const ProvenKey& p, Encoder& e);
DecodeResult<ProvenKey> decode_proven_key(Decoder& d);
void encode_burn_entry(const BurnEntry& b, Encoder& e);
// A same_block byte above 1 is InvalidValue "burn flag".
DecodeResult<BurnEntry> decode_burn_entry(Decoder& d);

// ---- Whole encodings ----

void encode_finality_header(const FinalityHeader& h, Encoder& e);
// finality_on above 1, or an activation-epoch tag above 1, is InvalidValue "flag".
DecodeResult<FinalityHeader> decode_finality_header(Decoder& d);

// The header, then the five lists (validators, stakes, unbonding, proven keys, burned keys),
// each a u32 count and the items in their order.
void encode_finality_state(const FinalityState& s, Encoder& e);
Bytes encode_finality_state(const FinalityState& s);
// At most 50,000,000 items per list. Rebuilds the collections in list order and the
// validator index. Keys, statuses and flags are not checked.
DecodeResult<FinalityState> decode_finality_state(Decoder& d);

void encode_finality_extras(const FinalityExtras& x, Encoder& e);
DecodeResult<FinalityExtras> decode_finality_extras(Decoder& d);

// state, extras, u32 count and the burn entries.
void encode_stored_state_record(const StoredFinalityRecord& r, Encoder& e);
Bytes encode_stored_state_record(const StoredFinalityRecord& r);
// One whole byte string: at most 10,000,000 burns, TrailingBytes for anything left over.
DecodeResult<StoredFinalityRecord> decode_stored_state_record(ByteSpan bytes);

// ---- Commitment ----

// The chunked descriptors of the five lists, in list order.
struct FinalityListChunks {
  ChunkedList validators;
  ChunkedList stakes;
  ChunkedList unbonding;
  ChunkedList proven;
  ChunkedList burned;

  friend bool operator==(const FinalityListChunks&, const FinalityListChunks&) = default;
};

void encode_chunk_list(const FinalityListChunks& c, Encoder& e);
// At most 8,192 roots per list; a root count other than ceil(items / 1024) is "chunk count".
DecodeResult<FinalityListChunks> decode_chunk_list(Decoder& d);

// Each list's items pushed as their encodings into a chunked builder with its chunk tag.
ChunkedList validators_list_root(const PersistentVector<ValidatorRecord>& validators);
ChunkedList finality_stakes_list_root(const PersistentMap<OutPoint, FinalityStake>& stakes);
ChunkedList unbonding_list_root(const PersistentMap<OutPoint, UnbondingEntry>& unbonding);
ChunkedList proven_list_root(const PersistentMap<BlsKey48, std::uint32_t>& proven);
ChunkedList burned_list_root(const PersistentSet<BlsKey48>& burned);
FinalityListChunks finality_list_roots(const FinalityState& s);

// tagged_hash("QMAR/ffg-state/v1", header encoding || the five list roots).
Hash256 finality_state_digest(const FinalityHeader& h, const FinalityListChunks& lists);
Hash256 finality_state_root(const FinalityState& s);

// The five lists as plain item lists, in list order.
struct FlatFinalityLists {
  std::vector<ValidatorRecord> validators;
  std::vector<FinalityStake> stakes;
  std::vector<UnbondingEntry> unbonding;
  std::vector<ProvenKey> proven_keys;
  std::vector<BlsKey48> burned_keys;
};

FlatFinalityLists flatten_finality_state(const FinalityState& s);

}  // namespace qmar
