/*
 * Works out in memory how to move the chain from its tip to another indexed block, leaving the
 * store writes as queued operations in a plan. The walk goes from the target up through parents to
 * the fork, then active blocks are undone from the tip down and branch blocks are checked and
 * applied upwards. One working object carries coins, delegation changes, totals and not yet stored
 * records from block to block, so each step sees the effects of those before it. Each applied
 * block leaves an undo record, which a later switch reads to reverse it. The outcome is a whole
 * plan, an invalid part of the branch, or a failure that blames no block.
 */
#include "node/chain/tip_switch.h"

#include <algorithm>
#include <set>
#include <utility>

#include "common/amount.h"
#include "consensus/checked_block.h"
#include "consensus/delegation_records.h"
#include "consensus/delegation_rules.h"
#include "consensus/rewards.h"
#include "consensus/stake.h"
#include "consensus/subsidy.h"
#include "consensus/stake_root.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_queries.h"
#include "node/chain/coin_views.h"
#include "node/chain/connect_block.h"
#include "node/chain/registry_updates.h"
#include "node/chain/serve_records.h"
#include "node/chain/store_keys.h"
#include "node/chain/undo_record.h"

namespace qmar::chain {
namespace {

// Finality records of the last this many epoch-boundary blocks stay in the store, and that
// of every such numbered epoch for good.
constexpr std::uint64_t KEPT_FINALITY_EPOCHS = 64;

// One matching extension is enough. connect uses this to decide whether the stake set has to be
// read at all for a block.
bool carries_registry_record(const Transaction& tx) {
  return std::any_of(tx.extensions.begin(), tx.extensions.end(), [](const TxExtension& e) {
    return e.ext_type == DELEGATION_EXTENSION || e.ext_type == NODE_RECORD_EXTENSION;
  });
}

bool has_unbonding_output(const Transaction& tx) {
  return std::any_of(tx.outputs.begin(), tx.outputs.end(), [](const TxOutput& o) { return o.kind.is_unbonding(); });
}

// A block that is indexed but has no stored data is reported as corruption, not as an invalid
// block, so switch_tip does not flag the branch for it.
Result<Block, ChainError> stored_block(const Chain& chain, const Hash256& id) {
  auto block = QMAR_TRY(read_block(chain, id));
  if (!block) return Err{ChainError::corrupt(corrupt_text::BLOCK_HAS_NO_DATA)};
  return std::move(*block);
}

Result<DelegationChangeSet, ChainError> finish_session(DelegationSession&& session) {
  auto set = finish_delegation_session(std::move(session));
  if (!set.ok()) return Err{ChainError(set.error())};
  return std::move(set).value();
}

// a - b, or Corrupt with `text`.
Result<Amount, ChainError> minus(Amount a, Amount b, const char* text) {
  // Tested before subtracting, because an unsigned difference would wrap to a huge amount. Equal
  // amounts are allowed and give 0.
  if (a < b) return Err{ChainError::corrupt(text)};
  return a - b;
}
Result<Amount, ChainError> plus(Amount a, Amount b, const char* text) {
  // Written as a subtraction so that the test itself cannot overflow: with b = 10, the largest a
  // accepted is UINT64_MAX - 10.
  if (a > UINT64_MAX - b) return Err{ChainError::corrupt(text)};
  return a + b;
}

// The working state of one switch.
class Switch {
 public:
  // The totals are copied, so a switch that is given up leaves the chain's own totals as they
  // were.
  explicit Switch(Chain& chain) : m_chain(chain), m_totals(chain.totals) {}

  Result<void, ChainError> disconnect(const Hash256& id, std::uint64_t height);
  // A block error of the block's own (for BranchInvalid) comes back as Invalid.
  Result<void, ChainError> connect(const Hash256& id, std::uint64_t height, std::uint64_t fork_height);

