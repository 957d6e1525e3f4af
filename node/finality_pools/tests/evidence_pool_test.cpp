// The evidence pool's filing by verdict at its edges: items sharing no key, burns of
// nothing, a full primary map and the entries it pushes out, items displaced to `held`,
// rejections that act only on a pending re-check, the untouchable keys of OutsideEpoch and
// Unchecked, the rank of a full `held` map, and the coverage tests.
#include "node/finality_pools/evidence_pool.h"

#include <gtest/gtest.h>

#include "node/finality_pools/tests/pool_samples.h"

namespace qmar::finality_pools {
namespace {

using namespace test;

const RelevanceBound BOUND = 2;

void expect_consistent(const EvidencePool& pool) { EXPECT_EQ(check_evidence_pool(pool), ""); }

TEST(EvidencePool, ItemSharingNoKeyFilesNothing) {
  const EvidenceVerdict verdicts[] = {burns({{1, 50}, {2, 50}}), EvidenceVerdict::rejected(),
                                      EvidenceVerdict::outside_epoch(), EvidenceVerdict::unchecked()};
  for (const EvidenceVerdict& v : verdicts) {
    SCOPED_TRACE(static_cast<int>(v.kind));
    EvidencePool pool;
    EXPECT_FALSE(add_to_evidence_pool(pool, item(keys({1}), keys({2}), 5), v, BOUND, any_key));
    EXPECT_TRUE(pool.primary.empty());
    EXPECT_TRUE(pool.secondary.empty());
    EXPECT_TRUE(pool.held.empty());
    expect_consistent(pool);
  }
}

TEST(EvidencePool, BurnsOfNothingAreHeldAndGivenUp) {
  EvidencePool pool;
  ASSERT_TRUE(add_to_evidence_pool(pool, item({3}, 5, 1), burns({{3, 70}}), BOUND, any_key));
  EXPECT_FALSE(add_to_evidence_pool(pool, item({1, 2, 3}, 5), burns({{1, 0}}), BOUND, any_key));
  EXPECT_TRUE(pool.held.contains(k(1)));
  EXPECT_TRUE(pool.held.contains(k(2)));
  EXPECT_FALSE(pool.held.contains(k(3)));  // key 3 has a primary entry
  EXPECT_EQ(pool.given_up_keys, (std::set<BlsKey48>{k(1), k(2)}));
  expect_consistent(pool);
}

TEST(EvidencePool, FullPrimaryPushesItsWeakestOut) {
  struct Case {
    std::uint64_t burn;
    std::uint64_t epoch;
    bool into_primary;
  };
  const Case cases[] = {{100, 10, false}, {99, 11, false}, {100, 11, true}, {101, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.burn << "," << c.epoch);
    EvidencePool pool;
    pool.primary_capacity = 3;
    for (std::uint8_t n = 1; n <= 3; ++n)
      ASSERT_TRUE(add_to_evidence_pool(pool, item({n}, 10), burns({{n, 100}}), BOUND, any_key));
    ASSERT_EQ(pool.primary.size(), 3u);
    EXPECT_TRUE(add_to_evidence_pool(pool, item({9}, c.epoch), burns({{9, c.burn}}), BOUND, any_key));
    EXPECT_EQ(pool.primary.size(), 3u);
    EXPECT_EQ(pool.primary.contains(k(9)), c.into_primary);
    EXPECT_EQ(pool.secondary.contains(k(9)), !c.into_primary);
    if (c.into_primary) {
      // The weakest, (100, 10, key 1), went to the secondary map unchanged.
      ASSERT_TRUE(pool.secondary.contains(k(1)));
      EXPECT_EQ(pool.secondary.at(k(1)).burn, 100u);
      EXPECT_FALSE(pool.primary.contains(k(1)));
    }
    expect_consistent(pool);
  }
}

TEST(EvidencePool, StrongerBurnReplacesAWeakerOne) {
  EvidencePool pool;
  ASSERT_TRUE(add_to_evidence_pool(pool, item({1}, 6, 0), burns({{1, 40}}), BOUND, any_key));
  EXPECT_FALSE(add_to_evidence_pool(pool, item({1}, 6, 1), burns({{1, 40}}), BOUND, any_key));  // equal: kept
  EXPECT_EQ(*pool.primary.at(k(1)).evidence, item({1}, 6, 0));
  EXPECT_TRUE(add_to_evidence_pool(pool, item({1}, 7, 2), burns({{1, 40}}), BOUND, any_key));
  EXPECT_EQ(*pool.primary.at(k(1)).evidence, item({1}, 7, 2));
  expect_consistent(pool);
}

TEST(EvidencePool, BurnsMoveAnotherSecondaryItemToHeld) {
  EvidencePool pool;
  ASSERT_TRUE(add_to_evidence_pool(pool, item({4}, 5, 1), EvidenceVerdict::unchecked(), BOUND, any_key));
  ASSERT_TRUE(pool.secondary.contains(k(4)));
  ASSERT_TRUE(add_to_evidence_pool(pool, item({4}, 5, 2), burns({{4, 10}}), BOUND, any_key));
  EXPECT_FALSE(pool.secondary.contains(k(4)));
  ASSERT_TRUE(pool.held.contains(k(4)));
  EXPECT_EQ(*pool.held.at(k(4)), item({4}, 5, 1));
  EXPECT_EQ(*pool.primary.at(k(4)).evidence, item({4}, 5, 2));
  // The same item in secondary is not kept aside: it is what went to primary.
  EvidencePool same;
  add_to_evidence_pool(same, item({4}, 5, 1), EvidenceVerdict::unchecked(), BOUND, any_key);
  add_to_evidence_pool(same, item({4}, 5, 1), burns({{4, 10}}), BOUND, any_key);
  EXPECT_TRUE(same.held.empty());
  expect_consistent(pool);
  expect_consistent(same);
}

TEST(EvidencePool, RejectionActsOnlyOnAPendingRecheck) {
  EvidencePool pool;
  const Evidence e = item({5}, 5);
  ASSERT_TRUE(add_to_evidence_pool(pool, e, burns({{5, 30}}), BOUND, any_key));
  // No re-check pending: nothing changes.
  EXPECT_FALSE(add_to_evidence_pool(pool, e, EvidenceVerdict::rejected(), BOUND, any_key));
  EXPECT_EQ(pool.primary.at(k(5)).burn, 30u);
  // A re-check started in an older generation does not count either.
  pool.primary.at(k(5)).pending_check = pool.generation;
  ++pool.generation;
  add_to_evidence_pool(pool, e, EvidenceVerdict::rejected(), BOUND, any_key);
  EXPECT_EQ(pool.primary.at(k(5)).burn, 30u);
  // Pending in this generation: demoted to burn 0, still in primary.
  pool.primary.at(k(5)).pending_check = pool.generation;
  add_to_evidence_pool(pool, e, EvidenceVerdict::rejected(), BOUND, any_key);
  ASSERT_TRUE(pool.primary.contains(k(5)));
  EXPECT_EQ(pool.primary.at(k(5)).burn, 0u);
  EXPECT_TRUE(pool.primary.at(k(5)).demoted);
  EXPECT_FALSE(pool.primary.at(k(5)).pending_check.has_value());
  expect_consistent(pool);
  // A second pending rejection gives it up.
  pool.primary.at(k(5)).pending_check = pool.generation;
  add_to_evidence_pool(pool, e, EvidenceVerdict::rejected(), BOUND, any_key);
  EXPECT_FALSE(pool.primary.contains(k(5)));
  EXPECT_TRUE(pool.held.contains(k(5)));
  EXPECT_TRUE(pool.given_up_keys.contains(k(5)));
  expect_consistent(pool);
}

TEST(EvidencePool, RejectionOfASecondaryEntry) {
  EvidencePool pool;
  const Evidence e = item({6}, 5);
  ASSERT_TRUE(add_to_evidence_pool(pool, e, EvidenceVerdict::unchecked(), BOUND, any_key));
  pool.secondary.at(k(6)).pending_check = pool.generation;
  add_to_evidence_pool(pool, e, EvidenceVerdict::rejected(), BOUND, any_key);
  ASSERT_TRUE(pool.secondary.contains(k(6)));
  EXPECT_TRUE(pool.secondary.at(k(6)).demoted);
  pool.secondary.at(k(6)).pending_check = pool.generation;
  add_to_evidence_pool(pool, e, EvidenceVerdict::rejected(), BOUND, any_key);
  EXPECT_FALSE(pool.secondary.contains(k(6)));
  EXPECT_TRUE(pool.given_up_keys.contains(k(6)));
  // A rejected item for a key whose primary entry is another item leaves both alone.
  add_to_evidence_pool(pool, item({7}, 5, 1), burns({{7, 9}}), BOUND, any_key);
  add_to_evidence_pool(pool, item({7}, 5, 2), EvidenceVerdict::rejected(), BOUND, any_key);
  EXPECT_FALSE(pool.held.contains(k(7)));
  // For a key with nothing pooled it is held, not given up.
  add_to_evidence_pool(pool, item({8}, 5), EvidenceVerdict::rejected(), BOUND, any_key);
  EXPECT_TRUE(pool.held.contains(k(8)));
  EXPECT_FALSE(pool.given_up_keys.contains(k(8)));
  expect_consistent(pool);
}

TEST(EvidencePool, OutsideEpochTouchesNoPooledKey) {
  EvidencePool pool;
  add_to_evidence_pool(pool, item({1}, 5, 1), burns({{1, 9}}), BOUND, any_key);
  add_to_evidence_pool(pool, item({2}, 5, 1), EvidenceVerdict::unchecked(), BOUND, any_key);
  EXPECT_FALSE(add_to_evidence_pool(pool, item({1, 2, 3}, 5, 2), EvidenceVerdict::outside_epoch(), BOUND, any_key));
  EXPECT_EQ(*pool.primary.at(k(1)).evidence, item({1}, 5, 1));
  EXPECT_EQ(*pool.secondary.at(k(2)).evidence, item({2}, 5, 1));
  EXPECT_EQ(pool.held.size(), 1u);
  EXPECT_TRUE(pool.held.contains(k(3)));
  expect_consistent(pool);
}

TEST(EvidencePool, UncheckedIntoAFullSecondaryOnlyRefreshes) {
  EvidencePool pool;
  pool.secondary_capacity = 2;
  ASSERT_TRUE(add_to_evidence_pool(pool, item({1}, 4), EvidenceVerdict::unchecked(), BOUND, any_key));
  ASSERT_TRUE(add_to_evidence_pool(pool, item({2}, 4), EvidenceVerdict::unchecked(), BOUND, any_key));
  // Key 1 has an entry: a later target epoch replaces it; key 3 is new and goes to held.
  EXPECT_TRUE(add_to_evidence_pool(pool, item({1, 3}, 6), EvidenceVerdict::unchecked(), BOUND, any_key));
  EXPECT_EQ(pool.secondary.at(k(1)).min_target_epoch, 6u);
  EXPECT_FALSE(pool.secondary.contains(k(3)));
  EXPECT_TRUE(pool.held.contains(k(3)));
  // Not stronger: dropped, and the result is false.
  EXPECT_FALSE(add_to_evidence_pool(pool, item({2}, 3, 5), EvidenceVerdict::unchecked(), BOUND, any_key));
  EXPECT_EQ(pool.secondary.at(k(2)).min_target_epoch, 4u);
  expect_consistent(pool);
}

TEST(EvidencePool, OfferIntoAFullSecondary) {
  EvidencePool pool;
  pool.secondary_capacity = 2;
  auto entry = [](const Evidence& e, std::uint64_t burn) {
    PoolEntry p;
    p.evidence = std::make_shared<const Evidence>(e);
    p.burn = burn;
    p.min_target_epoch = min_target_epoch(e);
    return p;
  };
  ASSERT_TRUE(offer_pooled_evidence(pool, k(1), entry(item({1}, 5), 10), false));
  ASSERT_TRUE(offer_pooled_evidence(pool, k(2), entry(item({2}, 5), 20), false));
  EXPECT_FALSE(offer_pooled_evidence(pool, k(3), entry(item({3}, 5), 10), false));  // equal to the weakest
  EXPECT_TRUE(offer_pooled_evidence(pool, k(3), entry(item({3}, 6), 10), false));
  EXPECT_FALSE(pool.secondary.contains(k(1)));
  // The same item may replace its own entry when asked, even when weaker.
  EXPECT_FALSE(offer_pooled_evidence(pool, k(2), entry(item({2}, 5), 5), false));
  EXPECT_TRUE(offer_pooled_evidence(pool, k(2), entry(item({2}, 5), 5), true));
  EXPECT_EQ(pool.secondary.at(k(2)).burn, 5u);
  // A capacity of 0 takes nothing.
  EvidencePool none;
  none.secondary_capacity = 0;
  EXPECT_FALSE(offer_pooled_evidence(none, k(1), entry(item({1}, 5), 10), false));
  expect_consistent(pool);
  expect_consistent(none);
}

TEST(EvidencePool, FullHeldKeepsTheStrongerRank) {
  // Rank: (a common key in the epoch set, relevant, min target epoch).
  struct Case {
    std::uint64_t epoch;   // of the new item (the held ones are at 5, relevant, in the set)
    bool in_set;
    bool taken;
  };
  const Case cases[] = {{5, true, false}, {4, true, false}, {6, true, true}, {9, false, false}, {1, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.epoch << "," << c.in_set);
    EvidencePool pool;
    pool.held_capacity = 2;
    hold_evidence(pool, k(1), std::make_shared<const Evidence>(item({1}, 5)), BOUND, any_key, false);
    hold_evidence(pool, k(2), std::make_shared<const Evidence>(item({2}, 5)), BOUND, any_key, true);
    const KeyPredicate in_set = [&](const BlsKey48& key) { return key != k(3) || c.in_set; };
    hold_evidence(pool, k(3), std::make_shared<const Evidence>(item({3}, c.epoch)), BOUND, in_set, false);
    EXPECT_EQ(pool.held.contains(k(3)), c.taken);
    EXPECT_EQ(pool.held.size(), 2u);
    if (c.taken) {
      EXPECT_FALSE(pool.held.contains(k(1)));  // the first in key order among equals
    }
    expect_consistent(pool);
  }
}

TEST(EvidencePool, HeldKeepsTheLaterItemOfAKey) {
  EvidencePool pool;
  hold_evidence(pool, k(1), std::make_shared<const Evidence>(item({1}, 5, 1)), BOUND, any_key, true);
  hold_evidence(pool, k(1), std::make_shared<const Evidence>(item({1}, 5, 2)), BOUND, any_key, false);
  EXPECT_EQ(*pool.held.at(k(1)), item({1}, 5, 1));  // not later: kept
  EXPECT_TRUE(pool.given_up_keys.contains(k(1)));
  // The same item again keeps the key given up unless told otherwise.
  hold_evidence(pool, k(1), std::make_shared<const Evidence>(item({1}, 5, 1)), BOUND, any_key, false);
  EXPECT_TRUE(pool.given_up_keys.contains(k(1)));
  hold_evidence(pool, k(1), std::make_shared<const Evidence>(item({1}, 6, 3)), BOUND, any_key, false);
  EXPECT_EQ(*pool.held.at(k(1)), item({1}, 6, 3));
  EXPECT_FALSE(pool.given_up_keys.contains(k(1)));
  expect_consistent(pool);
}

TEST(EvidencePool, CoverageTests) {
  EvidencePool pool;
  EXPECT_TRUE(evidence_already_covered(pool, item(keys({1}), keys({2}), 5), true, 2));  // no common key
  add_to_evidence_pool(pool, item({1}, 5), burns({{1, 9}}), BOUND, any_key);
  add_to_evidence_pool(pool, item({2}, 5), EvidenceVerdict::unchecked(), BOUND, any_key);
  struct Case {
    std::vector<std::uint8_t> both;
    bool flag;
    std::uint64_t bound;
    bool covered;
  };
  const Case cases[] = {
      {{1}, true, 2, true}, {{1}, true, 5, true}, {{1}, true, 6, false}, {{1}, false, 0, false},
      {{1, 2}, true, 2, false},  // key 2's entry burns nothing
      {{3}, true, 2, false},
  };
  for (const Case& c : cases) {
    Evidence e;
    std::vector<BlsKey48> ks;
    for (std::uint8_t n : c.both) ks.push_back(k(n));
    e = item(ks, ks, 9);
    EXPECT_EQ(evidence_already_covered(pool, e, c.flag, c.bound), c.covered);
  }
  // key_has_evidence: a live entry, else the very vote filed under the key.
  EXPECT_TRUE(key_has_evidence(pool, k(1), fvote(1, 2), true, 2));
  EXPECT_FALSE(key_has_evidence(pool, k(2), fvote(1, 2), true, 2));
  pool.votes_by_key[k(2)][2] = pool.vote_store.add(signed_vote(keys({2}), fvote(1, 2)));
  pool.pooled_vote_count = 1;
  EXPECT_TRUE(key_has_evidence(pool, k(2), fvote(1, 2), true, 2));
  EXPECT_FALSE(key_has_evidence(pool, k(2), fvote(0, 2), true, 2));
  expect_consistent(pool);
}

TEST(EvidencePool, OneItemIsSharedByItsKeys) {
  EvidencePool pool;
  ASSERT_TRUE(add_to_evidence_pool(pool, item({1, 2, 3}, 5), burns({{1, 5}, {2, 6}, {3, 7}}), BOUND, any_key));
  ASSERT_EQ(pool.primary.size(), 3u);
  EXPECT_EQ(pool.primary.at(k(1)).evidence.get(), pool.primary.at(k(3)).evidence.get());
  EXPECT_EQ(pool.primary.at(k(2)).burn, 6u);
  expect_consistent(pool);
}

TEST(EvidencePool, CommonKeysFollowTheFirstVote) {
  const Evidence e = item(keys({1, 3, 5, 7}), keys({2, 3, 7, 8}), 5);
  EXPECT_EQ(common_keys(e), (std::vector<BlsKey48>{k(3), k(7)}));
  Evidence unsorted = e;
  std::reverse(unsorted.second.keys.begin(), unsorted.second.keys.end());
  EXPECT_EQ(common_keys(unsorted), (std::vector<BlsKey48>{k(3), k(7)}));
  EXPECT_EQ(min_target_epoch(item(keys({1}), keys({1}), 5, 0, 3)), 3u);
}

}  // namespace
}  // namespace qmar::finality_pools
