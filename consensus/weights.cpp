#include "consensus/weights.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "common/arith.h"

namespace qmar {

namespace {

bool key_burned(const FinalityState& state, const BlsKey48& key) { return state.burned_keys.contains(key); }

// A queue's outpoints ordered by (height, outpoint) from items gathered in a walk of the
// stakes: the map iterates by outpoint, and a stable sort by height keeps that order among
// equal heights.
std::vector<OutPoint> queue_by_height(std::vector<std::pair<std::uint32_t, OutPoint>> items) {
  std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<OutPoint> out;
  out.reserve(items.size());
  for (auto& it : items) out.push_back(it.second);
  return out;
}

void clear_flags(FinalityState& state, std::uint64_t index, std::uint8_t flags, std::uint8_t set = 0) {
  ValidatorRecord* v = state.validators.get_mut(static_cast<std::size_t>(index));
  if (!v) return;
  v->flags = static_cast<std::uint8_t>((v->flags & ~flags) | set);
}

}  // namespace

std::vector<std::uint64_t> validator_weights(const FinalityState& state, std::uint64_t epoch) {
  std::uint64_t epochs[1] = {epoch};
  return std::move(validator_weights_for(state, epochs)[0]);
}

std::vector<std::vector<std::uint64_t>> validator_weights_for(const FinalityState& state,
                                                              std::span<const std::uint64_t> epochs) {
  std::vector<std::vector<std::uint64_t>> out(epochs.size(), std::vector<std::uint64_t>(state.validators.size(), 0));
  // The validator index of every stake's key, from the index's entries laid out flat in key
  // order with each key's first eight bytes beside it as a big-endian number: a search then
  // compares two numbers at nearly every step, where the index's own lookup compares 48
  // bytes at each (the lookups were most of an epoch step's time). The search is by those
  // numbers alone; the entries that share a key's number (almost always one) are then
  // checked against its other 40 bytes, five words at once, where comparing whole keys in
  // the search called the library's byte comparison two or three times a stake (some 13 %
  // of the weights' time with 100,000 stakes). Keys are unique in the index, so at most one
  // entry matches: exactly what the index holds.
  struct Entry {
    std::uint64_t prefix;
    std::uint32_t index;
    const BlsKey48* key;
  };
  const auto prefix_of = [](const BlsKey48& k) {
    std::uint64_t p = 0;
    for (std::size_t i = 0; i < 8; ++i) p = (p << 8) | k[i];
    return p;
  };
  std::vector<Entry> keys;
  keys.reserve(state.validator_index.size());
  for (const auto& [key, index] : state.validator_index) keys.push_back(Entry{prefix_of(key), index, &key});
  const auto same_rest = [](const BlsKey48& a, const BlsKey48& b) {
    std::uint64_t differ = 0;
    for (std::size_t at = 8; at < a.size(); at += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a.data() + at, 8);
      std::memcpy(&y, b.data() + at, 8);
      differ |= x ^ y;
    }
    return differ == 0;
  };
  const auto index_of = [&](const BlsKey48& key) -> const std::uint32_t* {
    const std::uint64_t p = prefix_of(key);
    auto it = std::lower_bound(keys.begin(), keys.end(), p, [](const Entry& e, std::uint64_t q) { return e.prefix < q; });
    for (; it != keys.end() && it->prefix == p; ++it)
      if (same_rest(*it->key, key)) return &it->index;
    return nullptr;
  };
  for (const auto& [op, stake] : state.stakes) {
    bool any = false;
    for (std::uint64_t e : epochs) any = any || stake.counts_in(e);
    if (!any) continue;
    const std::uint32_t* index = index_of(stake.finality_key);
    if (!index || *index >= state.validators.size()) continue;
    for (std::size_t k = 0; k < epochs.size(); ++k)
      if (stake.counts_in(epochs[k])) out[k][*index] = saturating_add(out[k][*index], stake.amount);
  }
  return out;
}

std::uint64_t total_weight(std::span<const std::uint64_t> weights) {
  std::uint64_t total = 0;
  for (std::uint64_t w : weights) total = saturating_add(total, w);
  return total;
}

std::uint64_t churn_limit(const NetworkParams& params, std::uint64_t total) {
  const std::uint64_t s = saturate_to_u64(static_cast<u128>(total) * params.churn_per_10000 / 10000);
  return std::max(s, params.churn_floor);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> flagged_validators(const FinalityState& state, std::uint8_t flag,
                                                                        std::span<const std::uint64_t> weights) {
  struct Item {
    std::uint64_t index;
    std::uint64_t weight;
    std::uint8_t pending;
  };
  std::vector<Item> items;
  for (std::size_t i = 0; i < state.validators.size(); ++i) {
    const ValidatorRecord& v = state.validators[i];
    if (!(v.flags & flag) || key_burned(state, v.finality_key)) continue;
    if (flag == validator_flags::ABSENT && (v.flags & validator_flags::EJECTED)) continue;
    items.push_back({i, i < weights.size() ? weights[i] : 0, v.pending_epochs});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& x, const Item& y) { return x.pending > y.pending; });
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(items.size());
  for (const Item& it : items) out.emplace_back(it.index, it.weight);
  return out;
}

