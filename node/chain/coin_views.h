// The coins and stakes as they stand with a tip update's pending coin changes laid over the
// store: applying one block's transactions to them, and the whole stake set as it would
// stand once the changes were written.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "consensus/block_check.h"
#include "consensus/checked_block.h"
#include "consensus/rewards.h"
#include "consensus/stake.h"
#include "node/chain/chain.h"
#include "node/chain/chain_error.h"
#include "node/chain/coin_pass.h"

namespace qmar::chain {

// A tip update's pending coin changes: a live coin, or nothing for a spent outpoint. An
// outpoint it lacks stands as the store holds it.
using CoinOverlay = CoinChanges;

// The block's transactions over the coins the overlay shows: the coins its inputs name are
// gathered (pending changes first, then the store; a spent or missing one is left for the
// pass to refuse), their witnesses checked by the chain's signature workers, the pass run,
// and its outcome recorded in the overlay: spent coins as spent, new outputs as live. On an
// error the overlay is left as it was.
Result<BlockCoinEffects, ChainError> apply_block_coins(Chain& chain, const CheckedBlockView& block,
                                                       std::uint64_t height, CoinOverlay& coins,
                                                       const RewardPlan& plan);

// Every stake of column "stakes" with the overlay laid over it, in outpoint order: a spent
// outpoint or a coin that is not a stake removes a stake, a live stake coin adds (or
// replaces) it as an entry signing for itself.
Result<std::vector<StakeEntry>, ChainError> current_stake_set(const ChainStore& store, const CoinOverlay& coins);

// The chain's signature workers, made on first use; nothing when the chain checks serially.
SignaturePool* signature_pool_of(Chain& chain);
// The chain's workers as the block rules take them; empty when the chain checks serially.
ParallelFor parallel_checks_of(Chain& chain);

}  // namespace qmar::chain
