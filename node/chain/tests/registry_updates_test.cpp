/*
 * Exercises the epoch update of the helper-node registry, the per-block duty, stake and totals
 * functions, the registry commitments and the checks of records against the tip. The cases share
 * one pattern: state is seeded into a DelegationChanges over a MemoryStore, the code under test
 * runs in a DelegationSession over that pair, and the outcome is read back through a session or
 * from the returned change set. A session has to be finished to yield its change set, and a later
 * session over the same pair sees what the earlier ones left in the changes. Rules with numeric
 * limits are tested as tables, with a fresh fixture for each row so that no state leaks between
 * rows.
 */
#include "node/chain/registry_updates.h"

#include <gtest/gtest.h>

#include "consensus/registry.h"
#include "consensus/tests/test_keys.h"
#include "node/chain/memory_store.h"
#include "node/chain/tests/delegation_fixture.h"

namespace qmar::chain {
namespace {

using namespace qmar::chain::test;
using Kind = DelegationError::Kind;

constexpr std::uint64_t FLOOR = 10'000'000'000;  // the minimum self-stake's floor
constexpr std::uint64_t BOUNDARY = 200;          // a regtest staking-epoch boundary (epoch 10)

// A registry in a store, and one epoch update at a time over one tip update's changes.
struct Registry {
  const NetworkParams& params = regtest_params();
  MemoryStore store;
  // Carries state from one helper call to the next: each helper opens its own session over the
  // store and these changes, and nothing here commits them to the store.
  DelegationChanges changes;
  std::vector<StakeEntry> stakes;

