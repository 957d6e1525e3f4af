/*
 * Advances a finality state across epoch boundaries and answers queries on the result.
 * Justification weighs attestation flags by inactivity-discounted stake, and finalization reads
 * the resulting bits together with the checkpoints from before the boundary. The boundary step
 * then uses the finalized epoch to detect a leak and to bound the stake queues, and rotates the
 * flags only after everything that reads them. The queries depend on that rotation, so they expect
 * a state that has already entered the epoch of the height they are given.
 */
#include "consensus/epoch.h"

#include <algorithm>
#include <vector>

#include "common/arith.h"
#include "consensus/weights.h"

namespace qmar {

namespace {

// 3 x attesting >= 2 x total over a non-zero total, exactly.
bool two_thirds(const AttestingWeight& w) {
  // Without this test an epoch with no weight would pass, as 0 >= 0.
  if (w.total == 0) return false;
  // Both sides fit: the weights are sums of at most 2^32 values below 2^64.
  return w.attesting * 3 >= w.total * 2;
}

// Works on a copy of the bits and leaves the state alone, so the boundary step and the preview
// queries share it. `earlier` holds the weights of epoch a - 2 and `later` those of a - 1.
Justification justify_with(const FinalityState& state, const NetworkParams& params, std::uint64_t a,
                           const BranchView& branch, std::span<const std::uint64_t> earlier,
                           std::span<const std::uint64_t> later) {
  // The shift ages the bits by one epoch: afterwards bit 0 stands for epoch a - 1, bit 1 for a -
  // 2, and so on, four epochs in all. Old bits 0b0011 become 0b0110, and justifying a - 1 now
  // gives 0b0111. The checkpoint stays the current one unless a test below replaces it.
  Justification j{state.current_justified, static_cast<std::uint8_t>((state.justification_bits << 1) & 0b1110)};
  if (!state.finality_on || a < 3) return j;
  const std::uint64_t e1 = a - 2;
  if (two_thirds(attesting_weight_from(state, params, earlier, ATTESTED_PREVIOUS_MASK))) {
    if (auto id = branch.branch_ancestor_id(saturating_mul(e1, params.finality_epoch_blocks))) {
      // Each epoch takes the settled height stored at the boundary into it, which for a - 2 has
      // since moved to previous_settled_height.
      j.checkpoint = Checkpoint{e1, *id, state.previous_settled_height};
      j.bits |= 0b0010;
    }
  }
  // Tested second so that the newer epoch's checkpoint replaces the older one when both are
  // justified; the bits of both remain.
  const std::uint64_t e2 = a - 1;
  if (two_thirds(attesting_weight_from(state, params, later, ATTESTED_CURRENT_MASK))) {
    if (auto id = branch.branch_ancestor_id(saturating_mul(e2, params.finality_epoch_blocks))) {
      j.checkpoint = Checkpoint{e2, *id, state.settled_height};
      j.bits |= 0b0001;
    }
  }
  return j;
}

}  // namespace

AttestingWeight attesting_weight_from(const FinalityState& state, const NetworkParams& params,
                                      std::span<const std::uint64_t> weights, std::uint8_t mask) {
  AttestingWeight out;
  const u128 q = params.inactivity_score_quotient;
  const std::size_t n = std::min<std::size_t>(weights.size(), state.validators.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (weights[i] == 0) continue;
    const ValidatorRecord& v = state.validators[i];
    if ((v.flags & validator_flags::EJECTED) || state.burned_keys.contains(v.finality_key)) continue;
    const u128 denom = q + v.inactivity_score;
    // Scales the weight by q / (q + score), rounded down: weight 1000 with q = 4 and score 4
    // counts as 500. Score 0 leaves the weight whole, and the zero test covers a quotient and
    // score that are both 0.
    const u128 eff = denom == 0 ? weights[i] : static_cast<u128>(weights[i]) * q / denom;
    out.total += eff;
    if (v.flags & mask) out.attesting += eff;
  }
  return out;
}

AttestingWeight attesting_weight(const FinalityState& state, const NetworkParams& params, std::uint64_t epoch,
                                 std::uint8_t mask) {
  return attesting_weight_from(state, params, validator_weights(state, epoch), mask);
}

Justification justify_epoch(const FinalityState& state, const NetworkParams& params, std::uint64_t a,
                            const BranchView& branch) {
  // Returns before a - 2 could wrap below zero; the empty weights are not read, because
  // justify_with leaves on the same condition.
  if (!state.finality_on || a < 3) return justify_with(state, params, a, branch, {}, {});
  std::uint64_t epochs[2] = {a - 2, a - 1};
  auto w = validator_weights_for(state, epochs);
  return justify_with(state, params, a, branch, w[0], w[1]);
}

Justification justify_at_height(const FinalityState& state, const NetworkParams& params, std::uint64_t height,
                                const BranchView& branch) {
  return justify_epoch(state, params, saturating_add(height / params.finality_epoch_blocks, 1), branch);
}

std::optional<Checkpoint> finalization_by_rules(std::uint8_t bits, const Checkpoint& old_previous,
                                                const Checkpoint& old_current, std::uint64_t a) {
  auto has = [bits](std::uint8_t m) { return (bits & m) == m; };
  const Checkpoint* chosen = nullptr;
  // The bits must show an unbroken run of justified epochs that begins at the chosen checkpoint.
  // For a = 5, bits 0b0011 mean epochs 4 and 3 are justified, so the last rule finalizes
  // old_current if its epoch is 3.
  if (has(0b1110) && saturating_add(old_previous.epoch, 4) == a) chosen = &old_previous;
  if (has(0b0110) && saturating_add(old_previous.epoch, 3) == a) chosen = &old_previous;
  if (has(0b0111) && saturating_add(old_current.epoch, 3) == a) chosen = &old_current;
  if (has(0b0011) && saturating_add(old_current.epoch, 2) == a) chosen = &old_current;
  if (chosen == nullptr) return std::nullopt;
  return Checkpoint{chosen->epoch, chosen->block_hash, 0};
}

void process_epoch_boundary(FinalityState& state, const NetworkParams& params, std::uint64_t a,
                            const BranchView& branch) {
  using namespace validator_flags;
  if (a < 2) return;
  const std::uint64_t length = params.finality_epoch_blocks;

  // The weights of the three epochs the step reads, in one pass. The step never changes
  // them: activations count from a later epoch, exits end after epoch a, and appended
  // validators have no weight yet.
  std::uint64_t epochs[3] = {a - 2, a - 1, a};
  auto weights = validator_weights_for(state, epochs);
  const std::vector<std::uint64_t>& w_earlier = weights[0];
  const std::vector<std::uint64_t>& w_later = weights[1];
  std::vector<std::uint64_t>& w_entered = weights[2];

  // Ejection as it stands now, for the rotation.
  std::vector<bool> ejected_now(state.validators.size());
  for (std::size_t i = 0; i < state.validators.size(); ++i) ejected_now[i] = state.validators[i].flags & EJECTED;

  // Justification.
  const Checkpoint old_previous = state.previous_justified;
  const Checkpoint old_current = state.current_justified;
  const Justification j = justify_with(state, params, a, branch, w_earlier, w_later);
  state.previous_justified = old_current;
  state.current_justified = j.checkpoint;
  state.justification_bits = j.bits;

  // Finalization: the last rule that holds wins.
  if (state.finality_on && a >= 3) {
    if (auto f = finalization_by_rules(state.justification_bits, old_previous, old_current, a)) state.finalized = *f;
  }

  // Inactivity leak.
  const std::uint64_t since_final = a - 2 > state.finalized.epoch ? a - 2 - state.finalized.epoch : 0;
  const bool leak = state.finality_on && since_final > params.inactivity_leak_threshold;

  // Inactivity and absence of the validators with weight in epoch a - 2.
  for (std::size_t i = 0; i < w_earlier.size() && i < state.validators.size(); ++i) {
    if (w_earlier[i] == 0) continue;
    ValidatorRecord* v = state.validators.get_mut(i);
    const bool attested = v->flags & ATTESTED_PREVIOUS;
    // Scores stand still while finality is off, but absence is counted either way. With bias 4 and
    // recovery 16, a miss takes score 20 to 24 and then to 8; in a leak there is no recovery and
    // it stays 24.
    if (state.finality_on) {
      if (attested)
        v->inactivity_score = v->inactivity_score > 0 ? v->inactivity_score - 1 : 0;
      else
        v->inactivity_score = saturating_add(v->inactivity_score, params.inactivity_bias);
      if (!leak)
        v->inactivity_score =
            v->inactivity_score > params.inactivity_recovery ? v->inactivity_score - params.inactivity_recovery : 0;
    }
    if (attested) {
      v->absence_count = 0;
      v->flags = static_cast<std::uint8_t>(v->flags & ~ABSENT);
      // An ejected validator is marked RETURNING by attesting and loses the mark at its next miss.
      // It is never marked ABSENT here.
      if (v->flags & EJECTED) v->flags |= RETURNING;
    } else {
      v->flags = static_cast<std::uint8_t>(v->flags & ~RETURNING);
      v->absence_count = saturating_inc(v->absence_count);
      if (!(v->flags & EJECTED) && v->absence_count >= params.absence_epochs) v->flags |= ABSENT;
    }
  }

  // Bounds of the deposits and unstakes acted on.
  const std::uint64_t a_start = saturating_mul(a, length);
  const std::uint64_t base = a_start > params.settle_depth ? a_start - params.settle_depth : 0;
  const bool final_bound = state.finality_on && state.finalized.epoch > 0;
  // The last height before the finalized checkpoint's block. With length 100, a = 10, epoch 8
  // finalized and a settle depth of 150, this is 799 while base is 850.
  const std::uint64_t activation_bound = final_bound ? saturating_mul(state.finalized.epoch, length) - 1 : base;
  // In a leak the finalized epoch lags, so exits go by depth instead and their bound keeps moving;
  // activations still wait for finality.
  const std::uint64_t exit_bound = final_bound && !leak ? activation_bound : base;

  // Queues.
  const std::uint64_t churn = churn_limit(params, total_weight(w_entered));
  process_stake_activations(state, params, a, activation_bound, churn, w_entered);
  // The stakes exited long enough to be pruned below. Stakes that exit at this boundary
  // exit at epoch a or a + 1, too late for it, and nothing here changes an exited stake, so
  // they are the ones the exit queue's walk finds.
  std::vector<std::pair<OutPoint, Hash256>> long_exited;
  process_stake_exits(state, params, a, exit_bound, churn, w_entered, &long_exited);
  // The queues may have appended validators, so the weights are either recomputed or padded with
  // zeros to the new size.
  if (params.activation_delay_epochs == 0)
    w_entered = validator_weights(state, a);  // activations then count in epoch a itself
  else
    w_entered.resize(state.validators.size(), 0);

  // Pending epochs.
  for (std::size_t i = 0; i < state.validators.size(); ++i) {
    const ValidatorRecord& cur = state.validators[i];
    const bool waiting = (cur.flags & (ABSENT | RETURNING)) && !state.burned_keys.contains(cur.finality_key);
    const std::uint8_t next = waiting ? saturating_inc(cur.pending_epochs) : 0;
    if (next != cur.pending_epochs) state.validators.get_mut(i)->pending_epochs = next;
  }

  // Settled heights.
  const std::uint64_t bound = std::min<std::uint64_t>(0xFFFFFFFF, std::max(activation_bound, exit_bound));
  // The maximum keeps the settled height from falling when the bounds do, for example from a depth
  // bound of 850 to a finality bound of 799. The cap above makes the cast to 32 bits lossless.
  const auto k = static_cast<std::uint32_t>(std::max<std::uint64_t>(state.settled_height_max, bound));
  state.previous_settled_height = state.settled_height;
  state.settled_height_max = k;
  state.settled_height = k;

  // On/off with hysteresis.
  std::uint64_t with_weight = 0;
  u128 total = 0;
  for (std::uint64_t w : w_entered)
    if (w > 0) {
      ++with_weight;
      total += w;
    }
  const bool should_on = with_weight >= params.min_validators && total >= params.min_finality_stake;
  // Only an unbroken run of disagreeing boundaries flips the switch: with hysteresis_epochs = 3
  // the third one does, and one agreeing boundary restarts the count. The new value first affects
  // justification and scoring at the next boundary.
  if (should_on == static_cast<bool>(state.finality_on)) {
    state.hysteresis_count = 0;
  } else {
    state.hysteresis_count = saturating_inc(state.hysteresis_count);
    if (state.hysteresis_count >= params.hysteresis_epochs) {
      state.finality_on = should_on ? 1 : 0;
      state.hysteresis_count = 0;
      // Set once, at the first switch-on, and kept when finality goes off again.
      if (should_on && !state.activation_epoch) state.activation_epoch = a;
    }
  }

  // Flag rotation.
  for (std::size_t i = 0; i < state.validators.size(); ++i) {
    const std::uint8_t old = state.validators[i].flags;
    std::uint8_t f = old & (EJECTED | ABSENT | RETURNING);
    if (old & ATTESTED_PREVIOUS) f |= ATTESTED_BEFORE;
    if (old & ATTESTED_CURRENT) f |= ATTESTED_PREVIOUS;
    if (old & EJECTED_LAST) f |= EJECTED_BEFORE;
    if (i < ejected_now.size() && ejected_now[i]) f |= EJECTED_LAST;
    if (f != old) state.validators.get_mut(i)->flags = f;
  }

  // Pruning.
  std::set<Hash256> waiting;
  for (const auto& [op, entry] : state.unbonding)
    if (entry.withdrawable_epoch == EPOCH_NEVER) waiting.insert(entry.unstake_txid);
  for (const auto& [op, unstake_txid] : long_exited)
    if (!waiting.count(unstake_txid)) state.stakes.erase(op);
  std::vector<OutPoint> gone;
  for (const auto& [op, entry] : state.unbonding)
    if (entry.withdrawable_epoch <= a) gone.push_back(op);
  // Dropping a finished entry does not change is_withdrawable, which treats a missing entry as
  // withdrawable. The outpoints are gathered first so that nothing is erased during the iteration.
  for (const OutPoint& op : gone) state.unbonding.erase(op);
}

std::uint64_t safe_offline_blocks(const FinalityState& state, const NetworkParams& params, std::uint64_t height) {
  const std::uint64_t total = total_weight(validator_weights(state, height / params.finality_epoch_blocks));
  const std::uint64_t c = std::max<std::uint64_t>(1, churn_limit(params, total));
  const u128 per = static_cast<u128>(c) * 20;
  // Rounds up total / (20 x c), the epochs in which churn c moves 5% of the weight: total 1000 and
  // c = 10 give 5. The minimum of 1 for c prevents a division by zero.
  const auto k = static_cast<std::uint64_t>((static_cast<u128>(total) + per - 1) / per);
  return saturating_mul(params.finality_epoch_blocks, saturating_add(params.withdrawal_delay_epochs, k));
}

bool stake_missed_finality_duty(const FinalityState& state, const NetworkParams& params, std::uint64_t height,
                                const OutPoint& outpoint) {
  if (!state.finality_on) return false;
  const std::uint64_t c = height / params.finality_epoch_blocks;
  if (c < 2) return false;
  const FinalityStake* stake = state.stakes.get(outpoint);
  if (!stake || !stake->counts_in(c - 2)) return false;
  const std::uint32_t* index = state.validator_index.get(stake->finality_key);
  if (!index) return false;
  const ValidatorRecord* v = state.validators.get(*index);
  if (!v) return false;
  // After the boundary into epoch c, the BEFORE flags describe epoch c - 2, the one checked here.
  // Having been ejected then excuses the miss.
  return !(v->flags & (validator_flags::ATTESTED_BEFORE | validator_flags::EJECTED_BEFORE));
}

std::set<BlsKey48> punishable_keys(const FinalityState& state, const NetworkParams& params, std::uint64_t height) {
  const std::uint64_t e = height / params.finality_epoch_blocks;
  std::set<BlsKey48> keys;
  for (const auto& [op, stake] : state.stakes)
    if (stake.status == FinalityStakeStatus::Deposited || stake.status == FinalityStakeStatus::Queued ||
        stake.status == FinalityStakeStatus::Active)
      if (!state.burned_keys.contains(stake.finality_key)) keys.insert(stake.finality_key);
  // Exited stakes are covered only through their unbonding entries, until the withdrawable epoch
  // is reached.
  for (const auto& [op, entry] : state.unbonding)
    if (entry.withdrawable_epoch > e && !state.burned_keys.contains(entry.finality_key))
      keys.insert(entry.finality_key);
  return keys;
}

std::set<BlsKey48> punishable_keys_if_on(const FinalityState& state, const NetworkParams& params,
                                         std::uint64_t height) {
  // Tests whether finality was ever on, not whether it is on now, so keys stay punishable after it
  // switches off.
  if (!state.activation_epoch) return {};
  return punishable_keys(state, params, height);
}

bool is_withdrawable(const FinalityState& state, const OutPoint& outpoint, std::uint64_t epoch) {
  const UnbondingEntry* entry = state.unbonding.get(outpoint);
  return !entry || epoch >= entry->withdrawable_epoch;
}

std::optional<std::uint32_t> validator_index_of(const FinalityState& state, const BlsKey48& key) {
  const std::uint32_t* index = state.validator_index.get(key);
  if (!index) return std::nullopt;
  return *index;
}

FinalityState new_finality_state() { return FinalityState{}; }

}  // namespace qmar
