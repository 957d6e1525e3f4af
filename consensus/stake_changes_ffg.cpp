/*
 * Extracts stake-related changes from a block's transactions, applies them to the finality state
 * and can undo them. collect_block_coin_changes produces the ordered list that apply_stake_spends
 * consumes, and the extras it returns hold old copies of what was altered and the names of what
 * was added. revert_finality_extras needs those extras together with the state as it stood right
 * after the apply. Stakes that are unstaked stay in the state with a new status, whereas spent
 * unbonding entries are erased.
 */
#include "consensus/stake_changes_ffg.h"

#include <set>

namespace qmar {

namespace {

BlockError fail(const char* text) { return BlockError::bad_finality_data(text); }

// Saturates instead of wrapping, so a height of 2^32 + 5 is stored as 0xFFFFFFFF and not as 5.
std::uint32_t capped_height(std::uint64_t height) {
  return height > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(height);
}

}  // namespace

std::vector<StakeChange> collect_block_coin_changes(std::span<const Transaction> transactions) {
  std::vector<StakeChange> out;
  for (const Transaction& tx : transactions) {
    if (tx.inputs.empty()) continue;
    const Hash256 id = txid(tx);
    // Ordinary coins are listed too, since the transaction alone does not show what an input
    // spends; apply_stake_spends sorts that out against the state.
    for (const TxInput& in : tx.inputs) out.emplace_back(StakeSpend{in.prevout});
    StakeUnstake unstake{id, {}, {}};
    // The index counts all outputs, not just the unbonding ones, because it becomes part of the
    // outpoint.
    for (std::size_t i = 0; i < tx.outputs.size(); ++i)
      if (tx.outputs[i].kind.is_unbonding())
        unstake.outputs.emplace_back(OutPoint{id, static_cast<std::uint32_t>(i)}, tx.outputs[i].amount);
    if (!unstake.outputs.empty()) {
      for (const TxInput& in : tx.inputs) unstake.spent.push_back(in.prevout);
      out.emplace_back(std::move(unstake));
    }
    for (std::size_t i = 0; i < tx.outputs.size(); ++i)
      if (tx.outputs[i].kind.is_stake())
        out.emplace_back(StakeDeposit{OutPoint{id, static_cast<std::uint32_t>(i)}, tx.outputs[i].amount,
                                      tx.outputs[i].kind.stake.finality_key});
  }
  return out;
}

Result<FinalityExtras, BlockError> apply_stake_spends(FinalityState& state, const NetworkParams& params,
                                                      std::uint64_t height, std::span<const StakeChange> changes) {
  // Rounds down: with 50-block epochs height 149 is in epoch 2, so an entry withdrawable in epoch
  // 3 can first be spent at height 150.
  const std::uint64_t epoch = height / params.finality_epoch_blocks;
  FinalityExtras extras;
  std::set<std::pair<Hash256, BlsKey48>> deposited;  // (txid, key) pairs seen in this block
  for (const StakeChange& change : changes) {
    if (const auto* deposit = std::get_if<StakeDeposit>(&change)) {
      if (state.burned_keys.contains(deposit->finality_key)) return Err{fail("a stake with a burned key")};
      FinalityStake stake;
      stake.outpoint = deposit->outpoint;
      stake.finality_key = deposit->finality_key;
      stake.amount = deposit->amount;
      stake.status = FinalityStakeStatus::Deposited;
      stake.creation_height = capped_height(height);
      stake.unstake_height = 0xFFFFFFFF;
      stake.unstake_txid = Hash256{};
      stake.activation_epoch = EPOCH_NEVER;
      stake.exit_epoch = EPOCH_NEVER;
      stake.withdrawable_epoch = EPOCH_NEVER;
      state.stakes.insert_or_assign(deposit->outpoint, stake);
      // A key counts once per transaction, however many stake outputs carry it there. Two outputs
      // with one key in one transaction and a third in another raise its count by 2, and the key
      // is recorded twice for the revert.
      if (deposited.emplace(deposit->outpoint.txid, deposit->finality_key).second) {
        const std::uint32_t* count = state.proven_keys.get(deposit->finality_key);
        const std::uint32_t before = count ? *count : 0;
        state.proven_keys.insert_or_assign(deposit->finality_key, before == UINT32_MAX ? before : before + 1);
        extras.proven_keys_added.push_back(deposit->finality_key);
      }
      extras.created_stakes.push_back(deposit->outpoint);
    } else if (const auto* unstake = std::get_if<StakeUnstake>(&change)) {
      if (unstake->spent.empty()) return Err{fail("an unstake of nothing")};
      BlsKey48 key{};
      for (std::size_t i = 0; i < unstake->spent.size(); ++i) {
        FinalityStake* stake = state.stakes.get_mut(unstake->spent[i]);
        // Every input of a transaction with an unbonding output has to be a known stake, so an
        // ordinary coin among them fails the block.
        if (!stake) return Err{fail("an unknown stake spent")};
        // The first stake sets the key and the rest must match it, because each unbonding entry
        // below records a single finality key.
        if (i == 0)
          key = stake->finality_key;
        else if (stake->finality_key != key)
          return Err{fail("an unstake spends stakes of several keys")};
        // The copy must be taken before the next three writes, since the revert puts it back as
        // the stake's earlier state.
        extras.spent_stakes.push_back(*stake);
        stake->status = FinalityStakeStatus::Unstaked;
        stake->unstake_height = capped_height(height);
        stake->unstake_txid = unstake->txid;
      }
      for (const auto& [outpoint, amount] : unstake->outputs) {
        UnbondingEntry entry;
        entry.outpoint = outpoint;
        entry.finality_key = key;
        entry.unstake_txid = unstake->txid;
        entry.amount = amount;
        // The entry cannot be spent while this value is above the current epoch; that includes a
        // spend later in the same block.
        entry.withdrawable_epoch = EPOCH_NEVER;
        state.unbonding.insert_or_assign(outpoint, entry);
        extras.created_unbonding.push_back(outpoint);
      }
    } else {
      const auto& spend = std::get<StakeSpend>(change);
      const UnbondingEntry* entry = state.unbonding.get(spend.outpoint);
      // Spends of anything that is not an unbonding entry pass without effect here; stakes being
      // unstaked are handled by the StakeUnstake branch.
      if (!entry) continue;
      if (epoch < entry->withdrawable_epoch)
        return Err{fail("an Unbonding output spent before its withdrawable epoch")};
      // Saved before the erase, because entry points into the map.
      extras.removed_unbonding.push_back(*entry);
      state.unbonding.erase(spend.outpoint);
    }
  }
  return extras;
}

void revert_finality_extras(FinalityState& state, const FinalityExtras& extras) {
  // Each group restores old copies before erasing what was created. A stake deposited and unstaked
  // in the same block is in both lists, and the opposite order would bring it back. Walking
  // backwards makes the earliest copy of an outpoint the last one written.
  for (auto it = extras.removed_unbonding.rbegin(); it != extras.removed_unbonding.rend(); ++it)
    state.unbonding.insert_or_assign(it->outpoint, *it);
  for (auto it = extras.created_unbonding.rbegin(); it != extras.created_unbonding.rend(); ++it)
    state.unbonding.erase(*it);
  for (auto it = extras.spent_stakes.rbegin(); it != extras.spent_stakes.rend(); ++it)
    state.stakes.insert_or_assign(it->outpoint, *it);
  for (auto it = extras.created_stakes.rbegin(); it != extras.created_stakes.rend(); ++it) state.stakes.erase(*it);
  for (auto it = extras.proven_keys_added.rbegin(); it != extras.proven_keys_added.rend(); ++it) {
    const std::uint32_t* count = state.proven_keys.get(*it);
    if (!count) continue;
    // A count that would fall to 0 is erased, so find_proven_key reports the key as absent and not
    // as present with 0.
    if (*count <= 1)
      state.proven_keys.erase(*it);
    else
      state.proven_keys.insert_or_assign(*it, *count - 1);
  }
}

}  // namespace qmar