std::uint64_t flagged_reserve(const FinalityState& state, std::uint64_t threshold, std::uint8_t flag,
                              std::uint64_t churn, std::uint64_t held, std::span<const std::uint64_t> weights) {
  bool ripe = false;
  for (const ValidatorRecord& v : state.validators)
    if ((v.flags & flag) && v.pending_epochs >= threshold && !key_burned(state, v.finality_key)) {
      ripe = true;
      break;
    }
  if (!ripe) return 0;
  std::uint64_t sum = 0;
  for (const auto& [index, weight] : flagged_validators(state, flag, weights)) sum = saturating_add(sum, weight);
  std::uint64_t wanted = sum > held ? sum - held : 0;
  return std::min(wanted, churn / 2);
}

void process_stake_activations(FinalityState& state, const NetworkParams& params, std::uint64_t a,
                               std::uint64_t bound, std::uint64_t churn) {
  process_stake_activations(state, params, a, bound, churn, validator_weights(state, a));
}

void process_stake_activations(FinalityState& state, const NetworkParams& params, std::uint64_t a,
                               std::uint64_t bound, std::uint64_t churn, std::span<const std::uint64_t> weights) {
  const bool limited = state.activation_epoch.has_value();
  const std::uint64_t age_limit = a == 0 ? 0 : saturating_mul(a - 1, params.finality_epoch_blocks);

  // Queueing of deposits old and settled enough, and the queue: the stakes queued before
  // and those queued now, gathered in the same walk of the stakes (a walk of every stake
  // is much of the step's time with many of them).
  std::vector<OutPoint> ripe;
  std::vector<std::pair<std::uint32_t, OutPoint>> queued;
  for (const auto& [op, stake] : state.stakes) {
    if (stake.status == FinalityStakeStatus::Queued) {
      queued.emplace_back(stake.creation_height, op);
    } else if (a != 0 && stake.status == FinalityStakeStatus::Deposited && stake.creation_height <= bound &&
               saturating_add(stake.creation_height, params.stake_age_blocks) <= age_limit) {
      ripe.push_back(op);
      queued.emplace_back(stake.creation_height, op);
    }
  }
  for (const OutPoint& op : ripe) state.stakes.get_mut(op)->status = FinalityStakeStatus::Queued;

  std::vector<OutPoint> queue = queue_by_height(std::move(queued));

  if (limited) {
    std::uint64_t r = flagged_reserve(state, params.min_pending_epochs, validator_flags::RETURNING, churn,
                                      state.readmission_credit, weights);
    state.readmission_credit = saturating_add(state.readmission_credit, r);
    state.activation_credit = saturating_add(state.activation_credit, churn - r);
  }

  bool whole_queue = true;
  const std::uint64_t activation = saturating_add(a, params.activation_delay_epochs);
  for (const OutPoint& op : queue) {
    FinalityStake* stake = state.stakes.get_mut(op);
    if (limited) {
      if (state.activation_credit < stake->amount) {
        whole_queue = false;
        break;
      }
      state.activation_credit -= stake->amount;
    }
    stake->status = FinalityStakeStatus::Active;
    stake->activation_epoch = activation;
    if (!state.validator_index.contains(stake->finality_key)) {
      ValidatorRecord v;
      v.finality_key = stake->finality_key;
      state.push_validator(v);
    }
  }
  if (whole_queue && limited) {
    state.readmission_credit = saturating_add(state.readmission_credit, state.activation_credit);
    state.activation_credit = 0;
  }

  bool whole_list = true;
  for (const auto& [index, weight] :
       flagged_validators(state, validator_flags::RETURNING, weights)) {
    if (limited) {
      if (state.readmission_credit < weight) {
        whole_list = false;
        break;
      }
      state.readmission_credit -= weight;
    }
    clear_flags(state, index, validator_flags::EJECTED | validator_flags::RETURNING);
  }
  if (whole_list && limited) state.readmission_credit = std::min(churn, state.readmission_credit);
}

void process_stake_exits(FinalityState& state, const NetworkParams& params, std::uint64_t a, std::uint64_t bound,
                         std::uint64_t churn) {
  process_stake_exits(state, params, a, bound, churn, validator_weights(state, a));
}

