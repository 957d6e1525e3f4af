// Turning a store into a Chain: the genesis records of a fresh store, the format check,
// the block index, the active chain walked down from the stored tip, the totals, and at the
// end the move onto a better branch that was stored but not adopted before the last stop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "consensus/params.h"
#include "node/chain/chain.h"
#include "node/chain/chain_hooks.h"
#include "node/chain/rocksdb_store.h"

namespace qmar::chain {

// The six puts a fresh store starts with, in order: the genesis block, its index entry,
// meta "tip", "totals" (0 and 0), "format" (26), and its votes record under 'v' + id.
std::vector<StoreOp> genesis_records(const NetworkParams& params);

// Builds the Chain over `store`, writing the genesis records first when the store has no
// tip and indexes nothing. On an error the store is released. Nothing is written on a failed load but the
// genesis records and recounted fund totals, each only once its own step has succeeded.
Result<Chain, ChainError> load_chain_state(std::unique_ptr<ChainStore> store,
                                           const NetworkParams& params,
                                           const ChainHooks& hooks = standard_chain_hooks());

// open_store at `path`, then load_chain_state.
Result<Chain, ChainError> create_chain(const std::string& path, const NetworkParams& params,
                                       const ChainHooks& hooks = standard_chain_hooks(),
                                       const StoreSettings& settings = {});

// The three fund totals counted over every coin of column "utxo": dev fund and liquidity
// pool count the coins of those locks whose kind is payment, stake or unbonding; staked
// counts every stake coin.
Result<FundTotals, ChainError> read_fund_totals(const ChainStore& store, const NetworkParams& params);

// Offers the best indexed branches that beat the tip to tip choice, best first, until one
// is taken; the target of a switch in stages that was stopped part-way is offered before
// them. Every candidate that tip choice finds invalid ends up flagged, so each restart
// leaves one candidate fewer and adoption always ends.
Result<void, ChainError> adopt_best_known_tip(Chain& chain, const OfferTip& offer_tip);

}  // namespace qmar::chain
