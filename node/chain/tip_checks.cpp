/*
 * Replays transactions and reads staking state on top of the stored tip, keeping results in local
 * overlays. The transaction check is the longest path: optional votes are connected first, stakes
 * and totals are built from the state they leave, then each transaction is applied in order and
 * either kept or rolled back. The shorter queries read a voting snapshot and derive a flag, a
 * reward plan or a rate from it. Sessions that run to their end are closed by settle or a
 * rollback, and an error there becomes the caller's error.
 */
#include "node/chain/tip_checks.h"

#include <algorithm>
#include <map>

#include "consensus/delegation_records.h"
#include "consensus/delegation_rules.h"
#include "consensus/epoch.h"
#include "consensus/stake.h"
#include "consensus/subsidy.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_queries.h"
#include "node/chain/coin_views.h"
#include "node/chain/connect_block.h"
#include "node/chain/delegation_index.h"

namespace qmar::chain {
namespace {


// Looks at the extension type alone, so a record that check_registry_record refuses still counts
// as one; registry_records_hold_on_tip relies on this to answer false for it.
bool carries_records(const Transaction& tx) {
  return std::any_of(tx.extensions.begin(), tx.extensions.end(), [](const TxExtension& e) {
    return e.ext_type == DELEGATION_EXTENSION || e.ext_type == NODE_RECORD_EXTENSION;
  });
}

// One unbonding output is enough: the caller then treats every input found among the stakes as
// removed.
bool unstakes(const Transaction& tx) {
  return std::any_of(tx.outputs.begin(), tx.outputs.end(), [](const TxOutput& o) { return o.kind.is_unbonding(); });
}

// Consumes the session, drops the value of a successful finish and turns its error into a
// ChainError.
Status<ChainError> settle(DelegationSession&& session) {
  auto set = finish_delegation_session(std::move(session));
  if (!set.ok()) return Err{ChainError(set.error())};
  return {};
}

// The state a block carrying `votes` on the tip leaves, in the overlays: its vote counters,
// an epoch step, the tip's changes undone when the votes cancel it. A refusal of the votes
// leaves both overlays empty: the check then goes on from the tip as stored. A store or data
// failure (the tip's undo record unreadable, a delegation read that failed) is the check's
// failure: going on from the tip as stored would answer for a state the block doesn't leave.
Status<ChainError> apply_template_votes(Chain& chain, const TemplateVotes& votes, CoinOverlay& coins,
                                        DelegationChanges& changes) {
  const IndexEntry* tip = chain.entry(chain.tip_id());
  if (tip == nullptr) return Err{ChainError::corrupt(corrupt_text::TIP_NOT_INDEXED)};
  // The block borrows the tip's header with parent and time replaced, and holds no transactions.
  // With the tip at height 500 it is connected as 501.
  Block block;
  block.header = tip->header;
  block.header.parent = chain.tip_id();
  block.header.time = votes.time;
  block.votes = votes.votes;
  DelegationSession session(*chain.store, changes);
  auto delta = connect_block(chain, block, tip->height + 1, coins, session, PendingBlockData{}, chain.totals.minted,
                             chain.totals.staking_reserve);
  // Read before delta: a failed delegation read could also surface as refused votes, which the
  // branch below turns into success with empty overlays.
  if (const auto& failure = session.first_error()) return Err{ChainError::store(*failure)};
  if (!delta.ok()) {
    if (!delta.error().is(ChainError::Kind::Invalid)) return Err{std::move(delta).error()};
    coins.clear();
    changes = DelegationChanges{};
    return {};
  }
  return settle(std::move(session));
}

}  // namespace

Result<std::set<Hash256>, ChainError> check_transactions_on_tip(Chain& chain, const std::optional<TemplateVotes>& votes,
                                                                std::span<const Transaction> transactions) {
  std::set<Hash256> refused;
  // Without any records nothing can be refused, so the store isn't read. With one, plain
  // transactions are replayed too, since they can create or remove stakes that later records name.
  if (std::none_of(transactions.begin(), transactions.end(), carries_records)) return refused;
  const NetworkParams& params = chain.network();
  const std::uint64_t height = chain.tip_height() + 1;

  CoinOverlay coins;
  DelegationChanges changes;
  // Has to come before the stake set is read, because that read goes through coins.
  if (votes) QMAR_CHECK(apply_template_votes(chain, *votes, coins, changes));

  std::map<OutPoint, StakeEntry> stakes;
  for (StakeEntry& s : QMAR_TRY(current_stake_set(*chain.store, coins))) stakes.emplace(s.outpoint, std::move(s));
  const SharedSnapshot snapshot = QMAR_TRY(
      period_snapshot(chain, chain.tip_id(), chain.tip_height(), voting_snapshot_height(height, params), nullptr));
  const DelegationContext context{params, height, snapshot->total};
  DelegationAmounts amounts;
  {
    // The block scope ends this session before the loop opens one per transaction on the same
    // changes.
    DelegationSession session(*chain.store, changes);
    std::vector<StakeEntry> list;
    list.reserve(stakes.size());
    for (const auto& [op, s] : stakes) list.push_back(s);
    amounts = build_helper_node_totals(session, list);
    QMAR_CHECK(settle(std::move(session)));
  }
  // Captures the map by reference, so rules see the stakes as the current transaction leaves them:
  // its new ones present, the ones it unstakes gone. A returned pointer lasts only until that
  // entry is erased.
  const StakeLookup lookup = [&](const OutPoint& op) -> const StakeEntry* {
    auto it = stakes.find(op);
    return it == stakes.end() ? nullptr : &it->second;
  };

  for (const Transaction& tx : transactions) {
    const Hash256 id = txid(tx);
    // Refusal spreads down a chain: if A is refused, B spending A and C spending B are too. This
    // needs parents listed before their children.
    if (std::any_of(tx.inputs.begin(), tx.inputs.end(),
                    [&](const TxInput& in) { return refused.contains(in.prevout.txid); })) {
      refused.insert(id);
      continue;
    }
    auto records = check_registry_record(tx);
    if (!records.ok()) {
      refused.insert(id);
      continue;
    }
    // Opened before the first change to amounts, so that a refusal can revert all of this
    // transaction's changes; both outcomes reach the matching stop.
    start_registry_log(amounts);
    DelegationSession session(*chain.store, changes);
    std::vector<StakeEntry> removed;
    std::vector<OutPoint> created;
    if (unstakes(tx)) {
      for (const TxInput& in : tx.inputs) {
        if (auto it = stakes.find(in.prevout); it != stakes.end()) {
          // The totals read the entry, so they are updated before it is moved into removed, which
          // keeps it for a refusal.
          remove_stake_from_totals(amounts, session, it->second);
          removed.push_back(std::move(it->second));
          stakes.erase(it);
        }
        drop_stake_delegation(session, in.prevout);
      }
    }
    // New stakes enter the map before the records are applied, so a record can name a stake its
    // own transaction creates. Stake outputs 0 and 2 get the outpoints id:0 and id:2.
    for (std::uint32_t n = 0; n < tx.outputs.size(); ++n) {
      if (!tx.outputs[n].kind.is_stake()) continue;
      StakeEntry entry = stake_entry_from_output(OutPoint{id, n}, tx.outputs[n], height);
      add_undelegated_stake(amounts, entry);
      created.push_back(entry.outpoint);
      stakes.insert_or_assign(entry.outpoint, std::move(entry));
    }
    bool ok = true;
    if (!records->empty()) {
      // The empty check guards front(): records in a transaction without inputs are refused.
      ok = !tx.inputs.empty() &&
           apply_delegation_rules(session, *records, tx.inputs.front().prevout, lookup, amounts, context).ok();
    }
    if (ok) {
      QMAR_CHECK(settle(std::move(session)));
    } else {
      if (auto back = roll_back_delegation_session(std::move(session)); !back.ok()) {
        return Err{ChainError(back.error())};
      }
      revert_registry_changes(amounts);
      // Together with the two reverts above, this puts the map back as it was before the
      // transaction, so the next one starts from the last accepted state.
      for (const OutPoint& op : created) stakes.erase(op);
      for (StakeEntry& s : removed) stakes.insert_or_assign(s.outpoint, std::move(s));
      refused.insert(id);
    }
    stop_registry_log(amounts);
  }
  return refused;
}

Result<bool, ChainError> registry_records_hold_on_tip(Chain& chain, const Transaction& tx) {
  auto records = check_registry_record(tx);
  // Covers two cases at once: a transaction without record extensions holds, while one whose
  // records fail the check, or that has no input to act for them, doesn't.
  if (!records.ok() || tx.inputs.empty()) return !carries_records(tx);
  DelegationChanges changes;
  DelegationSession session(*chain.store, changes);
  const TipCoinLookup coins = [&](const OutPoint& op) -> Result<std::optional<Coin>, StoreError> {
    auto coin = get_coin(chain, op);
    if (!coin.ok()) return Err{StoreError{coin.error().text()}};
    return *coin;
  };
  const bool holds = check_registry_records(session, *records, tx.inputs.front().prevout, coins, chain.network(),
                                            chain.tip_height() + 1)
                         .ok();
  // The verdict waits for this, so an error on closing the session is returned as an error and not
  // as a plain answer.
  QMAR_CHECK(settle(std::move(session)));
  return holds;
}

Result<bool, ChainError> voting_active_at(Chain& chain, const Hash256& id) {
  const IndexEntry* entry = chain.entry(id);
  if (entry == nullptr) return Err{ChainError::corrupt(corrupt_text::UNKNOWN_BLOCK)};
  const std::uint64_t height = entry->height;
  const SharedSnapshot snapshot =
      QMAR_TRY(period_snapshot(chain, id, height, voting_snapshot_height(height, chain.network()), nullptr));
  return snapshot->voting_active;
}

Result<RewardPlan, ChainError> template_staking_reward(Chain& chain, std::span<const BlockVote> votes,
                                                       bool cancels_tip) {
  const Hash256 tip = chain.tip_id();
  if (!QMAR_TRY(voting_active_at(chain, tip))) return RewardPlan{};
  const NetworkParams& params = chain.network();
  Amount reserve = chain.totals.staking_reserve;
  if (cancels_tip) {
    const UndoRecord undo = QMAR_TRY(read_undo_record(chain, tip, PendingBlockData{}));
    // Tests the sum before making it: with 5 minted, a reserve above UINT64_MAX - 5 is reported as
    // corrupt instead of wrapping.
    if (reserve > UINT64_MAX - undo.minted) return Err{ChainError::corrupt(corrupt_text::STAKING_RESERVE_OVERFLOW)};
    reserve += undo.minted;
  }
  const auto next = QMAR_TRY(next_finality_state(chain));
  // Voters and seed belong to the tip, the block being voted on, while the subsidy share and the
  // duty test use the next height: 500 and 501 for a tip at 500.
  const SharedSnapshot voters = QMAR_TRY(snapshot_for_block(chain, tip));
  const Hash256 seed = QMAR_TRY(voted_block_work_hash(chain, tip));
  const std::uint64_t height = chain.tip_height() + 1;
  const Amount share = block_subsidy(height, params).staking;
  return build_reward_plan(*voters, seed, votes, share, reserve, params, [&](const OutPoint& op) {
    return stake_missed_finality_duty(*next, params, height, op);
  });
}

Result<StakingInfo, ChainError> staking_info(Chain& chain) {
  const Hash256 tip = chain.tip_id();
  const SharedSnapshot voters = QMAR_TRY(snapshot_for_block(chain, tip));
  StakingInfo info;
  info.voting_stake = total_stake_amount(voters->entries);
  // While voting is off the rate stays 0, but the voting stake is still reported.
  if (QMAR_TRY(voting_active_at(chain, tip))) {
    const NetworkParams& params = chain.network();
    const Amount share = block_subsidy(chain.tip_height() + 1, params).staking;
    const Amount pool = staking_reward_amount(share, info.voting_stake, chain.totals.staking_reserve, params);
    info.apr_basis_points = staking_apr_bps(pool, info.voting_stake, params);
  }
  return info;
}

Result<bool, ChainError> is_block_cancelled(Chain& chain, const Hash256& id) {
  if (!is_on_active_chain(chain, id)) return false;
  const IndexEntry& entry = *chain.entry(id);
  // With 501 active blocks the tip is at 500 and has no child, so 501 >= 501 gives false; for 499
  // the child is active[500].
  if (entry.height + 1 >= chain.active.size()) return false;
  auto child = QMAR_TRY(read_block(chain, chain.active[entry.height + 1]));
  if (!child) return false;
  const NetworkParams& params = chain.network();
  const SharedSnapshot snapshot =
      QMAR_TRY(period_snapshot(chain, id, entry.height, voting_snapshot_height(entry.height, params), nullptr));
  // The votes sit in the child but are judged by the snapshot for the parent's own height.
  auto verdict = check_parent_votes(child->votes, id, entry.work_hash, entry.header.time, child->header.time,
                                    *snapshot, params);
  if (!verdict.ok()) return Err{ChainError::invalid(verdict.error())};
  return *verdict == ParentVerdict::cancelled;
}

Result<RegistrySnapshot, ChainError> delegation_view(const Chain& chain) {
  DelegationChanges changes;
  DelegationSession session(*chain.store, changes);
  RegistrySnapshot snapshot = take_registry_snapshot(session);
  QMAR_CHECK(settle(std::move(session)));
  return snapshot;
}

}  // namespace qmar::chain
