// Validator weights and the stake queues of the finality gadget. A validator's weight in
// an epoch is the sum of the amounts of its key's stakes active in that epoch. Stakes
// become active and stop being active only through the activation and exit queues that
// every epoch boundary runs under a churn limit, part of which is reserved for ejecting
// absent validators and readmitting returning ones.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "consensus/finality_state.h"
#include "consensus/params.h"

namespace qmar {

// One saturating sum per validator index of the amounts of its stakes active in `epoch`.
std::vector<std::uint64_t> validator_weights(const FinalityState& state, std::uint64_t epoch);

// validator_weights for several epochs in one pass over the stakes.
std::vector<std::vector<std::uint64_t>> validator_weights_for(const FinalityState& state,
                                                              std::span<const std::uint64_t> epochs);

// Saturating sum of a weight vector.
std::uint64_t total_weight(std::span<const std::uint64_t> weights);

// max(total x churn_per_10000 / 10000, churn_floor), the product in 128 bits.
std::uint64_t churn_limit(const NetworkParams& params, std::uint64_t total);

// The validators that wait under `flag` (validator_flags::ABSENT or RETURNING), longest
// waiting first: (index, weight) with weight 0 beyond `weights`.
std::vector<std::pair<std::uint64_t, std::uint64_t>> flagged_validators(const FinalityState& state, std::uint8_t flag,
                                                                        std::span<const std::uint64_t> weights);

// The churn to reserve for the validators waiting under `flag`, given the reserve already
// held: 0 until one of them has waited `threshold` boundaries.
std::uint64_t flagged_reserve(const FinalityState& state, std::uint64_t threshold, std::uint8_t flag,
                              std::uint64_t churn, std::uint64_t held, std::span<const std::uint64_t> weights);

// The activation queue and readmissions of the boundary into epoch `a`, with deposits up
// to the height `bound` acted on. `weights` are the validator weights of epoch a.
void process_stake_activations(FinalityState& state, const NetworkParams& params, std::uint64_t a,
                               std::uint64_t bound, std::uint64_t churn, std::span<const std::uint64_t> weights);
void process_stake_activations(FinalityState& state, const NetworkParams& params, std::uint64_t a,
                               std::uint64_t bound, std::uint64_t churn);

// The exit queue, ejections and withdrawable epochs of the boundary into epoch `a`, with
// unstakes up to the height `bound` acted on. `weights` as above. When `long_exited` is
// given, it receives (in outpoint order, with the unstake's txid) the stakes that had
// already exited by an epoch at least two before `a`, gathered in the same walk of the
// stakes: the ones the boundary may prune.
void process_stake_exits(FinalityState& state, const NetworkParams& params, std::uint64_t a, std::uint64_t bound,
                         std::uint64_t churn, std::span<const std::uint64_t> weights,
                         std::vector<std::pair<OutPoint, Hash256>>* long_exited = nullptr);
void process_stake_exits(FinalityState& state, const NetworkParams& params, std::uint64_t a, std::uint64_t bound,
                         std::uint64_t churn);

}  // namespace qmar
