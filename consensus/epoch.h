// The epoch-boundary step of the finality gadget and the queries the chain asks of a
// finality state. The step into epoch a runs when the block at height a x length is
// applied, before that block's own finality content: it justifies and finalizes
// checkpoints, scores inactivity and absence, runs the stake queues, advances the settled
// heights, switches finality on or off with hysteresis, rotates the participation flags
// and prunes finished stakes and unbonding entries.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "consensus/branch_view.h"
#include "consensus/finality_state.h"
#include "consensus/params.h"

namespace qmar {

// Bits of the attesting mask.
inline constexpr std::uint8_t ATTESTED_PREVIOUS_MASK = 1;
inline constexpr std::uint8_t ATTESTED_CURRENT_MASK = 2;

struct AttestingWeight {
  unsigned __int128 attesting = 0;
  unsigned __int128 total = 0;
};

// The inactivity-discounted weights of epoch `epoch`: the total over validators with
// weight that are neither ejected nor burned, and the part of it whose flags meet `mask`.
AttestingWeight attesting_weight(const FinalityState& state, const NetworkParams& params, std::uint64_t epoch,
                                 std::uint8_t mask);
AttestingWeight attesting_weight_from(const FinalityState& state, const NetworkParams& params,
                                      std::span<const std::uint64_t> weights, std::uint8_t mask);

struct Justification {
  Checkpoint checkpoint;
  std::uint8_t bits = 0;

  friend bool operator==(const Justification&, const Justification&) = default;
};

// The justified checkpoint and justification bits the boundary into epoch `a` would give.
Justification justify_epoch(const FinalityState& state, const NetworkParams& params, std::uint64_t a,
                            const BranchView& branch);
// justify_epoch for the boundary after `height`: a = height / length + 1.
Justification justify_at_height(const FinalityState& state, const NetworkParams& params, std::uint64_t height,
                                const BranchView& branch);

// The four finalization rules of the boundary into epoch `a`, given the justification bits
// the boundary leaves and the previous and current justified checkpoints from before it;
// the last rule that holds wins:
//   1. bits 1, 2, 3 set and old_previous.epoch + 4 = a: old_previous;
//   2. bits 1, 2 set and old_previous.epoch + 3 = a: old_previous;
//   3. bits 0, 1, 2 set and old_current.epoch + 3 = a: old_current;
//   4. bits 0, 1 set and old_current.epoch + 2 = a: old_current.
// The checkpoint keeps its epoch and block and takes settled height 0; nothing when no rule
// holds. The boundary applies them only while finality is on and from epoch 3.
std::optional<Checkpoint> finalization_by_rules(std::uint8_t bits, const Checkpoint& old_previous,
                                                const Checkpoint& old_current, std::uint64_t a);

// The boundary step into epoch `a`, in place. Boundaries into epochs 0 and 1 change nothing.
void process_epoch_boundary(FinalityState& state, const NetworkParams& params, std::uint64_t a,
                            const BranchView& branch);

// How long, in blocks, a node may stay offline and still trust its finality.
std::uint64_t safe_offline_blocks(const FinalityState& state, const NetworkParams& params, std::uint64_t height);

// Whether the stake's validator was active and not ejected two epochs before `height`'s
// epoch and did not attest that epoch's target.
bool stake_missed_finality_duty(const FinalityState& state, const NetworkParams& params, std::uint64_t height,
                                const OutPoint& outpoint);

// The keys that still hold something evidence could burn, ascending, burned keys left out.
std::set<BlsKey48> punishable_keys(const FinalityState& state, const NetworkParams& params, std::uint64_t height);
// punishable_keys, or nothing while finality has never switched on.
std::set<BlsKey48> punishable_keys_if_on(const FinalityState& state, const NetworkParams& params,
                                         std::uint64_t height);

// True when the outpoint has no unbonding entry or the entry is withdrawable in `epoch`.
bool is_withdrawable(const FinalityState& state, const OutPoint& outpoint, std::uint64_t epoch);

std::optional<std::uint32_t> validator_index_of(const FinalityState& state, const BlsKey48& key);

FinalityState new_finality_state();

}  // namespace qmar