  // Callable only on an expiring object, since it moves the collected state out and leaves nothing
  // to go on with.
  TipPlan finish(const Hash256& tip, std::uint64_t fork_height) && {
    TipPlan plan;
    plan.delegation = std::move(m_delegation);
    plan.new_ids = std::move(m_new_ids);
    plan.ops = std::move(m_ops);
    plan.connected = std::move(m_connected);
    plan.disconnected = std::move(m_disconnected);
    plan.tip = tip;
    plan.fork_height = fork_height;
    plan.coin_changes = std::move(m_coins);
    plan.overlay = std::move(m_overlay);
    plan.totals = m_totals;
    return plan;
  }

 private:
  Result<void, ChainError> restore_cancelled_parent(const Hash256& parent_id, std::uint64_t parent_height);
  Result<void, ChainError> transaction_delegation(const CheckedBlockView& view, const Hash256& parent_id,
                                                  std::uint64_t height, std::optional<std::vector<StakeEntry>> stakes,
                                                  DelegationChangeSet& out);
  // Looks in the switch's own changes before the store. The outer optional tells whether this
  // switch touched the coin, the inner one whether it still exists: a coin removed earlier in the
  // switch gives a present outer and an empty inner value, and must not be looked up in the store,
  // which still holds it.
  Result<std::optional<Coin>, ChainError> coin_at(const OutPoint& outpoint) const {
    if (std::optional<std::optional<Coin>> change = m_coins.find(outpoint)) return std::move(*change);
    return get_coin(m_chain, outpoint);
  }