  // The ASSERT in this helper returns from the helper alone, not from the calling test, and it
  // compiles here because the return type is void.
  void node(const PublicKey33& key, const HelperNodeRecord& r) {
    DelegationSession s(store, changes);
    s.set_helper_node(key, r);
    ASSERT_TRUE(finish_delegation_session(std::move(s)).ok());
  }
  void entry(const OutPoint& stake, const DelegationEntry& e) {
    DelegationSession s(store, changes);
    s.set_delegation_entry(stake, e);
    ASSERT_TRUE(finish_delegation_session(std::move(s)).ok());
  }
  // An old enough stake owned by `owner`.
  OutPoint stake(const PublicKey33& owner, Amount amount, std::uint64_t created = 0) {
    StakeEntry e;
    // Outpoints are numbered from 0x80 upwards, so the first stake is stake_at(0x80, 0) and keeps
    // clear of the low numbers the tests use for entries. The 8-bit cast wraps to 0 at the 129th
    // stake, which would end that separation.
    e.outpoint = stake_at(static_cast<std::uint8_t>(0x80 + stakes.size()), 0);
    e.amount = amount;
    e.voting_key = owner;
    e.signing_key = owner;
    e.created_height = created;
    stakes.push_back(e);
    return e.outpoint;
  }
  // Runs one epoch update over all stakes added so far and returns the before and after values it
  // caused. EXPECT is used because ASSERT can't return from a function with a result; on failure
  // the test is marked failed and the caller gets an empty set.
  DelegationChangeSet update(std::uint64_t height = BOUNDARY, std::uint64_t minted = 0) {
    DelegationSession s(store, changes);
    auto r = registry_epoch_update(s, stakes, height, minted, params);
    EXPECT_TRUE(r.ok());
    auto set = finish_delegation_session(std::move(s));
    EXPECT_TRUE(set.ok());
    return set.ok() ? std::move(set).value() : DelegationChangeSet{};
  }
  // Reads through a new session that is dropped without being finished, as no change set is wanted
  // from a mere read.
  std::optional<HelperNodeRecord> get(const PublicKey33& key) {
    DelegationSession s(store, changes);
    return s.get_helper_node(key);
  }
  std::optional<DelegationEntry> get(const OutPoint& stake) {
    DelegationSession s(store, changes);
    return s.get_delegation_entry(stake);
  }
  std::optional<std::uint32_t> tomb(const PublicKey33& key) {
    DelegationSession s(store, changes);
    return s.get_tomb(key);
  }
  RegistryMeta meta() {
    DelegationSession s(store, changes);
    return s.get_registry_meta();
  }
};

// An active node whose owner key holds enough self-stake to stay qualified.
HelperNodeRecord qualified_node(std::uint32_t seq = 3) {
  // The record alone does not keep the node qualified: a test must also add a stake of at least
  // FLOOR under the same key. With nothing minted the required minimum is FLOOR too, so that one
  // stake satisfies both the general minimum and the node's own bonded one.
  HelperNodeRecord r = node_record(seq);
  r.active = true;
  r.bonded_minimum = FLOOR;
  return r;
}

TEST(RegistryEpoch, DutyTable) {
  struct Case {
    std::uint32_t seats, carried;
    bool degraded_before;
    std::uint8_t epochs_before;
    bool degraded_after;
    // This is the count the duty rule reaches before a release resets it. The row with 255
    // therefore lists 255 here, while the record read back is expected to hold 0.
    std::uint8_t epochs_after;
  };
  const std::vector<Case> cases = {
      {4, 0, false, 0, true, 1},     // four seats, no vote: degraded
      {3, 0, false, 0, false, 0},    // three seats: nothing changes
      {3, 0, true, 1, true, 1},      // ... also for a node already degraded
      {9, 1, true, 2, false, 0},     // one carried vote clears both
      {4, 0, true, 255, true, 255},  // the count saturates
      {0, 0, true, 1, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seats << " seats, " << c.carried << " carried");
    Registry reg;
    const PublicKey33 key = qmar::test::pubkey(9);
    HelperNodeRecord r = qualified_node();
    r.seats = c.seats;
    r.carried = c.carried;
    r.degraded = c.degraded_before;
    r.degraded_epochs = c.epochs_before;
    reg.node(key, r);
    // Enough self-stake for the node to pass qualification, so the row's outcome depends on its
    // duty numbers and the record isn't affected by a shortage of stake.
    reg.stake(key, FLOOR);
    reg.update();
    auto after = reg.get(key);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->degraded, c.degraded_after);
    // A third degraded epoch in a row resets the count when it releases the delegations.
    EXPECT_EQ(after->degraded_epochs, c.epochs_after >= 3 ? 0 : c.epochs_after);
    // Seats and carried votes are tallied per epoch, so the update has to clear them even in rows
    // where the degraded state stays as it was; otherwise the next epoch would be judged on old
    // duty.
    EXPECT_EQ(after->seats, 0u);
    EXPECT_EQ(after->carried, 0u);
  }
}

TEST(RegistryEpoch, ThirdDegradedEpochReleasesDelegationsAndCancelsPendingMoves) {
  Registry reg;
  const PublicKey33 key = qmar::test::pubkey(9), other = qmar::test::pubkey(8);
  HelperNodeRecord r = qualified_node();
  r.seats = 5;
  r.degraded = true;
  // Two degraded epochs are already counted. Five seats without a carried vote add the third in
  // this update, which triggers the release.
  r.degraded_epochs = 2;
  reg.node(key, r);
  reg.node(other, qualified_node());
  reg.stake(key, FLOOR);
  reg.stake(other, FLOOR);
  const OutPoint delegated = stake_at(1, 0), moving = stake_at(2, 0), elsewhere = stake_at(3, 0);
  reg.entry(delegated, entry_to(1, key));
  // This stake is delegated to `other` and has asked to move to the node that is about to release
  // its delegations.
  DelegationEntry m = entry_to(2, other);
  m.pending = PendingKind::Delegate;
  m.pending_key = key;
  reg.entry(moving, m);
  reg.entry(elsewhere, entry_to(1, other));
  reg.update();

  auto node = reg.get(key);
  ASSERT_TRUE(node.has_value());  // still registered
  EXPECT_EQ(node->degraded_epochs, 0);
  EXPECT_TRUE(node->degraded);
  // The released entry keeps its sequence number 1 and loses just its node, so the owner's next
  // record continues the numbering.
  EXPECT_EQ(reg.get(delegated), entry_to(1, std::nullopt));
  // The result depends on order: the release must cancel the move before pending delegations are
  // applied. Were the move applied first, the release would then strip it and the entry would end
  // with no node instead of staying with `other`.
  EXPECT_EQ(reg.get(moving), entry_to(2, other));  // the move was cancelled, not applied
  EXPECT_EQ(reg.get(elsewhere), entry_to(1, other));
}

TEST(RegistryEpoch, RetiringNodeLeavesATombForOneEpoch) {
  Registry reg;
  const PublicKey33 key = qmar::test::pubkey(9), other = qmar::test::pubkey(8);
  // The sequence number 7 is what the tomb must preserve once the record is gone. No stake is
  // added for this key, since retirement removes the node whatever its stake.
  HelperNodeRecord r = qualified_node(7);
  r.retiring = true;
  reg.node(key, r);
  reg.node(other, qualified_node());
  reg.stake(other, FLOOR);
  const OutPoint delegated = stake_at(1, 0), moving = stake_at(2, 0);
  reg.entry(delegated, entry_to(1, key));
  DelegationEntry m = entry_to(1, other);
  m.pending = PendingKind::Delegate;
  m.pending_key = key;
  reg.entry(moving, m);
  auto set = reg.update();

  EXPECT_FALSE(reg.get(key).has_value());
  EXPECT_EQ(reg.tomb(key), std::optional<std::uint32_t>(7));
  EXPECT_EQ(reg.get(delegated), entry_to(1, std::nullopt));
  // The retiring node is gone by the time the move is due, so the pending fields are cleared and
  // the stake stays with `other`. This differs from a node removed for lack of stake, where the
  // move still takes effect first.
  EXPECT_EQ(reg.get(moving), entry_to(1, other));  // consumed without effect
  // The second number counts active nodes after the update: `other` remains, the retired node is
  // no longer included.
  EXPECT_EQ(reg.meta(), (RegistryMeta{FLOOR, 1}));
  ASSERT_EQ(set.tomb_changes.size(), 1u);
  // A missing before value marks the tomb as newly written, which lets the change be undone by
  // deleting it.
  EXPECT_EQ(set.tomb_changes[0], (TombChange{key, std::nullopt, 7}));

  // The next boundary is one 20-block epoch later, at height 220. The tomb written at 200 is
  // dropped there, and with it the memory of the old sequence number.
  reg.update(BOUNDARY + 20);
  EXPECT_FALSE(reg.tomb(key).has_value());
}

TEST(RegistryEpoch, MoveToANodeRemovedInTheSameUpdateIsAppliedThenReleased) {
  Registry reg;
  const PublicKey33 failing = qmar::test::pubkey(9), other = qmar::test::pubkey(8);
  HelperNodeRecord f = node_record(4);
  // No stake is added under this key, so the update raises the count from 2 to 3 and the node is
  // removed.
  f.inactive_epochs = 2;  // a third short epoch removes it
  reg.node(failing, f);
  reg.node(other, qualified_node());
  reg.stake(other, FLOOR);
  const OutPoint moving = stake_at(2, 0);
  DelegationEntry m = entry_to(3, other);
  m.pending = PendingKind::Delegate;
  m.pending_key = failing;
  reg.entry(moving, m);
  auto set = reg.update();

  EXPECT_FALSE(reg.get(failing).has_value());
  EXPECT_EQ(reg.tomb(failing), std::optional<std::uint32_t>(4));
  // Pending moves are applied before qualification is judged. The stake first leaves `other` for
  // the failing node, then is released when that node is removed, so it ends with no node and does
  // not fall back to `other`.
  EXPECT_EQ(reg.get(moving), entry_to(3, std::nullopt));
  // The change set holds the entry once, from its value before the update to the end value.
  ASSERT_EQ(set.entry_changes.size(), 1u);
  EXPECT_EQ(set.entry_changes[0].before, m);
  EXPECT_EQ(set.entry_changes[0].after, entry_to(3, std::nullopt));
}

TEST(RegistryEpoch, MinimumSelfStakeFollowsTheSupplyTable) {
  struct Case {
    std::uint64_t minted, minimum;
  };
  // The minimum is the minted total divided by 2000, held between FLOOR and 1'000'000'000'000. For
  // example 20'000'000'002'000 / 2000 gives 10'000'000'001, one above the floor, while
  // 19'999'999'999'999 / 2000 rounds down to 9'999'999'999 and is raised to it. The last two rows
  // would exceed the upper limit and are cut to it.
  const std::vector<Case> cases = {
      {0, FLOOR},
      {19'999'999'999'999, FLOOR},
      {20'000'000'000'000, FLOOR},
      {20'000'000'002'000, FLOOR + 1},
      {2'000'000'000'000'000, 1'000'000'000'000},
      {2'000'000'000'002'000, 1'000'000'000'000},
      {UINT64_MAX, 1'000'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minted);
    Registry reg;  // an empty registry still writes its counters
    auto set = reg.update(BOUNDARY, c.minted);
    EXPECT_EQ(reg.meta(), (RegistryMeta{c.minimum, 0}));
    // The counters are present in the changes even if their values are the same as before.
    EXPECT_EQ(reg.changes.meta, (RegistryMeta{c.minimum, 0}));
    // The change set leaves out a value that ends where it began. An unwritten registry reads as
    // FLOOR with no active nodes, so the rows that stay at FLOOR report no meta change.
    EXPECT_EQ(set.meta_change.has_value(), c.minimum != FLOOR);
  }
}

TEST(RegistryEpoch, DelegatedAndYoungStakesAreNoSelfStake) {
  struct Case {
    const char* name;
    bool delegated;
    std::uint64_t created;
    bool active_after;
  };
  // The age limit is inclusive at 20 blocks: at height 200 a stake created at 180 counts and one
  // created at 181 does not. The third row is old enough at height 0, so delegation is the one
  // thing that excludes it.
  const std::vector<Case> cases = {
      {"old undelegated stake", false, BOUNDARY - 20, true},
      {"stake younger than the stake age", false, BOUNDARY - 19, false},
      {"delegated stake", true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    const PublicKey33 key = qmar::test::pubkey(9), other = qmar::test::pubkey(8);
    reg.node(key, node_record(1));
    const OutPoint s = reg.stake(key, FLOOR, c.created);
    if (c.delegated) {
      reg.node(other, node_record(1));
      // The stake still belongs to `key` as its voting key, yet counts for the node it is
      // delegated to and not as self-stake of its owner.
      reg.entry(s, entry_to(1, other));
    }
    reg.update();
    auto node = reg.get(key);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->active, c.active_after);
  }
}

TEST(RegistryEpoch, QualificationTable) {
  // Grace limits are stored as epoch numbers, not heights: 200 / 20 is epoch 10.
  constexpr std::uint64_t EPOCH = BOUNDARY / 20;
  struct Case {
    const char* name;
    bool active;
    std::uint64_t bonded;
    std::uint64_t self;
    std::optional<std::uint64_t> grace_before;
    std::uint8_t inactive_before;
    // after; removed means buried in a tomb
    bool removed;
    bool active_after;
    std::optional<std::uint64_t> grace_after;
    std::uint8_t inactive_after;
    std::uint64_t bonded_after;
  };
  // The update below is given M * 2000 as minted, which the division by 2000 turns back into
  // exactly M. A self-stake of FLOOR is then half of what is required.
  const std::uint64_t M = FLOOR * 2;  // the minimum at the minted total below
  // An active node short of M but still at its own bonded minimum gets grace until epoch 12. The
  // limit is inclusive: grace until 10 keeps it active in epoch 10, grace until 9 does not.
  // Falling below the bonded minimum gives no grace at all. Only meeting M rewrites the bonded
  // minimum; short rows keep theirs.
  const std::vector<Case> cases = {
      {"qualifies", false, 0, M, std::nullopt, 1, false, true, std::nullopt, 0, M},
      {"active at the minimum", true, FLOOR, M, EPOCH, 0, false, true, std::nullopt, 0, M},
      {"short, keeps its own minimum: grace starts", true, FLOOR, FLOOR, std::nullopt, 0, false, true, EPOCH + 2,
       0, FLOOR},
      {"short within grace", true, FLOOR, FLOOR, EPOCH, 0, false, true, EPOCH, 0, FLOOR},
      {"short after grace", true, FLOOR, FLOOR, EPOCH - 1, 0, false, false, std::nullopt, 1, FLOOR},
      {"below its own minimum", true, M, FLOOR, std::nullopt, 0, false, false, std::nullopt, 1, M},
      {"second short epoch", false, 0, 0, std::nullopt, 1, false, false, std::nullopt, 2, 0},
      {"third short epoch", false, 0, 0, std::nullopt, 2, true, false, std::nullopt, 3, 0},
      {"inactive count saturates before removal", false, 0, 0, std::nullopt, 255, true, false, std::nullopt, 255, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    const PublicKey33 key = qmar::test::pubkey(9);
    HelperNodeRecord r = node_record(6);
    r.active = c.active;
    r.bonded_minimum = c.bonded;
    r.grace_until = c.grace_before;
    r.inactive_epochs = c.inactive_before;
    reg.node(key, r);
    // A self amount of zero is modelled by adding no stake, which is the case the update meets
    // when a key has nothing staked.
    if (c.self) reg.stake(key, c.self);
    reg.update(BOUNDARY, M * 2000);
    auto node = reg.get(key);
    // A node within grace still counts as active in the meta record, though it is short of the
    // minimum.
    const bool counted = !c.removed && c.active_after;
    EXPECT_EQ(reg.meta(), (RegistryMeta{M, counted ? 1u : 0u}));
    if (c.removed) {
      EXPECT_FALSE(node.has_value());
      // The tomb takes over sequence number 6 from the removed record. The 255 row also ends here:
      // a count that wrapped to 0 would have kept the node registered.
      EXPECT_EQ(reg.tomb(key), std::optional<std::uint32_t>(6));
      continue;
    }
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->active, c.active_after);
    EXPECT_EQ(node->grace_until, c.grace_after);
    EXPECT_EQ(node->inactive_epochs, c.inactive_after);
    EXPECT_EQ(node->bonded_minimum, c.bonded_after);
  }
}

TEST(RegistryEpoch, ScheduledChangesAndPendingDelegationsComeIntoForce) {
  Registry reg;
  const PublicKey33 key = qmar::test::pubkey(9), gone = qmar::test::pubkey(7);
  HelperNodeRecord r = qualified_node();
  r.is_new = true;
  r.pending_update = PendingNodeUpdate{qmar::test::filled_hash(0x77), 5, {'n', 'e', 'w'}};
  // A commission change is due once its height is reached, so one set for exactly 200 applies in
  // the update at 200. The node below has 201 and must keep waiting.
  r.pending_commission = PendingCommission{300, BOUNDARY};
  reg.node(key, r);
  reg.stake(key, FLOOR);
  const PublicKey33 later = qmar::test::pubkey(6);
  HelperNodeRecord l = qualified_node();
  l.pending_commission = PendingCommission{400, BOUNDARY + 1};  // not yet
  reg.node(later, l);
  reg.stake(later, FLOOR);

  // The three entries cover the ways a pending request can end: moved to an existing node, dropped
  // because the target has no record, and withdrawn.
  DelegationEntry to_key = entry_to(1, std::nullopt);
  to_key.pending = PendingKind::Delegate;
  to_key.pending_key = key;
  DelegationEntry to_gone = entry_to(1, later);
  to_gone.pending = PendingKind::Delegate;
  to_gone.pending_key = gone;  // no record under it: the current node stays
  DelegationEntry withdraw = entry_to(2, key);
  withdraw.pending = PendingKind::Withdraw;
  reg.entry(stake_at(1, 0), to_key);
  reg.entry(stake_at(2, 0), to_gone);
  reg.entry(stake_at(3, 0), withdraw);
  reg.update();

  auto node = reg.get(key);
  ASSERT_TRUE(node.has_value());
  EXPECT_FALSE(node->is_new);
  EXPECT_FALSE(node->pending_update.has_value());
  EXPECT_EQ(node->reward_address, qmar::test::filled_hash(0x77));
  EXPECT_EQ(node->services, 5u);
  EXPECT_EQ(node->address, (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(node->commission_bp, 300);
  EXPECT_FALSE(node->pending_commission.has_value());
  // The old commission is still in force and the scheduled one is still stored, so a later
  // boundary can pick it up.
  EXPECT_EQ(reg.get(later)->commission_bp, 100);
  EXPECT_TRUE(reg.get(later)->pending_commission.has_value());
  EXPECT_EQ(reg.get(stake_at(1, 0)), entry_to(1, key));
  EXPECT_EQ(reg.get(stake_at(2, 0)), entry_to(1, later));
  // A withdrawal clears the node and the pending mark together but keeps sequence number 2.
  EXPECT_EQ(reg.get(stake_at(3, 0)), entry_to(2, std::nullopt));
}

TEST(RegistryEpoch, SelfStakeOverflowFails) {
  Registry reg;
  const PublicKey33 key = qmar::test::pubkey(9);
  reg.node(key, node_record(1));
  reg.stake(key, UINT64_MAX);
  // The second stake brings the sum for this key one past the 64-bit range. The update has to
  // report that, as a wrapped sum would be 0 and make a large holder look unqualified.
  reg.stake(key, 1);
  // The session is opened by hand because Registry::update expects success and would fail the test
  // on the error wanted here.
  DelegationSession s(reg.store, reg.changes);
  auto r = registry_epoch_update(s, reg.stakes, BOUNDARY, 0, reg.params);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), DelegationError(Kind::Overflow));
  EXPECT_EQ(r.error().text(), "delegation state overflowed");
}

TEST(RegistryBlock, CommitteeDutyCountsSeatsAndCarriedVotes) {
  Registry reg;
  const PublicKey33 key = qmar::test::pubkey(9);
  reg.node(key, node_record(1));
  StakeSnapshot snapshot;
  for (std::uint8_t i = 0; i < 3; ++i) {
    StakeEntry e;
    e.outpoint = stake_at(static_cast<std::uint8_t>(0x40 + i), 0);
    e.amount = COIN;
    e.voting_key = qmar::test::pubkey(static_cast<std::uint8_t>(20 + i));
    // Duty is credited to the signing key, so the stakes numbered 0x40 and 0x41 both count for the
    // node, while the third votes under its own key.
    e.signing_key = i < 2 ? key : e.voting_key;  // two stakes vote through the node
    snapshot.entries.push_back(e);
    snapshot.total += e.amount;
  }
  const Hash256 seed = qmar::test::filled_hash(0x33);
  // The same draw is made here to learn how many of the five seats fall to the node; the number
  // follows from the seed and the snapshot, so it is computed rather than written down.
  const auto drawn = draw_vote_committee(snapshot, seed, 5);
  std::uint32_t seats = 0;
  for (const auto& d : drawn) seats += d.signing_key == key;
  BlockVote vote;
  vote.stake = stake_at(0x40, 0);

  DelegationSession s(reg.store, reg.changes);
  // Two blocks with the same seed draw the same committee, so seats are counted twice. The vote is
  // in the first block alone, and the second, with none, must leave the carried count at 1.
  count_committee_duty(s, snapshot, seed, std::span<const BlockVote>(&vote, 1));
  count_committee_duty(s, snapshot, seed, {});
  auto node = s.get_helper_node(key);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->seats, 2 * seats);
  EXPECT_EQ(node->carried, 1u);
  EXPECT_TRUE(finish_delegation_session(std::move(s)).ok());
}

TEST(RegistryBlock, SpentStakeDropsItsEntryAndViewResolvesTheSigner) {
  Registry reg;
  const PublicKey33 key = qmar::test::pubkey(9);
  HelperNodeRecord r = qualified_node();
  r.degraded = true;
  reg.node(key, r);
  reg.entry(stake_at(1, 0), entry_to(1, key));
  StakeEntry stake;
  stake.outpoint = stake_at(1, 0);
  stake.voting_key = qmar::test::pubkey(1);

  DelegationSession s(reg.store, reg.changes);
  StakeEntry view = delegated_stake_view(s, stake);
  // With an entry in place the node signs for the stake, although the stake passed in names just
  // its voting key.
  EXPECT_EQ(view.signing_key, key);
  EXPECT_EQ(view.commission_bp, 0);  // degraded: no commission
  EXPECT_EQ(view.commission_lock, r.reward_address);
  drop_stake_delegation(s, stake_at(1, 0));
  drop_stake_delegation(s, stake_at(5, 0));  // no entry: nothing written
  EXPECT_FALSE(reg.changes.entries.contains(stake_at(5, 0)));
  // With the entry dropped, the same stake resolves to its own voting key again, within the same
  // unfinished session.
  view = delegated_stake_view(s, stake);
  EXPECT_EQ(view.signing_key, stake.voting_key);
  auto set = finish_delegation_session(std::move(s));
  ASSERT_TRUE(set.ok());
  ASSERT_EQ(set->entry_changes.size(), 1u);
  // A missing after value records the deletion. Dropping the stake without an entry has added
  // nothing to the set.
  EXPECT_FALSE(set->entry_changes[0].after.has_value());
}

TEST(RegistryBlock, TotalsCountEveryStakeUnderItsEntry) {
  Registry reg;
  const PublicKey33 key = qmar::test::pubkey(9);
  // This matches the outpoint the fixture gives its first stake, so the entry is tied to the 5
  // COIN stake. The second stake gets 0x81 and has no entry.
  reg.entry(stake_at(0x80, 0), entry_to(1, key));
  reg.stake(qmar::test::pubkey(1), 5 * COIN);  // delegated to key
  reg.stake(qmar::test::pubkey(1), 2 * COIN);  // its own
  DelegationSession s(reg.store, reg.changes);
  DelegationAmounts totals = build_helper_node_totals(s, reg.stakes);
  // One owner holds both stakes, but the delegated 5 COIN are left out of the self-stake.
  EXPECT_EQ(self_stake_of(totals, qmar::test::pubkey(1)), 2 * COIN);
  EXPECT_EQ(delegated_total_of(totals, key), 5 * COIN);
  // The session is passed because the stake's entry tells which total to lower. The entry must
  // therefore still be there when the stake is removed from the totals.
  remove_stake_from_totals(totals, s, reg.stakes[0]);
  EXPECT_EQ(delegated_total_of(totals, key), 0u);
  EXPECT_TRUE(finish_delegation_session(std::move(s)).ok());
}

TEST(RegistryCommitments, MatchTheRegistryRootsOfAnEmptyAndAFilledRegistry) {
  Registry reg;
  DelegationSession empty(reg.store, reg.changes);
  const RegistryOpening none = registry_commitments(take_registry_snapshot(empty));
  EXPECT_EQ(registry_root(none).root, initial_registry_roots().registry);
  EXPECT_EQ(registry_root(none).registry_count, 0u);
  ASSERT_TRUE(finish_delegation_session(std::move(empty)).ok());

  // 1025 entries close one chunk and open another.
  for (std::uint32_t i = 0; i < 1025; ++i) reg.changes.entries[stake_at(1, i)] = entry_to(i, std::nullopt);
  reg.node(qmar::test::pubkey(9), node_record(2));
  reg.changes.tombs[qmar::test::pubkey(8)] = 3;
  DelegationSession s(reg.store, reg.changes);
  const RegistrySnapshot snap = take_registry_snapshot(s);
  const RegistryOpening opening = registry_commitments(snap);
  EXPECT_EQ(opening.nodes.item_count, 1u);
  // The pending list has one item for every delegation entry in the registry, here 1025. A chunk
  // holds 1024, which leaves one item for the second chunk.
  EXPECT_EQ(opening.pending.item_count, 1025u);
  EXPECT_EQ(opening.pending.chunk_roots.size(), 2u);
  EXPECT_EQ(opening.tombs.item_count, 1u);
  // The same content is pushed by hand into the builders, with outpoints in ascending index order.
  // Comparing whole lists shows that the snapshot path gives the same chunk roots as the direct
  // one.
  RegistryListBuilders b;
  b.push_node(qmar::test::pubkey(9), node_record(2));
  for (std::uint32_t i = 0; i < 1025; ++i) b.push_pending(stake_at(1, i), entry_to(i, std::nullopt));
  b.push_tomb(qmar::test::pubkey(8), 3);
  const RegistryLists lists = finish_registry_lists(std::move(b));
  EXPECT_EQ(opening.nodes, lists.nodes);
  EXPECT_EQ(opening.pending, lists.pending);
  EXPECT_EQ(opening.tombs, lists.tombs);
  // The combined call must agree with the separate functions for the registry and for finality, so
  // callers may use either.
  const auto both = registry_and_finality_commitments(snap, FinalityState{});
  EXPECT_EQ(both.registry, opening);
  EXPECT_EQ(both.finality, finality_list_roots(FinalityState{}));
  EXPECT_EQ(both.ffg_root, finality_state_root(FinalityState{}));
  EXPECT_EQ(both.registry_root, registry_root(opening).root);
  EXPECT_EQ(both.registry_count, 1u);
  ASSERT_TRUE(finish_delegation_session(std::move(s)).ok());
}

// The session as the delegation rules' view: one block's transactions as the tip switch
// and the mempool run them, the refused one rolled back, the block then taken back.
TEST(RegistryBlock, RulesWorkThroughTheSessionAndRefusedTransactionsLeaveNoTrace) {
  const NetworkParams& p = regtest_params();
  MemoryStore store;
  const PublicKey33 node = qmar::test::pubkey(9);
  const OutPoint binding = stake_at(0xbb, 0);
  std::map<OutPoint, StakeEntry> stakes;
  auto add_stake = [&](const OutPoint& op, std::uint8_t key, Amount amount) {
    StakeEntry e;
    e.outpoint = op;
    e.amount = amount;
    e.voting_key = qmar::test::pubkey(key);
    e.signing_key = e.voting_key;
    stakes[op] = e;
  };
  add_stake(stake_at(0xa1, 0), 1, 50 * COIN);
  add_stake(stake_at(0x99, 0), 9, 200 * COIN);  // the node's own stake
  NodeRecord reg;
  reg.action = NodeAction::Register;
  reg.node_key = node;
  reg.seq = 1;
  reg.expiry = 110;
  reg.commission_bp = 100;
  // The signature is set last because its digest is computed from the finished record, together
  // with the network magic and the binding outpoint. The same binding has to be given to the rules
  // below.
  reg.signature = *ecdsa_sign(qmar::test::secret(9), node_record_digest(reg, p.magic, binding));
  DelegationRecord del;
  del.stake = stake_at(0xa1, 0);
  del.node_key = node;
  del.seq = 1;
  del.expiry = 110;
  del.signature = *ecdsa_sign(qmar::test::secret(1), delegation_digest(del, p.magic, binding));
  DelegationRecord bad = del;
  bad.seq = 5;  // refused after `del` was applied: not the next sequence number
  // The copy is signed again after its sequence number changed, so the wrong number is what gets
  // it refused and not a stale signature.
  bad.signature = *ecdsa_sign(qmar::test::secret(1), delegation_digest(bad, p.magic, binding));

  // Returns a pointer into `stakes`, which stays valid because the map is not changed after this
  // point; null means there is no such stake.
  const StakeLookup lookup = [&](const OutPoint& op) -> const StakeEntry* {
    auto it = stakes.find(op);
    return it == stakes.end() ? nullptr : &it->second;
  };
  const DelegationContext ctx{p, 100, 1000 * COIN};
  DelegationChanges pending;
  std::vector<StakeEntry> stake_list;
  for (const auto& [op, e] : stakes) stake_list.push_back(e);
  DelegationAmounts totals;
  {
    DelegationSession s(store, pending);
    // The totals are built once from all stakes and from then on kept up to date by the rules,
    // across the three transactions.
    totals = build_helper_node_totals(s, stake_list);
    ASSERT_TRUE(finish_delegation_session(std::move(s)).ok());
  }
  std::vector<DelegationChangeSet> sets;
  // The transactions run in this order: register the node, delegate with a second bad record
  // behind it, then the same delegation alone. The last one can succeed with sequence number 1
  // only if the refused one left no entry behind.
  for (const std::vector<RegistryRecord>& records :
       {std::vector<RegistryRecord>{reg}, std::vector<RegistryRecord>{std::vector<DelegationRecord>{del, bad}},
        std::vector<RegistryRecord>{std::vector<DelegationRecord>{del}}}) {
    DelegationSession s(store, pending);
    // The totals live outside the session, so rolling back the session does not restore them. The
    // log started here lets a refused transaction undo its changes to them; an accepted one stops
    // the log and keeps them.
    start_registry_log(totals);
    auto applied = apply_delegation_rules(s, records, binding, lookup, totals, ctx);
    if (!applied.ok()) {
      EXPECT_EQ(applied.error(), DelegationError(Kind::BadSequence));
      revert_registry_changes(totals);
      ASSERT_TRUE(roll_back_delegation_session(std::move(s)).ok());
      continue;
    }
    stop_registry_log(totals);
    auto set = finish_delegation_session(std::move(s));
    ASSERT_TRUE(set.ok());
    sets.push_back(std::move(set).value());
  }
  ASSERT_EQ(sets.size(), 2u);
  ASSERT_EQ(sets[0].node_changes.size(), 1u);
  EXPECT_FALSE(sets[0].node_changes[0].before.has_value());
  EXPECT_TRUE(sets[0].node_changes[0].after->is_new);
  ASSERT_EQ(sets[1].entry_changes.size(), 1u);
  EXPECT_FALSE(sets[1].entry_changes[0].before.has_value());
  // The delegation is recorded as pending at this stage; an epoch update is what brings it into
  // force.
  EXPECT_EQ(sets[1].entry_changes[0].after->pending, PendingKind::Delegate);
  EXPECT_EQ(sets[1].entry_changes[0].after->seq, 1u);
  // The node's own 200 COIN and the delegated 50 COIN make 250, counted although the delegation is
  // still pending. Had the refused transaction's 50 COIN not been reverted, the total would be
  // 300.
  EXPECT_EQ(delegated_total_of(totals, node), 250 * COIN);

  commit(store, std::move(pending));
  DelegationChanges undo;
  // The sets are walked from newest to oldest so that, for a key touched by more than one, the
  // oldest before value is written last and wins.
  for (auto it = sets.rbegin(); it != sets.rend(); ++it) apply_delegation_changes(undo, *it, ChangeDirection::backward);
  commit(store, std::move(undo));
  EXPECT_TRUE(store.store_iterate(ColumnFamily::delegation).value().empty());
}

// ---- Records against the tip ----

struct TipCheck {
  // A copy rather than a reference, so a test can move the delegation height without touching the
  // shared regtest parameters.
  NetworkParams params = regtest_params();
  MemoryStore store;
  DelegationChanges changes;
  OutPoint binding = stake_at(0xb0, 1);
  OutPoint stake = stake_at(0xc0, 0);
  std::uint8_t owner = 1;
  std::map<OutPoint, Coin> coins;
  bool coin_read_fails = false;
  static constexpr std::uint64_t H = 100;

  // Provides two coins: a stake owned by key 1 and a default coin that is no stake, for the
  // records that name the wrong kind of output.
  TipCheck() {
    Coin c;
    StakeOutput so;
    so.voting_key = qmar::test::pubkey(owner);
    c.output.amount = 5 * COIN;
    c.output.kind = OutputKind::stake_of(so);
    coins[stake] = c;
    Coin pay;
    coins[stake_at(0xc1, 0)] = pay;
  }
  // The defaults make a record that is valid for the fixture's stake apart from node and sequence
  // number, which the caller chooses. Each rule can then be broken on its own by changing one
  // argument, for instance signer 2 for a stake owned by key 1.
  DelegationRecord delegation(const PublicKey33& to, std::uint32_t seq, std::uint32_t expiry = H,
                              std::uint8_t signer = 1, OutPoint which = stake_at(0xc0, 0)) const {
    DelegationRecord r;
    r.stake = which;
    r.node_key = to;
    r.seq = seq;
    r.expiry = expiry;
    r.signature = *ecdsa_sign(qmar::test::secret(signer), delegation_digest(r, params.magic, binding));
    return r;
  }
  NodeRecord node(NodeAction action, std::uint32_t seq, std::uint32_t expiry = H, std::uint8_t signer = 9) const {
    NodeRecord r;
    r.action = action;
    r.node_key = qmar::test::pubkey(9);
    r.seq = seq;
    r.expiry = expiry;
    r.signature = *ecdsa_sign(qmar::test::secret(signer), node_record_digest(r, params.magic, binding));
    return r;
  }
  // Checks the records at height `h` and returns "ok" or the error text, so tables can compare
  // plain strings. Because the check leaves the changes as they were, one TipCheck can serve
  // several calls in a row.
  std::string outcome(std::vector<RegistryRecord> records, std::uint64_t h = H) {
    DelegationSession s(store, changes);
    // The lookup has three outcomes that must be kept apart: a store error, no coin, and a coin
    // found.
    TipCoinLookup lookup = [this](const OutPoint& op) -> Result<std::optional<Coin>, StoreError> {
      if (coin_read_fails) return Err{StoreError{"read failed"}};
      auto it = coins.find(op);
      return it == coins.end() ? std::optional<Coin>() : std::optional<Coin>(it->second);
    };
    const DelegationChanges before = changes;
    auto r = check_registry_records(s, records, binding, lookup, params, h);
    EXPECT_EQ(changes, before);  // a check writes nothing
    EXPECT_TRUE(finish_delegation_session(std::move(s)).ok());
    return r.ok() ? "ok" : r.error().text();
  }
};

TEST(RegistryRecordsOnTip, DelegationRecordTable) {
  using Records = std::vector<DelegationRecord>;
  const PublicKey33 zero{};
  const PublicKey33 node = qmar::test::pubkey(9);
  const std::string ok = "ok";
  const std::string expired = DelegationError(Kind::Expired).text();
  struct Case {
    const char* name;
    std::function<void(TipCheck&)> setup;
    std::function<DelegationRecord(const TipCheck&)> record;
    std::string outcome;
  };
  // With no entry the first sequence number must be 1, so 2 is refused; after an entry with 4 the
  // next is 5. At UINT32_MAX there is no next number, and 0 must give an overflow rather than pass
  // as a wrapped successor. At height 100 an expiry from 100 to 120 is accepted, while 99 and 121
  // are expired. A failed coin read is reported as not a stake.
  const std::vector<Case> cases = {
      {"withdrawal needs no node", nullptr, [&](const TipCheck& t) { return t.delegation(zero, 1); }, ok},
      {"own voting key", nullptr, [&](const TipCheck& t) { return t.delegation(qmar::test::pubkey(1), 1); },
       DelegationError(Kind::SelfDelegation).text()},
      {"unknown node", nullptr, [&](const TipCheck& t) { return t.delegation(node, 1); },
       DelegationError(Kind::UnknownNode).text()},
      {"known node", [&](TipCheck& t) { t.changes.nodes[node] = node_record(1); },
       [&](const TipCheck& t) { return t.delegation(node, 1); }, ok},
      {"retiring node",
       [&](TipCheck& t) {
         HelperNodeRecord r = node_record(1);
         // A retiring node still has a record but takes no new delegations, so it is answered like
         // an unknown one.
         r.retiring = true;
         t.changes.nodes[node] = r;
       },
       [&](const TipCheck& t) { return t.delegation(node, 1); }, DelegationError(Kind::UnknownNode).text()},
      {"expiry at h + epoch", nullptr, [&](const TipCheck& t) { return t.delegation(zero, 1, TipCheck::H + 20); }, ok},
      {"expiry past", nullptr, [&](const TipCheck& t) { return t.delegation(zero, 1, TipCheck::H - 1); }, expired},
      {"expiry too far", nullptr, [&](const TipCheck& t) { return t.delegation(zero, 1, TipCheck::H + 21); },
       expired},
      {"no coin", nullptr, [&](const TipCheck& t) { return t.delegation(zero, 1, TipCheck::H, 1, stake_at(9, 9)); },
       DelegationError(Kind::NotAStake).text()},
      {"not a stake", nullptr,
       [&](const TipCheck& t) { return t.delegation(zero, 1, TipCheck::H, 1, stake_at(0xc1, 0)); },
       DelegationError(Kind::NotAStake).text()},
      {"coin read fails", [&](TipCheck& t) { t.coin_read_fails = true; },
       [&](const TipCheck& t) { return t.delegation(zero, 1); }, DelegationError(Kind::NotAStake).text()},
      {"sequence repeats", nullptr, [&](const TipCheck& t) { return t.delegation(zero, 2); },
       DelegationError(Kind::BadSequence).text()},
      {"next after an entry", [&](TipCheck& t) { t.changes.entries[t.stake] = entry_to(4, std::nullopt); },
       [&](const TipCheck& t) { return t.delegation(zero, 5); }, ok},
      {"entry sequence at its end", [&](TipCheck& t) { t.changes.entries[t.stake] = entry_to(UINT32_MAX, std::nullopt); },
       [&](const TipCheck& t) { return t.delegation(zero, 0); }, DelegationError(Kind::Overflow).text()},
      {"wrong signer", nullptr, [&](const TipCheck& t) { return t.delegation(zero, 1, TipCheck::H, 2); },
       DelegationError(Kind::BadSignature).text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TipCheck t;
    // Rows without a setup hold an empty std::function, and calling that would throw. The setup
    // must come before the record is judged, as it seeds the state the check reads.
    if (c.setup) c.setup(t);
    EXPECT_EQ(t.outcome({Records{c.record(t)}}), c.outcome);
  }
}

TEST(RegistryRecordsOnTip, NodeRecordTable) {
  const PublicKey33 key = qmar::test::pubkey(9);
  {
    TipCheck t;
    // A successful check registers nothing, so the following lines still meet an unknown node and
    // can try sequence number 1 again.
    EXPECT_EQ(t.outcome({t.node(NodeAction::Register, 1)}), "ok");
    EXPECT_EQ(t.outcome({t.node(NodeAction::Register, 2)}), DelegationError(Kind::BadSequence).text());
    EXPECT_EQ(t.outcome({t.node(NodeAction::Update, 1)}), DelegationError(Kind::UnknownNode).text());
    EXPECT_EQ(t.outcome({t.node(NodeAction::Register, 1, TipCheck::H + 21)}), DelegationError(Kind::Expired).text());
    EXPECT_EQ(t.outcome({t.node(NodeAction::Register, 1, TipCheck::H, 8)}),
              DelegationError(Kind::BadSignature).text());
    // Nothing is allowed before the delegation height; no records always pass.
    t.params.delegation_height = TipCheck::H + 1;
    EXPECT_EQ(t.outcome({t.node(NodeAction::Register, 1)}), DelegationError(Kind::NotYetActive).text());
    EXPECT_EQ(t.outcome({}), "ok");
  }
  {
    TipCheck t;  // a tomb continues the sequence
    t.changes.tombs[key] = 6;
    // While the tomb with 6 exists, a returning key can't start over at 1 and must use 7. This
    // keeps old signed registrations from fitting again.
    EXPECT_EQ(t.outcome({t.node(NodeAction::Register, 1)}), DelegationError(Kind::BadSequence).text());
    EXPECT_EQ(t.outcome({t.node(NodeAction::Register, 7)}), "ok");
    t.changes.tombs[key] = UINT32_MAX;
    EXPECT_EQ(t.outcome({t.node(NodeAction::Register, 0)}), DelegationError(Kind::Overflow).text());
  }
  {
    TipCheck t;
    t.changes.nodes[key] = node_record(3);
    // Sequence number 4 would be the right one after 3, so the refusal comes from the existing
    // record and not from the numbering.
    EXPECT_EQ(t.outcome({t.node(NodeAction::Register, 4)}), DelegationError(Kind::AlreadyRegistered).text());
    EXPECT_EQ(t.outcome({t.node(NodeAction::Update, 4)}), "ok");
    EXPECT_EQ(t.outcome({t.node(NodeAction::Retire, 3)}), DelegationError(Kind::BadSequence).text());
    HelperNodeRecord retiring = node_record(3);
    retiring.retiring = true;
    t.changes.nodes[key] = retiring;
    // Once a node is retiring, even an update with the correct next number is refused.
    EXPECT_EQ(t.outcome({t.node(NodeAction::Update, 4)}), DelegationError(Kind::UnknownNode).text());
    t.changes.nodes[key] = node_record(UINT32_MAX);
    EXPECT_EQ(t.outcome({t.node(NodeAction::Update, 0)}), DelegationError(Kind::Overflow).text());
  }
}

}  // namespace
}  // namespace qmar::chain
