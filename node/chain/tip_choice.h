// Whether an indexed block should become the tip: chain work, the work-share rule for close
// forks, the justification each branch would reach, and the final checkpoint, which tip
// choice never crosses. A better branch that would cross it is recorded as the chain's
// conflict record (meta "ffg-conflict") for the operator to decide on.
//
// Every caller holds the chain lock, and commits a returned plan before anything else
// changes the chain.
#pragma once

#include <optional>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "node/chain/add_block.h"
#include "node/chain/chain.h"
#include "node/chain/chain_error.h"
#include "node/chain/pending_block_data.h"
#include "node/chain/tip_switch.h"

namespace qmar::chain {

// The plan of the switch to the candidate, or nothing to keep the tip. The blocks of a
// planned branch found invalid (with the fork above the final checkpoint) are flagged and
// the branch's error returned. The plan is always whole, however long the switch.
Result<std::optional<TipPlan>, ChainError> choose_tip(Chain& chain, const Hash256& candidate);

// choose_tip, then the commit of a plan it returns. A switch that takes off and puts on more
// than `Chain::switch_stage_blocks` blocks is not planned whole: it goes in stages, each
// planned and committed on its own (the change returned is the whole switch's, from the first
// tip to the last). A block of its branch found invalid part-way is flagged with every block
// above it, and the chain then goes on to the best valid branch, in stages again when that is
// long; when that is back where it started, the branch's error is returned as after one plan.
// A last stage that loses the justification test against the tip the switch started from
// takes the chain back there, as one plan would have kept it, and returns no change. The
// target of a switch in stages stopped part-way (the chain's `staged_switch`, with its route)
// is not chosen again from the part-way tip: the switch goes on by its stored route, its last
// stage tested against the tip it started from, so it ends where it would have uninterrupted.
Result<std::optional<TipChange>, ChainError> choose_and_commit_tip(Chain& chain, const Hash256& candidate);

// The operator's way across a conflicting final checkpoint: switches to `id`, which must lie
// on the branch with the conflicting checkpoint, and in the same batch drops the conflict
// record and stores the chosen branch's final epoch. Blocks of that branch found invalid on
// the way are flagged and the switch's error returned; nothing else changes then.
Result<TipChange, ChainError> choose_conflicting_final(Chain& chain, const Hash256& id);

}  // namespace qmar::chain