  Chain& m_chain;
  CoinChanges m_coins;
  DelegationChanges m_delegation;
  std::vector<StoreOp> m_ops;
  // Holds records made by this switch whose store operations are still queued. Reads for later
  // blocks are given it, because the store alone would not have them yet.
  PendingBlockData m_overlay;
  std::vector<Hash256> m_connected;
  std::vector<Hash256> m_disconnected;
  // Blocks put on by connect. Unlike m_connected, it does not include a cancelled parent that was
  // restored while its child was being undone.
  std::vector<Hash256> m_new_ids;
  ChainTotals m_totals;
};

// Reverses one block from its undo record, without checking its rules again. Blocks must come in
// from the tip downwards, as each record describes the change from the state its parent left.
Result<void, ChainError> Switch::disconnect(const Hash256& id, std::uint64_t height) {
  Block block = QMAR_TRY(stored_block(m_chain, id));
  const UndoRecord undo = QMAR_TRY(read_undo_record(m_chain, id, m_overlay));
  block_coin_undo(block, undo.spent, m_coins);
  for (const BurnedCoin& burned : undo.burned) {
    // A burn whose flag is set stays out of the coin set here. connect sets that flag from the
    // burn's same_block value.
    if (!burned.burn_flag) m_coins.set(burned.outpoint, burned.coin);
  }
  // connect makes the epoch changes first, then those of the transactions, then those of the
  // burns, so they are taken back in the opposite order. Otherwise a record touched by two of the
  // steps could end with the value from between them.
  apply_delegation_changes(m_delegation, undo.burn_changes, ChangeDirection::backward);
  apply_delegation_changes(m_delegation, undo.transaction_changes, ChangeDirection::backward);
  apply_delegation_changes(m_delegation, undo.epoch_changes, ChangeDirection::backward);

  m_totals.minted = QMAR_TRY(minus(m_totals.minted, undo.minted, corrupt_text::SUPPLY_UNDERFLOW));
  // The reserve gets back what was paid out before it gives up what came in. Say it went from 10
  // to 5 with 10 in and 15 out: 5 + 15 - 10 is 10 again, while 5 - 10 first would be reported as
  // corrupt.
  m_totals.staking_reserve = QMAR_TRY(plus(m_totals.staking_reserve, undo.reserve_out, corrupt_text::SUPPLY_UNDERFLOW));
  m_totals.staking_reserve = QMAR_TRY(minus(m_totals.staking_reserve, undo.reserve_in, corrupt_text::SUPPLY_UNDERFLOW));

  // A block that cancelled its parent had removed the parent's effects. They must be back before
  // the parent is the next to be disconnected, or stands as the new tip, because its own undo
  // record assumes them.
  if (undo.cancels_parent) QMAR_CHECK(restore_cancelled_parent(block.header.parent, height - 1));

  m_ops.push_back(delete_op(ColumnFamily::undo, id_key(id)));
  m_ops.push_back(delete_op(ColumnFamily::meta, ffg_state_key(id)));
  QMAR_CHECK(serve_ops_for_disconnected(m_chain, id, m_overlay, m_ops));
  m_disconnected.push_back(id);
  return {};
}

// Applies the parent's coins again with the reward plan saved in its undo record, so the rewards
// need not be worked out anew. The parent then counts as connected, and its undo record stays in
// the store for its own disconnection.
Result<void, ChainError> Switch::restore_cancelled_parent(const Hash256& parent_id, std::uint64_t parent_height) {
  Block parent = QMAR_TRY(stored_block(m_chain, parent_id));
  const UndoRecord undo = QMAR_TRY(read_undo_record(m_chain, parent_id, m_overlay));
  const CheckedBlockView view(parent);
  auto effects = apply_block_coins(m_chain, view, parent_height, m_coins, undo.reward_plan);
  if (!effects.ok()) return Err{restoring_cancelled_block(effects.error())};
  for (const BurnedCoin& burned : undo.burned) {
    // Applying the block again does not repeat its burns, so coins with the flag set are removed
    // here, the reverse of the choice made in disconnect.
    if (burned.burn_flag) m_coins.set(burned.outpoint, std::nullopt);
  }
  apply_delegation_changes(m_delegation, undo.transaction_changes, ChangeDirection::forward);
  apply_delegation_changes(m_delegation, undo.burn_changes, ChangeDirection::forward);
  m_totals.minted = QMAR_TRY(plus(m_totals.minted, undo.minted, corrupt_text::SUPPLY_UNDERFLOW));
  // The parent's minted amount moves from the reserve back to the minted total, so the sum of the
  // two stays the same.
  m_totals.staking_reserve = QMAR_TRY(minus(m_totals.staking_reserve, undo.minted, corrupt_text::SUPPLY_UNDERFLOW));
  m_connected.push_back(parent_id);
  return {};
}

// Runs the registry records of the block's transactions in order, keeping the stake set and the
// delegated totals current between them. The stakes passed in must be those from before this
// block's transactions, since the loop itself adds and removes what they change. Without stakes,
// it still drops the delegations of unbonded stakes but keeps no totals.
Result<void, ChainError> Switch::transaction_delegation(const CheckedBlockView& view, const Hash256& parent_id,
                                                        std::uint64_t height,
                                                        std::optional<std::vector<StakeEntry>> stakes,
                                                        DelegationChangeSet& out) {
  const NetworkParams& params = m_chain.network();
  DelegationSession session(*m_chain.store, m_delegation);
  std::optional<DelegationAmounts> amounts;
  std::uint64_t period_total = 0;
  std::map<OutPoint, StakeEntry> by_outpoint;
  if (stakes) {
    // The total comes from the voting snapshot on the parent's own branch, which may have been
    // made earlier in this same switch; hence the overlay.
    const SharedSnapshot snapshot = QMAR_TRY(
        period_snapshot(m_chain, parent_id, height - 1, voting_snapshot_height(height, params), &m_overlay));
    period_total = snapshot->total;
    // The totals must be built before the next line moves the entries out of the vector.
    amounts = build_helper_node_totals(session, *stakes);
    for (StakeEntry& s : *stakes) by_outpoint.emplace(s.outpoint, std::move(s));
  }
  // Reads the live map, so a record sees stakes added or removed by earlier transactions of the
  // block and by its own. The pointer it returns lasts until that entry is erased.
  const StakeLookup lookup = [&](const OutPoint& op) -> const StakeEntry* {
    auto it = by_outpoint.find(op);
    return it == by_outpoint.end() ? nullptr : &it->second;
  };
  const DelegationContext context{params, height, period_total};

  const Block& block = view.block();
  for (std::size_t t = 1; t < block.transactions.size(); ++t) {
    const Transaction& tx = block.transactions[t];
    const Hash256& id = view.txid(t);
    // The stake leaves the totals while the session still has its delegation, and only then is the
    // delegation dropped. Inputs that are not in the stake map skip the totals.
    if (has_unbonding_output(tx)) {
      for (const TxInput& in : tx.inputs) {
        if (stakes && amounts) {
          if (auto it = by_outpoint.find(in.prevout); it != by_outpoint.end()) {
            remove_stake_from_totals(*amounts, session, it->second);
            by_outpoint.erase(it);
          }
        }
        drop_stake_delegation(session, in.prevout);
      }
    }
    // New stakes are entered before the transaction's records are applied, so a record can name a
    // stake made by its own transaction.
    if (stakes && amounts) {
      for (std::uint32_t n = 0; n < tx.outputs.size(); ++n) {
        if (!tx.outputs[n].kind.is_stake()) continue;
        // A new stake counts as its own, undelegated, until a record moves it.
        StakeEntry entry = stake_entry_from_output(OutPoint{id, n}, tx.outputs[n], height);
        add_undelegated_stake(*amounts, entry);
        by_outpoint.insert_or_assign(entry.outpoint, std::move(entry));
      }
    }
    auto records = check_registry_record(tx);
    if (!records.ok()) return Err{ChainError::invalid(BlockError::tx(t, id, TxError(records.error())))};
    // The first input's outpoint is passed to the rules, so a transaction with no inputs must not
    // get this far.
    if (!records->empty() && !tx.inputs.empty()) {
      DelegationAmounts none;
      // Both arms of the choice are lvalues of one type, so the running totals themselves are
      // passed, not a copy.
      auto applied = apply_delegation_rules(session, *records, tx.inputs.front().prevout, lookup,
                                            amounts ? *amounts : none, context);
      if (!applied.ok()) {
        // A read that failed reads as an absent record, and the rules may then refuse what the
        // stored record allows: the failure is the store's, and the block is not flagged.
        if (const auto& failure = session.first_error()) return Err{ChainError::store(*failure)};
        return Err{ChainError::invalid(BlockError::tx(t, id, TxError(applied.error())))};
      }
    }
  }
  // Catches a failed read that no refused record brought to light, such as one made while dropping
  // a delegation, before the changes are taken as complete.
  if (const auto& failure = session.first_error()) return Err{ChainError::store(*failure)};
  out = QMAR_TRY(finish_session(std::move(session)));
  return {};
}

// Checks one block on top of the working state and applies it. The parent must already be in that
// state, by an earlier call or as the fork block. After an error the working state is left half
// changed, so the whole object has to be dropped, as switch_tip does.
Result<void, ChainError> Switch::connect(const Hash256& id, std::uint64_t height, std::uint64_t fork_height) {
  const NetworkParams& params = m_chain.network();
  Block block = QMAR_TRY(stored_block(m_chain, id));
  const Hash256 parent_id = block.header.parent;
  const IndexEntry* parent = m_chain.entry(parent_id);
  if (parent == nullptr) return Err{corrupt_index_gap()};
  const Hash256 parent_work_hash = parent->work_hash;

  // The block's transactions as its contents check hashed them and its keys as that check
  // parsed them, when it was the block added last; else hashed here.
  std::shared_ptr<const CheckedBlockRecord> checked = m_chain.last_checked;
  // The kept check is used only if it is for this very block and has one identity for each
  // transaction, as the view pairs them by index.
  if (checked && (checked->id != id || checked->contents.identities.size() != block.transactions.size())) {
    checked.reset();
  }
  const CheckedBlockView view = checked ? CheckedBlockView(block, checked->contents.identities)
                                        : CheckedBlockView(block, parallel_checks_of(m_chain));
  // The signature checks start now and run on the workers while the staking-layer step and
  // the rest below are worked out here; connect_block changes no coin a transaction of the
  // block spends (a block that cancels its parent carries none).
  BlockCoinPass coin_pass(m_chain, view, m_coins, checked ? &checked->contents.keys : nullptr);

  // The three delegation sessions of a block run one after another, each finished before the next
  // is opened. Each one's change set goes into its own field of the undo record, which lets
  // disconnect reverse them separately.
  DelegationSession epoch_session(*m_chain.store, m_delegation);
  ConnectDelta delta = QMAR_TRY(connect_block(m_chain, block, height, m_coins, epoch_session, m_overlay,
                                              m_totals.minted, m_totals.staking_reserve));
  UndoRecord undo;
  undo.epoch_changes = QMAR_TRY(finish_session(std::move(epoch_session)));
  // connect_block may have changed the totals, so its figures replace the old ones before this
  // block's own rewards are added further down.
  m_totals = ChainTotals{delta.minted, delta.staking_reserve};

  // A block that brings a new period must carry that period's root. Any other block must repeat
  // the root in force on its parent's branch.
  const Hash256 expected_root =
      delta.period ? stake_root_digest(delta.period->root)
                   : stake_root_digest(QMAR_TRY(branch_stake_root(m_chain, parent_id, height - 1, &m_overlay)));
  if (block.header.stake_root != expected_root) {
    return Err{ChainError::invalid(BlockError(BlockError::Kind::BadStakeRoot))};
  }

  // Stays empty when there is no vote snapshot or voting is not active. It must be ready before
  // the coin pass finishes, which takes it as input.
  RewardPlan plan;
  if (delta.vote_snapshot && delta.vote_snapshot->voting_active) {
    const BlockSubsidy subsidy = block_subsidy(height, params);
    const std::set<OutPoint>& missed = delta.missed_duty_voters;
    plan = build_reward_plan(*delta.vote_snapshot, parent_work_hash, block.votes, subsidy.staking,
                             delta.staking_reserve, params, [&](const OutPoint& op) { return missed.contains(op); });
  }

  // Read before coin_pass.finish is given the coin changes, so it shows the stakes as they were
  // before this block's transactions. Read later, it would already hold the new stakes and lack
  // the spent ones, and transaction_delegation would count them twice or miss their removal.
  std::optional<std::vector<StakeEntry>> stakes;
  if (std::any_of(block.transactions.begin(), block.transactions.end(), carries_registry_record)) {
    stakes = QMAR_TRY(current_stake_set(*m_chain.store, m_coins));
  }

  const BlockCoinEffects effects = QMAR_TRY(coin_pass.finish(height, m_coins, plan));

  QMAR_CHECK(transaction_delegation(view, parent_id, height, std::move(stakes), undo.transaction_changes));

  // Burned stakes leave the coin set; those a cancelled parent's undo brought back were
  // taken out again by connect_block already.
  std::set<OutPoint> restored;
  for (const RestoredSpend& r : delta.restored_spends) {
    undo.burned.push_back(BurnedCoin{r.coin.outpoint, r.coin.coin, r.same_block});
    restored.insert(r.coin.outpoint);
  }
  std::vector<OutPoint> burned_now;
  for (const BurnEntry& burn : delta.finality->burns) {
    // These coins are already out of the set and noted in the undo record. Without the skip, the
    // lookup below would find nothing and report corruption.
    if (restored.contains(burn.outpoint)) continue;
    auto coin = QMAR_TRY(coin_at(burn.outpoint));
    if (!coin) return Err{ChainError::corrupt(corrupt_text::BURNED_COIN_NOT_IN_COINS)};
    m_coins.set(burn.outpoint, std::nullopt);
    // The full coin is kept, because once it has left the set the undo record is where disconnect
    // gets it from.
    undo.burned.push_back(BurnedCoin{burn.outpoint, *coin, burn.same_block});
    burned_now.push_back(burn.outpoint);
  }
  // Opened after the transactions' changes are finished, so a delegation made in this block to a
  // stake burned in it is dropped too.
  DelegationSession burn_session(*m_chain.store, m_delegation);
  for (const OutPoint& op : burned_now) drop_stake_delegation(burn_session, op);
  undo.burn_changes = QMAR_TRY(finish_session(std::move(burn_session)));

  if (delta.cancelled_parent) m_disconnected.push_back(parent_id);

  const std::uint64_t epoch = params.finality_epoch_blocks;
  // With an epoch length of 32, the state is stored at height 64 but not at 65. A length of 0 must
  // not reach the remainder, and then only height 0 is stored.
  if (epoch == 0 ? height == 0 : height % epoch == 0) {
    m_ops.push_back(put_op(ColumnFamily::meta, ffg_state_key(id), encode_stored_state_record(*delta.finality)));
  }
  // With an epoch length of 32, height 2080 gives old = 32, in epoch 1, and its record is deleted;
  // height 4096 gives 2048, in epoch 64, which is kept. The strict comparison also keeps the
  // subtraction from wrapping.
  if (epoch != 0 && height > KEPT_FINALITY_EPOCHS * epoch) {
    const std::uint64_t old = height - KEPT_FINALITY_EPOCHS * epoch;
    // Above the fork, the active list still names blocks of the branch being left, so an id is
    // taken from it only at or below the fork.
    if (old <= fork_height && (old / epoch) % KEPT_FINALITY_EPOCHS != 0 && old < m_chain.active.size()) {
      m_ops.push_back(delete_op(ColumnFamily::meta, ffg_state_key(m_chain.active[old])));
    }
  }
  // Kept for each connected block, not just at epoch boundaries, so the next block of the branch
  // can find its parent's state.
  m_overlay.finality_records[id] = delta.finality;

  if (delta.next_snapshot) {
    Encoder e;
    encode_stake_snapshot(*delta.next_snapshot, e);
    m_ops.push_back(put_op(ColumnFamily::meta, snapshot_key(id), std::move(e).take()));
    m_overlay.snapshots[id] = delta.next_snapshot;
  }
  if (delta.period) {
    Encoder e;
    encode_stake_root(delta.period->root, e);
    m_ops.push_back(put_op(ColumnFamily::meta, stake_root_key(id), std::move(e).take()));
    m_overlay.stake_roots[id] = delta.period->root;
  }

  const bool cancels = delta.cancelled_parent.has_value();
  // The input holds pointers into delta.period, so it is good only for the length of this call.
  if (delta.period) {
    const ServeSnapshotInput input{delta.period->top, delta.period->rest, &delta.period->root,
                                   &delta.period->registry, &delta.period->finality};
    QMAR_CHECK(serve_ops_for_connected(m_chain, block, id, height, cancels, &input, m_overlay, m_ops));
  } else {
    QMAR_CHECK(serve_ops_for_connected(m_chain, block, id, height, cancels, nullptr, m_overlay, m_ops));
  }

  m_totals.minted = QMAR_TRY(plus(m_totals.minted, effects.minted, corrupt_text::SUPPLY_OVERFLOW));
  // Income is added before payments are taken off, so a payout larger than the old reserve passes
  // as long as the new income covers it.
  m_totals.staking_reserve = QMAR_TRY(plus(m_totals.staking_reserve, effects.reserve_in, corrupt_text::SUPPLY_OVERFLOW));
  m_totals.staking_reserve = QMAR_TRY(minus(m_totals.staking_reserve, effects.reserve_out, corrupt_text::SUPPLY_OVERFLOW));
  // The minted total is tested first, so the subtraction cannot wrap. With a cap of 100 and 90
  // minted, a reserve of 10 passes and 11 is refused.
  if (m_totals.minted > MAX_SUPPLY || m_totals.staking_reserve > MAX_SUPPLY - m_totals.minted) {
    return Err{ChainError::invalid(BlockError(BlockError::Kind::SupplyCapExceeded))};
  }

  undo.spent = effects.spent;
  undo.minted = effects.minted;
  undo.reserve_in = effects.reserve_in;
  undo.reserve_out = effects.reserve_out;
  undo.reward_plan = std::move(plan);
  undo.cancels_parent = cancels;
  // Encoded before the next line moves the record into the overlay, where it can be read while the
  // stored copy is still only queued.
  m_ops.push_back(put_op(ColumnFamily::undo, id_key(id), encode_undo_record(undo)));
  m_overlay.undo_records[id] = std::move(undo);

  m_connected.push_back(id);
  m_new_ids.push_back(id);
  return {};
}

SwitchOutcome failed(ChainError error) {
  SwitchOutcome out;
  out.kind = SwitchOutcome::Kind::Failed;
  out.error = std::move(error);
  return out;
}

SwitchOutcome branch_invalid(std::vector<Hash256> ids, ChainError error) {
  SwitchOutcome out;
  out.kind = SwitchOutcome::Kind::BranchInvalid;
  out.invalid_ids = std::move(ids);
  out.error = std::move(error);
  return out;
}

}  // namespace

// Plans the switch without touching the active list. A target that is already active gives an
// empty branch, so the plan just undoes the blocks above it, or nothing if it is the tip.
SwitchOutcome switch_tip(Chain& chain, const Hash256& new_tip) {
  // The fork walk: up from the new tip to the first block the active chain holds.
  std::vector<Hash256> branch;
  Hash256 id = new_tip;
  std::uint64_t fork_height = 0;
  for (;;) {
    const IndexEntry* entry = chain.entry(id);
    if (entry == nullptr) return failed(ChainError::corrupt(corrupt_text::BLOCK_HAS_NO_DATA));
    // A branch can reach higher than the active chain, so the height is checked before it is used
    // as an index.
    if (entry->height < chain.active.size() && chain.active[entry->height] == id) {
      fork_height = entry->height;
      break;
    }
    branch.push_back(id);
    id = entry->header.parent;
  }
  // Collected from the tip down, but a block can be connected only after its parent.
  std::reverse(branch.begin(), branch.end());

  // Looks for known bad blocks before any work is done. With a branch a, b, c and b flagged, b and
  // c are returned, since c cannot be valid on top of b.
  for (std::size_t i = 0; i < branch.size(); ++i) {
    if (chain.entry(branch[i])->invalid) {
      return branch_invalid(std::vector<Hash256>(branch.begin() + i, branch.end()), ChainError::invalid_parent());
    }
  }

  Switch work(chain);
  // The fork block itself stays. An error here concerns blocks being left, so it never counts
  // against the new branch.
  for (std::uint64_t h = chain.tip_height(); h > fork_height; --h) {
    if (auto r = work.disconnect(chain.active[h], h); !r.ok()) return failed(std::move(r).error());
  }
  for (std::size_t i = 0; i < branch.size(); ++i) {
    // With the fork at height 100, the first branch block gets height 101.
    auto r = work.connect(branch[i], fork_height + 1 + i, fork_height);
    if (r.ok()) continue;
    ChainError error = std::move(r).error();
    // Only a broken block rule condemns the block and those above it; the blocks below it did
    // connect and are not listed. Store and corruption errors are the node's own, and flagging for
    // them would shut out a branch that may be good. Either way, the partial work is dropped on
    // return.
    if (error.is(ChainError::Kind::Invalid)) {
      return branch_invalid(std::vector<Hash256>(branch.begin() + i, branch.end()), std::move(error));
    }
    return failed(std::move(error));
  }
  SwitchOutcome out;
  out.kind = SwitchOutcome::Kind::Planned;
  out.plan = std::move(work).finish(new_tip, fork_height);
  return out;
}

}  // namespace qmar::chain
