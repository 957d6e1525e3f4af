/*
 * Turns stake outputs into entries, freezes the old enough ones into a sorted snapshot, and works
 * out which earlier snapshot votes at a given height. eligible_stakes_at establishes the outpoint
 * order that find_stake_by_outpoint relies on, and retain_stakes preserves it. The encoders and
 * decoders must list the same fields in the same order, since nothing in the bytes names them. The
 * height arithmetic divides by the interval and epoch parameters, which must therefore not be
 * zero.
 */
#include "consensus/stake.h"

#include <algorithm>

#include "common/arith.h"

namespace qmar {

// Reads the stake part of the output without looking at its kind, so the caller must pass a stake
// output.
StakeEntry stake_entry_from_output(const OutPoint& outpoint, const TxOutput& output, std::uint64_t height) {
  StakeEntry e;
  e.outpoint = outpoint;
  e.amount = output.amount;
  e.lock = output.lock;
  e.voting_key = output.kind.stake.voting_key;
  e.reward_lock = output.kind.stake.reward_lock;
  e.finality_key = output.kind.stake.finality_key;
  e.deposit_signature = output.kind.stake.deposit_signature;
  e.created_height = height;
  // Equal signing and voting keys are what collect_voter_rewards takes as the sign of an
  // undelegated stake; the commission fields keep their defaults.
  e.signing_key = e.voting_key;
  return e;
}

RewardShare reward_share_of(const StakeEntry& entry) {
  return RewardShare{entry.reward_lock, entry.commission_bp, entry.commission_lock};
}

// The fields add up to STAKE_ENTRY_SIZE: 36 for the outpoint, then 8 + 32 + 33 + 32 + 48 + 96 + 8
// + 33 + 2 + 32, in all 360 bytes. A new field has to change that constant and the decoder too.
void encode_stake_entry(const StakeEntry& entry, Encoder& e) {
  write_outpoint(entry.outpoint, e);
  e.write_u64(entry.amount);
  e.write_hash(entry.lock);
  e.write_array(entry.voting_key);
  e.write_hash(entry.reward_lock);
  e.write_array(entry.finality_key);
  e.write_array(entry.deposit_signature);
  e.write_u64(entry.created_height);
  e.write_array(entry.signing_key);
  e.write_u16(entry.commission_bp);
  e.write_hash(entry.commission_lock);
}

DecodeResult<StakeEntry> decode_stake_entry(Decoder& d) {
  StakeEntry e;
  e.outpoint = QMAR_TRY(read_outpoint(d));
  e.amount = QMAR_TRY(d.read_u64());
  e.lock = QMAR_TRY(d.read_hash());
  e.voting_key = QMAR_TRY(d.read_array33());
  e.reward_lock = QMAR_TRY(d.read_hash());
  e.finality_key = QMAR_TRY(d.read_array48());
  e.deposit_signature = QMAR_TRY(d.read_array96());
  e.created_height = QMAR_TRY(d.read_u64());
  e.signing_key = QMAR_TRY(d.read_array33());
  e.commission_bp = QMAR_TRY(d.read_u16());
  e.commission_lock = QMAR_TRY(d.read_hash());
  return e;
}

void encode_reward_share(const RewardShare& share, Encoder& e) {
  e.write_hash(share.reward_lock);
  e.write_u16(share.commission_bp);
  e.write_hash(share.commission_lock);
}

DecodeResult<RewardShare> decode_reward_share(Decoder& d) {
  RewardShare s;
  s.reward_lock = QMAR_TRY(d.read_hash());
  s.commission_bp = QMAR_TRY(d.read_u16());
  s.commission_lock = QMAR_TRY(d.read_hash());
  return s;
}

void encode_stake_snapshot(const StakeSnapshot& snapshot, Encoder& e) {
  e.write_list(snapshot.entries, encode_stake_entry);
  e.write_u64(snapshot.total);
  e.write_u8(snapshot.voting_active ? 1 : 0);
}

DecodeResult<StakeSnapshot> decode_stake_snapshot(Decoder& d) {
  StakeSnapshot s;
  s.entries = QMAR_TRY(d.read_list(MAX_SNAPSHOT_ENTRIES, STAKE_ENTRY_SIZE, decode_stake_entry));
  s.total = QMAR_TRY(d.read_u64());
  std::uint8_t flag = QMAR_TRY(d.read_u8());
  // Refusing other values leaves one encoding for each flag state, so a decoded snapshot encodes
  // back to the same flag byte.
  if (flag > 1) return Err{DecodeError::invalid_value("snapshot flag must be 0 or 1")};
  s.voting_active = flag == 1;
  return s;
}

std::uint64_t total_stake_amount(std::span<const StakeEntry> entries) {
  std::uint64_t total = 0;
  for (const StakeEntry& e : entries) {
    const std::optional<std::uint64_t> sum = checked_add(total, e.amount);
    // An overflow looks the same to callers as an empty list; build_reward_plan depends on this 0.
    if (!sum) return 0;
    total = *sum;
  }
  return total;
}

StakeSnapshot eligible_stakes_at(std::vector<StakeEntry> stakes, std::uint64_t height,
                                 const NetworkParams& params) {
  // The sum saturates, so a stake whose age would overflow is never eligible.
  std::erase_if(stakes, [&](const StakeEntry& e) {
    // A stake created at 100 with a required age of 50 is dropped at height 149 and kept at 150.
    return saturating_add(e.created_height, params.stake_age_blocks) > height;
  });
  std::sort(stakes.begin(), stakes.end(),
            [](const StakeEntry& a, const StakeEntry& b) { return a.outpoint < b.outpoint; });
  StakeSnapshot s;
  const std::uint64_t epoch_start = height - height % params.staking_epoch_blocks;
  const std::uint64_t period_start = height - height % params.stake_snapshot_interval;
  // Voting stays off throughout the first epoch, where epoch_start is 0. The minimum is compared
  // with the stakes left after the age filter, and both this count and the total must be taken
  // before the vector is moved into the snapshot.
  s.voting_active = epoch_start != 0 && period_start >= params.voting_start_height &&
                    stakes.size() >= params.min_voting_stakes;
  s.total = total_stake_amount(stakes);
  s.entries = std::move(stakes);
  return s;
}

std::optional<std::uint64_t> voting_snapshot_height(std::uint64_t height, const NetworkParams& params) {
  const std::uint64_t interval = params.stake_snapshot_interval;
  const std::uint64_t start = height - height % interval;
  if (height - height % params.staking_epoch_blocks == 0 || start < params.voting_start_height) {
    return std::nullopt;
  }
  // The first test keeps 2 * interval from wrapping. The second makes the earliest usable snapshot
  // the one at height interval, never the one at 0: with an interval of 100, height 250 starts at
  // 200 and uses the snapshot of 100.
  if (interval > UINT64_MAX / 2 || start < 2 * interval) return std::nullopt;
  return start - interval;
}

std::uint64_t first_voting_height(const NetworkParams& params) {
  const std::uint64_t interval = params.stake_snapshot_interval;
  // Rounds up to whole periods without adding to the start height, which could overflow: a start
  // of 250 with an interval of 100 gives 2 + 1 periods, so 300.
  const std::uint64_t periods = params.voting_start_height / interval +
                                (params.voting_start_height % interval != 0 ? 1 : 0);
  const std::uint64_t rounded = periods > UINT64_MAX / interval ? UINT64_MAX : periods * interval;
  // Below one full epoch the epoch start is still 0 and voting is off, so a 400-block epoch would
  // lift that 300 to 400.
  return std::max(rounded, params.staking_epoch_blocks);
}

const StakeEntry* find_stake_by_outpoint(const StakeSnapshot& snapshot, const OutPoint& outpoint) {
  auto it = std::lower_bound(snapshot.entries.begin(), snapshot.entries.end(), outpoint,
                             [](const StakeEntry& e, const OutPoint& op) { return e.outpoint < op; });
  // lower_bound yields the first entry not below the outpoint, which may be a different stake,
  // hence the equality test. The returned pointer refers into the snapshot and lasts only as long
  // as its entries stay in place.
  if (it == snapshot.entries.end() || !(it->outpoint == outpoint)) return nullptr;
  return &*it;
}

StakeSnapshot retain_stakes(StakeSnapshot snapshot, const std::set<OutPoint>* excluded) {
  if (excluded == nullptr || excluded->empty() || snapshot.entries.empty()) return snapshot;
  std::erase_if(snapshot.entries, [&](const StakeEntry& e) { return excluded->count(e.outpoint) != 0; });
  return snapshot;
}

}  // namespace qmar
