// Moving a block's transactions into and out of the coin set. The pass checks every
// transaction against the coins as they stand (earlier transactions of the block
// included), spends and creates coins in a view, checks the coinbase, and works out what
// the block adds to the supply and how it moves the staking reserve. The undo puts the
// spent coins back and deletes every outpoint the block created.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/amount.h"
#include "common/result.h"
#include "consensus/block.h"
#include "consensus/checked_block.h"
#include "consensus/coin.h"
#include "consensus/errors.h"
#include "consensus/params.h"
#include "consensus/rewards.h"
#include "node/chain/coin_changes.h"
#include "node/chain/undo_record.h"

namespace qmar::chain {

// The coins one pass reads and changes. `coins` is what stands (the transaction checks
// read it); `removed` the outpoints the pass took out. Together they are the pass's
// changes: a standing coin is a put, a removed outpoint a delete.
struct CoinPassView {
  CoinView coins;
  std::set<OutPoint> removed;

  // The coin under `outpoint`, taken out of the view; nothing when the view has none.
  std::optional<Coin> take(const OutPoint& outpoint);
  // Inserts or replaces the coin.
  void put(const OutPoint& outpoint, Coin coin);
  // Every removed outpoint as a delete and every standing coin as a put, merged over
  // `changes` (later wins).
  void merge_into(CoinChanges& changes) const;
};

struct BlockCoinEffects {
  std::vector<UndoEntry> spent;  // in spending order
  Amount fees = 0;               // of every transaction after the coinbase
  Amount minted = 0;             // the finder's scaled share plus the voter rewards
  Amount reserve_in = 0;         // kept subsidy beyond the voter rewards
  Amount reserve_out = 0;        // voter rewards beyond the kept subsidy

  friend bool operator==(const BlockCoinEffects&, const BlockCoinEffects&) = default;
};

// The block's transactions in order over `view`, then its coinbase under `plan`. On an
// error the view is left part-way and the caller drops it.
Result<BlockCoinEffects, BlockError> apply_block_transactions(const Block& block, std::uint64_t height,
                                                              CoinPassView& view, const NetworkParams& params,
                                                              const RewardPlan& plan);

// The same over a view of the block (its transaction ids read from there), with each
// input's witness check taken from `witness` when it is given: its verdicts, or, when
// `trial` is set, its assumption that every check started ahead passes.
class WitnessVerdicts;
Result<BlockCoinEffects, BlockError> apply_block_transactions(const CheckedBlockView& block, std::uint64_t height,
                                                              CoinPassView& view, const NetworkParams& params,
                                                              const RewardPlan& plan, const WitnessVerdicts* witness,
                                                              bool trial = false);

// Undoes a block in `changes`: its spent coins back (last first), then every outpoint of
// every one of its transactions deleted, whatever the amount. An outpoint the block both
// created and spent so ends deleted.
void block_coin_undo(const Block& block, const std::vector<UndoEntry>& spent, CoinChanges& changes);

}  // namespace qmar::chain
