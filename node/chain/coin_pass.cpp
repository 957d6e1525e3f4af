/*
 * Applies a block's transactions to an in-memory view of coins and works out the fees, the minted
 * amount and the staking reserve's movement; it also builds the changes that reverse a block. The
 * transactions after the coinbase run first, because their summed fees are part of the total the
 * coinbase is checked against. Spending goes through take() and creating through put(), which keep
 * the view's two containers in step, so that merge_into() can turn them into pending changes. The
 * spent coins gathered on the way are what block_coin_undo() takes to restore them.
 */
#include "node/chain/coin_pass.h"

#include "common/arith.h"
#include "consensus/block_check.h"
#include "consensus/subsidy.h"
#include "consensus/tx_check.h"
#include "node/chain/signature_pool.h"

namespace qmar::chain {
namespace {

using K = BlockError::Kind;

// Every sum and difference of the pass is checked; any overflow or shortfall refuses the
// block rather than wrap into a wrong supply.
bool add(Amount a, Amount b, Amount& out) {
  // `out` is written only on success and after the sum is formed, so it may also be an operand, as
  // the running fee total is.
  const auto r = checked_add(a, b);
  if (r) out = *r;
  return r.has_value();
}
bool mul(Amount a, Amount b, Amount& out) {
  const auto r = checked_mul(a, b);
  if (r) out = *r;
  return r.has_value();
}

void put_outputs(CoinPassView& view, const Transaction& tx, const Hash256& id, std::uint64_t height,
                 bool coinbase) {
  // `n` counts the skipped outputs too, so a coin keeps its output's index: amounts 5, 0, 7 give
  // coins at 0 and 2.
  for (std::uint32_t n = 0; n < tx.outputs.size(); ++n) {
    const TxOutput& out = tx.outputs[n];
    // A zero amount can never be spent, so it never becomes a coin.
    if (out.amount == 0) continue;
    view.put(OutPoint{id, n}, Coin{out, height, coinbase});
  }
}

}  // namespace

std::optional<Coin> CoinPassView::take(const OutPoint& outpoint) {
  // Recorded even when the view lacks the coin, so the merge still writes a delete for it.
  removed.insert(outpoint);
  auto it = coins.find(outpoint);
  if (it == coins.end()) return std::nullopt;
  std::optional<Coin> coin(std::move(it->second));
  coins.erase(it);
  return coin;
}

void CoinPassView::put(const OutPoint& outpoint, Coin coin) {
  // Without this, an outpoint taken and then put again would be listed both as removed and as
  // standing.
  removed.erase(outpoint);
  coins.insert_or_assign(outpoint, std::move(coin));
}

void CoinPassView::merge_into(CoinChanges& changes) const {
  for (const OutPoint& op : removed) changes.set(op, std::nullopt);
  for (const auto& [op, coin] : coins) changes.set(op, coin);
}

Result<BlockCoinEffects, BlockError> apply_block_transactions(const Block& block, std::uint64_t height,
                                                              CoinPassView& view, const NetworkParams& params,
                                                              const RewardPlan& plan) {
  return apply_block_transactions(CheckedBlockView(block), height, view, params, plan, nullptr);
}

Result<BlockCoinEffects, BlockError> apply_block_transactions(const CheckedBlockView& checked, std::uint64_t height,
                                                              CoinPassView& view, const NetworkParams& params,
                                                              const RewardPlan& plan, const WitnessVerdicts* witness,
                                                              bool trial) {
  const Block& block = checked.block();
  if (block.transactions.empty()) return Err{BlockError(K::Empty)};
  const Transaction& coinbase = block.transactions[0];
  if (!coinbase.inputs.empty()) return Err{BlockError(K::MissingCoinbase)};

  BlockCoinEffects fx;
  // The coinbase's outputs enter the view only after this loop, so they are not there for any
  // transaction of the block to spend.
  for (std::size_t i = 1; i < block.transactions.size(); ++i) {
    const Transaction& tx = block.transactions[i];
    const Hash256& id = checked.txid(i);
    std::optional<InputWitnessCheck> check;
    if (witness) check = trial ? witness->assuming_passed(checked, i, params) : witness->for_transaction(checked, i, params);
    auto fee = check_transaction_against_coins(tx, id, checked.tx(i).size, view.coins, height, params,
                                               check ? &*check : nullptr);
    if (!fee.ok()) return Err{BlockError::tx(i, id, fee.error())};
    if (!add(fx.fees, *fee, fx.fees)) return Err{BlockError(K::RewardOverflow)};
    for (const TxInput& in : tx.inputs) {
      // A coin created earlier in this same block is recorded here as well.
      if (auto coin = view.take(in.prevout)) fx.spent.push_back(UndoEntry{in.prevout, std::move(*coin)});
    }
    put_outputs(view, tx, id, height, /*coinbase=*/false);
  }

  const BlockSubsidy subsidy = block_subsidy(height, params);
  const Amount finder = scale_finder_reward(plan, subsidy.finder);
  Amount coinbase_total = 0;
  if (!add(finder, fx.fees, coinbase_total)) return Err{BlockError(K::RewardOverflow)};
  QMAR_CHECK(check_coinbase(coinbase, height, coinbase_total, params, plan));

  Amount voter_total = 0;
  if (!mul(plan.slot_reward, plan.shares.size(), voter_total)) return Err{BlockError(K::RewardOverflow)};
  put_outputs(view, coinbase, checked.txid(0), height, /*coinbase=*/true);

  // What the finder's scaling left over joins the staking part; both stay with the chain.
  if (finder > subsidy.finder) return Err{BlockError(K::RewardOverflow)};
  Amount kept = 0;
  if (!add(subsidy.finder - finder, subsidy.staking, kept)) return Err{BlockError(K::RewardOverflow)};
  if (!add(finder, voter_total, fx.minted)) return Err{BlockError(K::RewardOverflow)};
  // With a finder subsidy of 60 scaled to 45, a staking part of 40 and voter rewards of 50, kept
  // is 15 + 40 = 55, so 5 goes into the reserve and 95 is minted. With voter rewards of 70, 15
  // comes out and 115 is minted. Either way minted plus reserve_in minus reserve_out is the whole
  // subsidy, here 100; fees stay out of it.
  if (kept > voter_total) {
    fx.reserve_in = kept - voter_total;
  } else {
    fx.reserve_out = voter_total - kept;
  }
  return fx;
}

void block_coin_undo(const Block& block, const std::vector<UndoEntry>& spent, CoinChanges& changes) {
  // Restoring must come before the deletes below: the other way round, a coin that was both
  // created and spent in the block would be left standing after the undo.
  for (auto it = spent.rbegin(); it != spent.rend(); ++it) changes.set(it->outpoint, it->coin);
  for (const Transaction& tx : block.transactions) {
    const Hash256 id = txid(tx);
    for (std::uint32_t n = 0; n < tx.outputs.size(); ++n) changes.set(OutPoint{id, n}, std::nullopt);
  }
}

}  // namespace qmar::chain
