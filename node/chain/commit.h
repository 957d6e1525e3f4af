// Making a planned tip change real: the plan's records, its coin and stake changes, the
// delegation index changes and the meta values "tip", "totals", "fund-totals" and
// "ffg-final" go out as one synced batch, and only then does the Chain in memory move.
//
// The caller holds the chain lock from the tip choice that made the plan to the end of the
// commit.
#pragma once

#include "common/result.h"
#include "node/chain/add_block.h"
#include "node/chain/chain.h"
#include "node/chain/chain_error.h"
#include "node/chain/tip_switch.h"

namespace qmar::chain {

// The blocks now confirmed and those no longer. A failed batch leaves the Chain as it was.
// Once the batch is stored the Chain always moves with it: a failed recount of the fund
// totals after it marks them stale (the next open recounts them) with a warning rather
// than leaving memory on the old tip.
Result<TipChange, ChainError> commit_state_changes(Chain& chain, TipPlan&& plan);

}  // namespace qmar::chain