void process_stake_exits(FinalityState& state, const NetworkParams& params, std::uint64_t a, std::uint64_t bound,
                         std::uint64_t churn, std::span<const std::uint64_t> weights,
                         std::vector<std::pair<OutPoint, Hash256>>* long_exited) {
  // Settling unstakes, and the exit queue: the stakes exiting before and those that start
  // exiting now (the ones ever activated), gathered in the same walk of the stakes.
  std::vector<OutPoint> settled;
  std::vector<std::pair<std::uint32_t, OutPoint>> exiting;
  for (const auto& [op, stake] : state.stakes) {
    if (stake.status == FinalityStakeStatus::Exiting) {
      exiting.emplace_back(stake.unstake_height, op);
    } else if (stake.status == FinalityStakeStatus::Unstaked && stake.unstake_height <= bound) {
      settled.push_back(op);
      if (stake.activation_epoch != EPOCH_NEVER) exiting.emplace_back(stake.unstake_height, op);
    } else if (long_exited != nullptr && stake.status == FinalityStakeStatus::Exited &&
               stake.exit_epoch < UINT64_MAX - 1 && stake.exit_epoch + 2 <= a) {
      long_exited->emplace_back(op, stake.unstake_txid);
    }
  }
  for (const OutPoint& op : settled) {
    FinalityStake* stake = state.stakes.get_mut(op);
    if (stake->activation_epoch == EPOCH_NEVER) {
      stake->status = FinalityStakeStatus::Exited;
      stake->exit_epoch = a;
      stake->withdrawable_epoch = a;
    } else {
      stake->status = FinalityStakeStatus::Exiting;
    }
  }

  std::vector<OutPoint> queue = queue_by_height(std::move(exiting));

  std::uint64_t r = flagged_reserve(state, params.min_pending_epochs, validator_flags::ABSENT, churn,
                                    state.ejection_credit, weights);
  state.ejection_credit = saturating_add(state.ejection_credit, r);
  state.exit_credit = saturating_add(state.exit_credit, churn - r);

  bool whole_queue = true;
  const std::uint64_t exit_epoch = saturating_add(a, 1);
  const std::uint64_t withdrawable = saturating_add(exit_epoch, params.withdrawal_delay_epochs);
  for (const OutPoint& op : queue) {
    FinalityStake* stake = state.stakes.get_mut(op);
    if (state.exit_credit < stake->amount) {
      whole_queue = false;
      break;
    }
    state.exit_credit -= stake->amount;
    stake->status = FinalityStakeStatus::Exited;
    stake->exit_epoch = exit_epoch;
    stake->withdrawable_epoch = withdrawable;
  }
  if (whole_queue) {
    state.ejection_credit = saturating_add(state.ejection_credit, state.exit_credit);
    state.exit_credit = 0;
  }

  bool whole_list = true;
  for (const auto& [index, weight] : flagged_validators(state, validator_flags::ABSENT, weights)) {
    if (state.ejection_credit < weight) {
      whole_list = false;
      break;
    }
    state.ejection_credit -= weight;
    clear_flags(state, index, validator_flags::ABSENT, validator_flags::EJECTED);
  }
  if (whole_list) state.ejection_credit = std::min(churn, state.ejection_credit);

  // Withdrawable epochs: an unstake's outputs become withdrawable together, once every
  // stake it spent has exited.
  std::set<Hash256> waiting;
  for (const auto& [op, entry] : state.unbonding)
    if (entry.withdrawable_epoch == EPOCH_NEVER) waiting.insert(entry.unstake_txid);
  if (waiting.empty()) return;
  struct Group {
    bool complete = true;
    std::uint64_t epoch = 0;
  };
  std::map<Hash256, Group> groups;
  for (const auto& [op, stake] : state.stakes) {
    if (stake.unstake_txid.is_zero() || !waiting.count(stake.unstake_txid)) continue;
    Group& g = groups[stake.unstake_txid];
    if (stake.status != FinalityStakeStatus::Exited) g.complete = false;
    g.epoch = std::max(g.epoch, stake.withdrawable_epoch);
  }
  std::vector<std::pair<OutPoint, std::uint64_t>> updates;
  for (const auto& [op, entry] : state.unbonding) {
    if (entry.withdrawable_epoch != EPOCH_NEVER) continue;
    auto it = groups.find(entry.unstake_txid);
    if (it != groups.end() && it->second.complete) updates.emplace_back(op, it->second.epoch);
  }
  for (const auto& [op, epoch] : updates) state.unbonding.get_mut(op)->withdrawable_epoch = epoch;
}

}  // namespace qmar
