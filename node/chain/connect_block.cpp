/*
 * Works out a block's effect on stakes, votes, finality and delegation against its parent, reading
 * the store but leaving its changes in the caller's overlays and the returned delta. connect_block
 * runs in a fixed order: votes, a possible cancellation of the parent, the finality step, duty
 * counters, and at a period's first block the next snapshot and stake root. Each stage reads what
 * the one before it left in the overlays. The lookups find a period's first block by walking
 * parents and prefer data of blocks not yet stored. Read failures inside the delegation session
 * surface only through its first_error, which is therefore checked before a delta is returned.
 */
#include "node/chain/connect_block.h"

#include <utility>

#include "common/arith.h"
#include "consensus/finality_state.h"
#include "consensus/registry.h"
#include "consensus/vote.h"
#include "node/chain/chain_queries.h"
#include "node/chain/store_keys.h"

namespace qmar::chain {
namespace {

Result<Block, ChainError> read_stored_block(const Chain& chain, const Hash256& id) {
  auto block = QMAR_TRY(read_block(chain, id));
  // Callers ask only for blocks on a branch being built upon, so absent data is reported as
  // corruption and not as an ordinary miss.
  if (!block) return Err{ChainError::corrupt(corrupt_text::BLOCK_HAS_NO_DATA)};
  return std::move(*block);
}

// The id of the block at `target` on the walk down from `id` at `height`.
Result<Hash256, ChainError> walk_down(const Chain& chain, Hash256 id, std::uint64_t height, std::uint64_t target) {
  // From height 12 to target 10 this follows two parent links. A target at or above the height
  // returns the starting id unchanged.
  while (height > target) {
    const IndexEntry* entry = chain.entry(id);
    if (!entry) return Err{corrupt_index_gap()};
    id = entry->header.parent;
    --height;
  }
  return id;
}

Result<StakeRoot, ChainError> read_stake_root(const Chain& chain, const Hash256& id) {
  auto stored = chain.store->store_get(ColumnFamily::meta, stake_root_key(id));
  if (!stored.ok()) return Err{ChainError(stored.error())};
  if (!stored->has_value()) return Err{ChainError::corrupt(corrupt_text::PERIOD_NO_STAKE_ROOT)};
  auto root = decode_exact(**stored, decode_stake_root);
  if (!root.ok()) return Err{corrupt_from_decode_error(root.error())};
  return std::move(root).value();
}

// Sets each key of the set to its earlier (backward) or later (forward) record in the
// session, so the session's own change set records the move.
void apply_changes_to_session(DelegationSession& session, const DelegationChangeSet& set, ChangeDirection direction) {
  const bool forward = direction == ChangeDirection::forward;
  // An absent side is passed on as an empty optional and removes the record, so running a creation
  // backward deletes what it created.
  for (const HelperNodeChange& c : set.node_changes) session.set_helper_node(c.key, forward ? c.after : c.before);
  for (const DelegationEntryChange& c : set.entry_changes)
    session.set_delegation_entry(c.stake, forward ? c.after : c.before);
  for (const TombChange& c : set.tomb_changes) session.set_tomb(c.key, forward ? c.after : c.before);
  if (set.meta_change) session.set_registry_meta(forward ? set.meta_change->after : set.meta_change->before);
}

}  // namespace

Result<SharedSnapshot, ChainError> period_snapshot(Chain& chain, const Hash256& from_id, std::uint64_t from_height,
                                                   std::optional<std::uint64_t> snapshot_height,
                                                   const PendingBlockData* pending) {
  if (!snapshot_height) return std::make_shared<const StakeSnapshot>();
  const Hash256 id = QMAR_TRY(walk_down(chain, from_id, from_height, *snapshot_height));
  // Blocks connected earlier in the same update have their snapshots only in the pending data, so
  // it is searched before the cache and the store.
  if (pending) {
    if (auto it = pending->snapshots.find(id); it != pending->snapshots.end()) return it->second;
  }
  if (auto it = chain.period_snapshots.find(id); it != chain.period_snapshots.end()) return it->second;
  auto stored = chain.store->store_get(ColumnFamily::meta, snapshot_key(id));
  if (!stored.ok()) return Err{ChainError(stored.error())};
  if (!stored->has_value()) return Err{ChainError::corrupt(corrupt_text::PERIOD_NO_SNAPSHOT)};
  auto snapshot = decode_exact(**stored, decode_stake_snapshot);
  if (!snapshot.ok()) return Err{corrupt_from_decode_error(snapshot.error())};
  auto shared = std::make_shared<const StakeSnapshot>(std::move(snapshot).value());
  // At the limit the whole cache is dropped. Callers that still hold a snapshot keep it alive
  // through their shared pointer.
  if (chain.period_snapshots.size() >= PERIOD_SNAPSHOT_CACHE_LIMIT) chain.period_snapshots.clear();
  chain.period_snapshots.emplace(id, shared);
  return SharedSnapshot(shared);
}

Result<SharedSnapshot, ChainError> snapshot_for_block(Chain& chain, const Hash256& id) {
  const IndexEntry* entry = chain.entry(id);
  if (!entry) return Err{ChainError::corrupt(corrupt_text::UNKNOWN_BLOCK)};
  const std::uint64_t height = entry->height;
  return period_snapshot(chain, id, height, voting_snapshot_height(height, chain.network()), nullptr);
}

Result<std::optional<StakeRoot>, ChainError> stake_root_of_period(const Chain& chain, std::uint64_t height) {
  if (height > chain.tip_height()) return std::optional<StakeRoot>();
  const std::uint64_t interval = chain.network().stake_snapshot_interval;
  // Rounds down to the period's first block: with an interval of 100, height 250 gives 200. The
  // first period, and a chain without an interval, give 0 and use the empty root.
  const std::uint64_t start = interval == 0 ? 0 : height - height % interval;
  if (start == 0) return std::optional<StakeRoot>(empty_stake_root());
  // The index is in range, because start is at most height and height was checked against the tip.
  return std::optional<StakeRoot>(QMAR_TRY(read_stake_root(chain, chain.active[start])));
}

Result<StakeRoot, ChainError> branch_stake_root(const Chain& chain, const Hash256& from_id, std::uint64_t height,
                                                const PendingBlockData* pending) {
  const std::uint64_t interval = chain.network().stake_snapshot_interval;
  const std::uint64_t start = interval == 0 ? 0 : height - height % interval;
  if (start == 0) return empty_stake_root();
  // The walk starts at from_id, so height must be that block's own height; a wrong one would end
  // on another block. Unlike the lookup in the active list, this also works on a side branch.
  const Hash256 id = QMAR_TRY(walk_down(chain, from_id, height, start));
  if (pending) {
    if (auto it = pending->stake_roots.find(id); it != pending->stake_roots.end()) return it->second;
  }
  return read_stake_root(chain, id);
}

Result<std::set<OutPoint>, ChainError> period_inactive_voters(Chain& chain, std::span<const BlockVote> votes,
                                                              const Hash256& parent_id, std::uint64_t parent_height,
                                                              const StakeSnapshot& next,
                                                              const PendingBlockData* pending) {
  // Nobody is left out when voting is off in the next snapshot, or was off in the one that voted
  // during the ending period.
  if (!next.voting_active) return std::set<OutPoint>{};
  const NetworkParams& params = chain.network();
  const SharedSnapshot voters = QMAR_TRY(period_snapshot(chain, parent_id, parent_height,
                                                         voting_snapshot_height(parent_height, params), pending));
  if (!voters->voting_active) return std::set<OutPoint>{};
  const std::uint64_t interval = params.stake_snapshot_interval;
  // The interval must not be zero here; connect_block calls this only behind that test.
  const std::uint64_t start = parent_height - parent_height % interval;
  VoteCounterMap counters;
  Hash256 id = parent_id;
  std::uint64_t height = parent_height;
  // A block's votes are carried by its child. So the votes on the parent come from the block being
  // connected, and each stored block read below supplies the votes on its own parent.
  std::vector<BlockVote> carried(votes.begin(), votes.end());
  for (;;) {
    const Hash256 seed = QMAR_TRY(voted_block_work_hash(chain, id));
    count_committee_votes(counters, *voters, seed, carried);
    // The test follows the count so that the period's first block is included. With an interval of
    // 100 and a parent at 299, votes on 299 down to 200 are counted, taken from blocks 300 down to
    // 201.
    if (height == start) return select_inactive_voters(counters, next, params);
    Block block = QMAR_TRY(read_stored_block(chain, id));
    id = block.header.parent;
    --height;
    carried = std::move(block.votes);
  }
}

Result<ConnectDelta, ChainError> connect_block(Chain& chain, const Block& block, std::uint64_t height,
                                               CoinOverlay& coins, DelegationSession& delegation,
                                               const PendingBlockData& pending, Amount minted,
                                               Amount staking_reserve) {
  const NetworkParams& params = chain.network();
  const Hash256& parent_id = block.header.parent;
  const IndexEntry* parent = chain.entry(parent_id);
  if (!parent) return Err{corrupt_index_gap()};
  const std::uint64_t parent_height = parent->height;
  const std::uint64_t parent_time = parent->header.time;
  const Hash256 parent_work_hash = parent->work_hash;

  ConnectDelta delta;
  delta.minted = minted;
  delta.staking_reserve = staking_reserve;

  // The votes on the parent, against the snapshot of its voter period.
  const SharedSnapshot snapshot = QMAR_TRY(period_snapshot(
      chain, parent_id, parent_height, voting_snapshot_height(parent_height, params), &pending));
  delta.vote_snapshot = snapshot;
  // Each vote's signature is checked ahead on the workers under the key its stake signs with
  // in the snapshot; the rule uses a verdict only for that very key.
  struct VoteVerdict {
    // Stays empty when no pool ran or the stake is not in the snapshot. An empty key equals no
    // real key, so the check below then verifies the signature itself.
    std::optional<PublicKey33> key;
    bool valid = false;
  };
  // The slots exist before the workers start and each task writes only its own, so they need no
  // lock.
  std::vector<VoteVerdict> vote_verdicts(block.votes.size());
  if (SignaturePool* pool = snapshot->voting_active ? signature_pool_of(chain) : nullptr) {
    pool->run(block.votes.size(), [&](std::size_t i) {
      const StakeEntry* stake = find_stake_by_outpoint(*snapshot, block.votes[i].stake);
      if (!stake) return;
      vote_verdicts[i] = VoteVerdict{stake->signing_key, verify_block_vote(block.votes[i], stake->signing_key, params.magic)};
    });
  }
  const VoteSignatureCheck signatures = [&](std::size_t i, const PublicKey33& key) {
    if (vote_verdicts[i].key == key) return vote_verdicts[i].valid;
    return verify_block_vote(block.votes[i], key, params.magic);
  };
  auto verdict = check_parent_votes(block.votes, parent_id, parent_work_hash, parent_time, block.header.time,
                                    *snapshot, params, signatures);
  if (!verdict.ok()) return Err{ChainError::invalid(verdict.error())};

  std::set<OutPoint> restored;
  const bool cancels = *verdict == ParentVerdict::cancelled;
  if (cancels) {
    // A block that cancels its parent may hold one transaction at most.
    if (block.transactions.size() > 1)
      return Err{ChainError::invalid(BlockError(BlockError::Kind::CancellingBlockHasTransactions))};
    Block parent_block = QMAR_TRY(read_stored_block(chain, parent_id));
    const UndoRecord undo = QMAR_TRY(read_undo_record(chain, parent_id, pending));
    // The parent's coin changes are taken back in the overlay, and the outpoints it had spent are
    // remembered: a burn in the finality step below may hit one of these revived stakes.
    block_coin_undo(parent_block, undo.spent, coins);
    for (const UndoEntry& e : undo.spent) restored.insert(e.outpoint);
    apply_changes_to_session(delegation, undo.transaction_changes, ChangeDirection::backward);
    const Amount issued = undo.minted;
    const auto reserve = checked_add(delta.staking_reserve, issued);
    if (!reserve) return Err{ChainError::corrupt(corrupt_text::STAKING_RESERVE_OVERFLOW)};
    // The parent's issue moves from the supply to the reserve: with 1000 minted, 50 in reserve and
    // 10 issued, the result is 990 and 60. Both checks come before either field changes.
    if (delta.minted < issued) return Err{ChainError::corrupt(corrupt_text::SUPPLY_UNDERFLOW)};
    delta.staking_reserve = *reserve;
    delta.minted -= issued;
    delta.cancelled_parent = CancelledParent{std::move(parent_block), issued};
  }

  const SharedFinalityRecord parent_record = QMAR_TRY(finality_state_at(chain, parent_id, pending));
  if (!parent_record->state.burned_keys.empty()) {
    for (const BlockVote& vote : block.votes) {
      const StakeEntry* stake = find_stake_by_outpoint(*snapshot, vote.stake);
      // The match is on the finality key and not on the outpoint, so a different stake under a
      // burned key is refused as well.
      if (stake && parent_record->state.burned_keys.contains(stake->finality_key))
        return Err{ChainError::invalid(BlockError::bad_finality_data("a vote by a burned stake"))};
    }
  }

  AppliedBlock applied =
      QMAR_TRY(apply_block_to_finality_state(chain, *parent_record, block, height, cancels, true, true));
  delta.missed_duty_voters = std::move(applied.missed_duty_voters);

  for (const BurnEntry& burn : applied.record.burns) {
    // Only burns of stakes revived by the cancellation are handled in this loop; the other burns
    // stay in the finality record.
    if (!restored.contains(burn.outpoint)) continue;
    std::optional<std::optional<Coin>> change = coins.find(burn.outpoint);
    // The outer optional is empty when the overlay does not name the coin, the inner one when the
    // coin is spent. Either contradicts the undo above, which has just put it back.
    if (!change || !*change) return Err{ChainError::corrupt(corrupt_text::RESTORED_STAKE_NOT_IN_COINS)};
    // The coin is saved in the delta before the overlay drops it, so the spend can still be undone
    // later.
    delta.restored_spends.push_back(RestoredSpend{UndoEntry{burn.outpoint, std::move(**change)}, burn.same_block});
    coins.set(burn.outpoint, std::nullopt);
    drop_stake_delegation(delegation, burn.outpoint);
  }
  // The record is moved away here, so the loop over its burns has to come first.
  delta.finality = std::make_shared<const FinalityRecord>(std::move(applied.record));

  if (snapshot->voting_active) count_committee_duty(delegation, *snapshot, parent_work_hash, block.votes);

  const std::uint64_t interval = params.stake_snapshot_interval;
  if (interval != 0 && height % interval == 0) {
    // The stored stakes are read with the overlay on top, so revived stakes and those burned again
    // are already accounted for.
    std::vector<StakeEntry> stakes = QMAR_TRY(current_stake_set(*chain.store, coins));
    if (params.staking_epoch_blocks != 0 && height % params.staking_epoch_blocks == 0) {
      auto stepped = registry_epoch_update(delegation, stakes, height, delta.minted, params);
      if (!stepped.ok()) {
        // A failed store read inside the session can make the update fail as well. Asking for the
        // session's error first keeps a store failure from being reported as corruption.
        if (const auto& failure = delegation.first_error()) return Err{ChainError::store(*failure)};
        return Err{ChainError::corrupt("delegation state at an epoch boundary: " + stepped.error().text())};
      }
    }
    // This comes after the epoch update because the view reads the session that the update may
    // just have changed.
    for (StakeEntry& stake : stakes) stake = delegated_stake_view(delegation, std::move(stake));
    const std::uint64_t next_start = height + interval;
    // Eligibility is judged at the start of the next period: with an interval of 100, block 200
    // tests the stakes for height 300.
    StakeSnapshot eligible = eligible_stakes_at(stakes, next_start, params);
    // Voters are frozen only when this block is the snapshot height of the next period. Otherwise
    // next_snapshot stays null and the eligible stakes alone form the top list.
    if (voting_snapshot_height(next_start, params) == height) {
      const std::set<OutPoint> idle =
          QMAR_TRY(period_inactive_voters(chain, block.votes, parent_id, parent_height, eligible, &pending));
      delta.next_snapshot = std::make_shared<const StakeSnapshot>(retain_stakes(eligible, &idle));
    }
    PeriodRecord period;
    period.top = delta.next_snapshot ? delta.next_snapshot->entries : eligible.entries;
    std::set<OutPoint> top;
    for (const StakeEntry& s : period.top) top.insert(s.outpoint);
    // Stakes outside the top list go to the rest, including those dropped as idle, so the root
    // still covers them.
    for (const StakeEntry& s : stakes)
      if (!top.contains(s.outpoint)) period.rest.push_back(s);
    period.registry = take_registry_snapshot(delegation);
    if (!applied.snapshot) return Err{ChainError::corrupt(corrupt_text::NO_FINALITY_SNAPSHOT)};
    const RegistryRootAndCount registry = registry_root(registry_commitments(period.registry));
    const RegistryRoots roots{registry.root, finality_state_root(*applied.snapshot), delta.minted,
                              registry.registry_count};
    auto root = compute_stake_root(period.top, period.rest, eligible.voting_active, roots);
    if (!root) return Err{ChainError::corrupt(corrupt_text::STAKE_AMOUNTS_OVERFLOW)};
    period.root = *root;
    // The finality state moves into the record only now, since the root above was computed from
    // it.
    period.finality = std::move(*applied.snapshot);
    delta.period = std::move(period);
  }

  // A failed read looks like an absent record to the steps above, so a delta built after one must
  // not be returned.
  if (const auto& failure = delegation.first_error()) return Err{ChainError::store(*failure)};
  return delta;
}

Result<ChainTotals, ChainError> totals_after_block(const ConnectDelta& delta, const BlockCoinEffects& effects) {
  const ChainError over_cap = ChainError::invalid(BlockError(BlockError::Kind::SupplyCapExceeded));
  const auto minted = checked_add(delta.minted, effects.minted);
  const auto topped = checked_add(delta.staking_reserve, effects.reserve_in);
  if (!minted || !topped) return Err{over_cap};
  // What comes in is added before what goes out is tested: a reserve of 5 with 10 in and 12 out
  // leaves 3.
  if (*topped < effects.reserve_out) return Err{ChainError::corrupt(corrupt_text::SUPPLY_UNDERFLOW)};
  const Amount reserve = *topped - effects.reserve_out;
  // The first comparison keeps the subtraction in the second from wrapping, and the sum itself is
  // never formed. With a cap of 100 and 90 minted, a reserve of 10 passes and 11 fails.
  if (*minted > MAX_SUPPLY || reserve > MAX_SUPPLY - *minted) return Err{over_cap};
  return ChainTotals{*minted, reserve};
}

Result<Hash256, ChainError> stake_root_for_template(Chain& chain, const Block& block, std::uint64_t height) {
  const std::uint64_t interval = chain.network().stake_snapshot_interval;
  if (interval == 0 || height % interval != 0) {
    // Inside a period the header carries the root already in force at the parent.
    const StakeRoot root = QMAR_TRY(branch_stake_root(chain, block.header.parent, height - 1, nullptr));
    return stake_root_digest(root);
  }
  // A period's first block needs a root not computed yet, so the block is connected on empty
  // overlays that are then thrown away. The chain's own totals go in, so the result fits a block
  // built on the active tip.
  CoinOverlay coins;
  DelegationChanges changes;
  DelegationSession session(*chain.store, changes);
  const ConnectDelta delta = QMAR_TRY(connect_block(chain, block, height, coins, session, PendingBlockData{},
                                                    chain.totals.minted, chain.totals.staking_reserve));
  if (!delta.period) return Err{ChainError::corrupt(corrupt_text::PERIOD_FIRST_BLOCK_NO_ROOT)};
  return stake_root_digest(delta.period->root);
}

}  // namespace qmar::chain
