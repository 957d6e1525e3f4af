// Checking an attestation against the finality state of the block that includes it and
// the committees of its target epoch, and applying it: every validator whose bit is set
// gets the participation flag the next epoch boundary counts.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/result.h"
#include "consensus/branch_view.h"
#include "consensus/committee.h"
#include "consensus/errors.h"
#include "consensus/finality_records.h"
#include "consensus/finality_state.h"
#include "consensus/params.h"

namespace qmar {

// The committee of (target epoch, slot index), or nullptr when the chain has no committees
// for that epoch. The chain answers from its committee cache.
using CommitteeLookup = std::function<const Committee*(std::uint64_t epoch, std::uint32_t slot)>;

// The last height whose block may include an attestation of the vote: one epoch length after
// its slot block. A pooled signature past it is of no use to any later block of this branch.
std::uint64_t attestation_window_end(const FinalityVote& vote, const NetworkParams& params);

// The attesting validator indices in committee-position order, or BadFinalityData with the
// text of the first failing check. `height` is the including block's height; `branch` ends
// at its parent. The signature is checked only with `check_signature`.
Result<std::vector<std::uint32_t>, BlockError> validate_attestation(const FinalityState& state,
                                                                    const NetworkParams& params,
                                                                    const FfgDomain& domain, std::uint64_t height,
                                                                    const Attestation& attestation,
                                                                    const BranchView& branch,
                                                                    const CommitteeLookup& committees,
                                                                    bool check_signature);

// validate_attestation, then the flags: attested_current for a target in the including
// block's epoch, attested_previous for the epoch before. Changes nothing on failure.
Result<std::vector<std::uint32_t>, BlockError> apply_attestation(FinalityState& state, const NetworkParams& params,
                                                                 const FfgDomain& domain, std::uint64_t height,
                                                                 const Attestation& attestation,
                                                                 const BranchView& branch,
                                                                 const CommitteeLookup& committees,
                                                                 bool check_signature);

}  // namespace qmar
