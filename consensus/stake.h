// Stakes as the chain keeps them, the snapshot of the stakes that vote in one voter
// period, and the heights of voter periods. A voter period is the
// `stake_snapshot_interval` blocks from a multiple of that interval; its blocks are voted
// on by the snapshot frozen at the start of the period before it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "common/amount.h"
#include "common/codec.h"
#include "consensus/params.h"
#include "consensus/transaction.h"

namespace qmar {

inline constexpr std::size_t STAKE_ENTRY_SIZE = 360;
inline constexpr std::size_t REWARD_SHARE_SIZE = 66;
inline constexpr std::uint64_t MAX_SNAPSHOT_ENTRIES = 10'000'000;

// One unspent stake. Fields up to `created_height` never change while the stake exists;
// the last three are filled from the delegation state when a snapshot is built (for an
// undelegated stake: the voting key, 0 and a zero lock).
struct StakeEntry {
  OutPoint outpoint;
  Amount amount = 0;
  Hash256 lock;
  PublicKey33 voting_key{};
  Hash256 reward_lock;
  BlsKey48 finality_key{};
  BlsSignature96 deposit_signature{};
  std::uint64_t created_height = 0;
  PublicKey33 signing_key{};
  std::uint16_t commission_bp = 0;
  Hash256 commission_lock;

  friend bool operator==(const StakeEntry&, const StakeEntry&) = default;
};

// The entry of a stake output created at `height`, signing for itself.
StakeEntry stake_entry_from_output(const OutPoint& outpoint, const TxOutput& output, std::uint64_t height);

// Where one stake's vote rewards go.
struct RewardShare {
  Hash256 reward_lock;
  std::uint16_t commission_bp = 0;
  Hash256 commission_lock;

  friend bool operator==(const RewardShare&, const RewardShare&) = default;
};

RewardShare reward_share_of(const StakeEntry& entry);

// The stakes that may vote during one voter period, ascending by outpoint.
struct StakeSnapshot {
  std::vector<StakeEntry> entries;
  std::uint64_t total = 0;
  bool voting_active = false;

  friend bool operator==(const StakeSnapshot&, const StakeSnapshot&) = default;
};

void encode_stake_entry(const StakeEntry& entry, Encoder& e);
DecodeResult<StakeEntry> decode_stake_entry(Decoder& d);
void encode_reward_share(const RewardShare& share, Encoder& e);
DecodeResult<RewardShare> decode_reward_share(Decoder& d);
void encode_stake_snapshot(const StakeSnapshot& snapshot, Encoder& e);
// At most 10,000,000 entries; the flag byte must be 0 or 1. Order and total are not
// checked: the chain stores only snapshots it built.
DecodeResult<StakeSnapshot> decode_stake_snapshot(Decoder& d);

// Builds the snapshot that votes from height `height` on, in place over `stakes`: keeps
// the stakes aged `stake_age_blocks` by then, sorts them by outpoint, sums them (0 on
// overflow) and decides whether voting is on.
StakeSnapshot eligible_stakes_at(std::vector<StakeEntry> stakes, std::uint64_t height,
                                 const NetworkParams& params);

// The height whose snapshot votes on blocks at `height`, if any.
std::optional<std::uint64_t> voting_snapshot_height(std::uint64_t height, const NetworkParams& params);

// The first height at which voting can be on.
std::uint64_t first_voting_height(const NetworkParams& params);

// Binary search by outpoint; null when absent.
const StakeEntry* find_stake_by_outpoint(const StakeSnapshot& snapshot, const OutPoint& outpoint);

// Sum of the amounts; 0 when it overflows.
std::uint64_t total_stake_amount(std::span<const StakeEntry> entries);

// The snapshot without the entries whose outpoints are in `excluded`, order kept; total
// and flag carried over unchanged.
StakeSnapshot retain_stakes(StakeSnapshot snapshot, const std::set<OutPoint>* excluded);

// Lookups by a 48-byte finality key, in bytewise key order, in the finality state's
// proven-key map (key to u32) and burned-key set; any ordered map or set keyed by the key
// serves (persistent or not).
template <class ProvenMap>
std::optional<std::uint32_t> find_proven_key(const ProvenMap& proven, const BlsKey48& key) {
  auto it = proven.find(key);
  if (it == proven.end()) return std::nullopt;
  return it->second;
}

template <class BurnedSet>
bool contains_burned_key(const BurnedSet& burned, const BlsKey48& key) {
  return burned.count(key) != 0;
}

}  // namespace qmar
