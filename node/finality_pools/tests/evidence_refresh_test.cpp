// The refresh after a block and the two selections: an absent bound, given-up keys, the
// re-check picks with a full primary map, one pick per tip, items under several keys,
// demoted entries ending a selection, and items a template refused.
#include "node/finality_pools/evidence_refresh.h"

#include <gtest/gtest.h>

#include "node/finality_pools/tests/pool_samples.h"

namespace qmar::finality_pools {
namespace {

using namespace test;

// An item is relevant when its lowest target epoch is at least the bound. With 2, the items at
// epoch 5 below are relevant and those at epoch 1 are not.
const RelevanceBound BOUND = 2;
// The two tips only have to differ: an entry records the tip it was last checked at, and a refresh
// at that same tip does not pick it again.
const Hash256 TIP_X = [] {
  Hash256 h;
  h.bytes.fill(0x11);
  return h;
}();
const Hash256 TIP_Y = [] {
  Hash256 h;
  h.bytes.fill(0x22);
  return h;
}();

void expect_consistent(const EvidencePool& pool) { EXPECT_EQ(check_evidence_pool(pool), ""); }

// Here `no_key` is the skip predicate, so no entry is passed over for its key. In the refresh
// calls the same predicate stands for the epoch set, where it means that no key is in the set.
std::vector<Evidence> select(const EvidencePool& pool, std::size_t limit = TEMPLATE_EVIDENCE_LIMIT,
                             const RelevanceBound& bound = BOUND) {
  return collect_pooled_evidence(pool, no_key, bound, limit);
}

TEST(EvidenceRefresh, AbsentBoundDemotesEverythingAndPicksNothing) {
  EvidencePool pool;
  add_to_evidence_pool(pool, item({1}, 5), burns({{1, 9}}), BOUND, any_key);
  add_to_evidence_pool(pool, item({2}, 5), EvidenceVerdict::unchecked(), BOUND, any_key);
  hold_evidence(pool, k(3), std::make_shared<const Evidence>(item({3}, 5)), BOUND, any_key, false);
  const auto picks = refresh_evidence_pool(pool, TIP_X, std::nullopt, any_key, false);
  EXPECT_TRUE(picks.empty());
  EXPECT_EQ(pool.primary.at(k(1)).burn, 0u);
  // The held item is neither dropped nor moved to `secondary`. Without a bound the refresh cannot
  // call it relevant, so it stays where it is.
  EXPECT_TRUE(pool.held.contains(k(3)));
  EXPECT_TRUE(select(pool, 16, std::nullopt).empty());
  EXPECT_TRUE(select(pool, 64, std::nullopt).empty());
  // A refresh advances the generation even when it picks nothing, which makes re-checks started
  // before it count as old.
  EXPECT_EQ(pool.generation, 1u);
  expect_consistent(pool);
}

// All three entries start with burn 9, so only the epoch set and the new bound of 4 tell them
// apart. Stale entries stay in `primary` with burn 0 and are not erased, so a later re-check can
// make them live again.
TEST(EvidenceRefresh, StaleEntriesSinkToBurnZero) {
  EvidencePool pool;
  add_to_evidence_pool(pool, item({1}, 5), burns({{1, 9}}), BOUND, any_key);  // key leaves the set
  add_to_evidence_pool(pool, item({2}, 3), burns({{2, 9}}), BOUND, any_key);  // epoch falls below the bound
  add_to_evidence_pool(pool, item({3}, 5), burns({{3, 9}}), BOUND, any_key);  // stays live
  const KeyPredicate in_set = [](const BlsKey48& key) { return key != k(1); };
  refresh_evidence_pool(pool, TIP_X, RelevanceBound(4), in_set, false);
  EXPECT_EQ(pool.primary.at(k(1)).burn, 0u);
  EXPECT_EQ(pool.primary.at(k(2)).burn, 0u);
  EXPECT_EQ(pool.primary.at(k(3)).burn, 9u);
  EXPECT_EQ(select(pool, 16, RelevanceBound(4)), std::vector<Evidence>{item({3}, 5)});
  expect_consistent(pool);
}

// A refresh moves held items back to `secondary` with burn 0, where they can be picked for a
// re-check. Keys in `given_up_keys` are left out until a refresh is told to reset that set.
TEST(EvidenceRefresh, GivenUpKeyWaitsForAReset) {
  EvidencePool pool;
  hold_evidence(pool, k(1), std::make_shared<const Evidence>(item({1}, 5)), BOUND, any_key, /*given_up=*/true);
  hold_evidence(pool, k(2), std::make_shared<const Evidence>(item({2}, 5)), BOUND, any_key, false);
  refresh_evidence_pool(pool, TIP_X, BOUND, any_key, false);
  EXPECT_TRUE(pool.held.contains(k(1)));
  EXPECT_FALSE(pool.held.contains(k(2)));
  ASSERT_TRUE(pool.secondary.contains(k(2)));
  EXPECT_EQ(pool.secondary.at(k(2)).burn, 0u);
  refresh_evidence_pool(pool, TIP_Y, BOUND, any_key, /*reset_given_up=*/true);
  EXPECT_FALSE(pool.held.contains(k(1)));
  EXPECT_TRUE(pool.secondary.contains(k(1)));
  EXPECT_TRUE(pool.given_up_keys.empty());
  expect_consistent(pool);
}

TEST(EvidenceRefresh, PicksWithAFullPrimaryMap) {
  EvidencePool pool;
  pool.primary_capacity = 2;
  // Primary: (50, 5) and (60, 5); the bar is (50, 5).
  add_to_evidence_pool(pool, item({1}, 5), burns({{1, 50}}), BOUND, any_key);
  add_to_evidence_pool(pool, item({2}, 5), burns({{2, 60}}), BOUND, any_key);
  // Live secondary entries below, at and above the bar, as overflow leaves them.
  for (auto [n, burn, epoch] : {std::tuple<std::uint8_t, std::uint64_t, std::uint64_t>{10, 40, 9},
                                {11, 50, 5}, {12, 50, 6}, {13, 70, 3}}) {
    // Offered straight to `secondary`, because a burns verdict would file the stronger ones in the
    // full primary map and push its weakest entry out.
    PoolEntry e;
    e.evidence = std::make_shared<const Evidence>(item({n}, epoch));
    e.burn = burn;
    e.min_target_epoch = epoch;
    ASSERT_TRUE(offer_pooled_evidence(pool, k(n), e, false));
  }
  expect_consistent(pool);
  const auto picks = refresh_evidence_pool(pool, TIP_X, BOUND, any_key, false);
  // Burn is compared before epoch, and an entry must beat the bar, not equal it. So (40, 9) fails
  // despite its later epoch and (50, 5) fails as a tie, while (70, 3) and (50, 6) pass and come
  // strongest first.
  EXPECT_EQ(picks, (std::vector<Evidence>{item({13}, 3), item({12}, 6)}));
  // The mark carries the generation as the refresh leaves it. A rejection has effect only while
  // the two are equal, so the verdict must be filed before the next refresh.
  EXPECT_EQ(pool.secondary.at(k(13)).pending_check, pool.generation);
  EXPECT_EQ(pool.secondary.at(k(13)).last_check, (LastCheck{TIP_X, pool.generation}));
  EXPECT_FALSE(pool.secondary.at(k(10)).pending_check.has_value());
  EXPECT_FALSE(pool.secondary.at(k(11)).pending_check.has_value());
  expect_consistent(pool);
}

TEST(EvidenceRefresh, BurnZeroPicksOldestCheckFirst) {
  EvidencePool pool;
  add_to_evidence_pool(pool, item({20}, 5), EvidenceVerdict::unchecked(), BOUND, any_key);
  add_to_evidence_pool(pool, item({21}, 5), EvidenceVerdict::unchecked(), BOUND, any_key);
  // The earlier checks are recorded at the other tip, since an entry last checked at `TIP_X` would
  // be left out of the refresh below instead of being sorted.
  pool.secondary.at(k(21)).last_check = LastCheck{TIP_Y, 7};
  for (auto [n, generation] : {std::pair<std::uint8_t, std::uint64_t>{30, 0}, {31, 3}}) {
    PoolEntry e;
    e.evidence = std::make_shared<const Evidence>(item({n}, 5));
    e.min_target_epoch = 5;
    e.demoted = true;
    if (generation != 0) e.last_check = LastCheck{TIP_Y, generation};
    demote_primary_entry(pool, k(n), e);
  }
  expect_consistent(pool);
  // (generation, secondary before primary, key).
  EXPECT_EQ(refresh_evidence_pool(pool, TIP_X, BOUND, any_key, false),
            (std::vector<Evidence>{item({20}, 5), item({30}, 5), item({31}, 5), item({21}, 5)}));
  expect_consistent(pool);
}

TEST(EvidenceRefresh, OnePickPerTip) {
  EvidencePool pool;
  add_to_evidence_pool(pool, item({1}, 5), EvidenceVerdict::unchecked(), BOUND, any_key);
  EXPECT_EQ(refresh_evidence_pool(pool, TIP_X, BOUND, any_key, false).size(), 1u);
  EXPECT_TRUE(refresh_evidence_pool(pool, TIP_X, BOUND, any_key, false).empty());
  EXPECT_EQ(refresh_evidence_pool(pool, TIP_Y, BOUND, any_key, false).size(), 1u);
  // Not relevant, or outside the epoch set: never picked.
  EvidencePool other;
  add_to_evidence_pool(other, item({1}, 1), EvidenceVerdict::unchecked(), BOUND, any_key);
  add_to_evidence_pool(other, item({2}, 5), EvidenceVerdict::unchecked(), BOUND, any_key);
  // Neither item is picked here because no key is in the epoch set. In the next call only the
  // epoch matters, and item 1 falls below the bound of 2.
  EXPECT_TRUE(refresh_evidence_pool(other, TIP_X, BOUND, no_key, false).empty());
  EXPECT_EQ(refresh_evidence_pool(other, TIP_Y, BOUND, any_key, false), std::vector<Evidence>{item({2}, 5)});
}

TEST(EvidenceRefresh, AtMostSixteenPicks) {
  EvidencePool pool;
  for (std::uint8_t n = 1; n <= 40; ++n)
    add_to_evidence_pool(pool, item({n}, 5), EvidenceVerdict::unchecked(), BOUND, any_key);
  EXPECT_EQ(refresh_evidence_pool(pool, TIP_X, BOUND, any_key, false).size(), 16u);
  // The next block's picks start with the ones not checked yet (generation 0 sorts first).
  const auto next = refresh_evidence_pool(pool, TIP_Y, BOUND, any_key, false);
  // The first refresh stamped keys 1 to 16 with its generation, which leaves 24 unchecked entries,
  // enough to fill this round without repeating one.
  ASSERT_EQ(next.size(), 16u);
  EXPECT_EQ(next.front(), item({17}, 5));
}

TEST(EvidenceRefresh, RecheckVerdictsRefileTheEntry) {
  EvidencePool pool;
  const Evidence e = item({1}, 5);
  add_to_evidence_pool(pool, e, EvidenceVerdict::unchecked(), BOUND, any_key);
  ASSERT_EQ(refresh_evidence_pool(pool, TIP_X, BOUND, any_key, false), std::vector<Evidence>{e});
  EXPECT_TRUE(add_to_evidence_pool(pool, e, burns({{1, 33}}), BOUND, any_key));
  EXPECT_EQ(pool.primary.at(k(1)).burn, 33u);
  EXPECT_EQ(select(pool), std::vector<Evidence>{e});
  // Demoted by a stale refresh, re-checked, rejected twice: given up.
  refresh_evidence_pool(pool, TIP_Y, BOUND, no_key, false);
  EXPECT_EQ(pool.primary.at(k(1)).burn, 0u);
  Hash256 tip = TIP_Y;
  for (int round = 0; round < 2; ++round) {
    // Each round needs a tip of its own, or the entry would count as already checked there and the
    // refresh would return no pick.
    tip.bytes[0] = static_cast<std::uint8_t>(0x40 + round);
    ASSERT_EQ(refresh_evidence_pool(pool, tip, BOUND, any_key, false).size(), 1u);
    add_to_evidence_pool(pool, e, EvidenceVerdict::rejected(), BOUND, any_key);
  }
  EXPECT_FALSE(pool.primary.contains(k(1)));
  EXPECT_TRUE(pool.given_up_keys.contains(k(1)));
  expect_consistent(pool);
}

TEST(EvidenceRefresh, SelectionTakesAnItemOnce) {
  EvidencePool pool;
  add_to_evidence_pool(pool, item({1, 2, 3}, 5), burns({{1, 9}, {2, 8}, {3, 7}}), BOUND, any_key);
  add_to_evidence_pool(pool, item({4}, 5), burns({{4, 8}}), BOUND, any_key);
  const auto picked = select(pool);
  // The item has three entries, with burns 9, 8 and 7, and takes its place from the highest one.
  // The limit counts items and not entries, so a limit of 1 still returns it whole.
  EXPECT_EQ(picked, (std::vector<Evidence>{item({1, 2, 3}, 5), item({4}, 5)}));
  EXPECT_EQ(select(pool, 1), std::vector<Evidence>{item({1, 2, 3}, 5)});
  // A skipped key does not hide the item under its other keys: it comes by key 2's burn of
  // 8, after key 4's (8, 5, key 4).
  const KeyPredicate skip_1 = [](const BlsKey48& key) { return key == k(1); };
  // Keys 2 and 4 tie on burn 8 and epoch 5, and a tie goes to the higher key, so key 4's item
  // comes first.
  EXPECT_EQ(collect_pooled_evidence(pool, skip_1, BOUND, 16),
            (std::vector<Evidence>{item({4}, 5), item({1, 2, 3}, 5)}));
}

TEST(EvidenceRefresh, SelectionStopsAtTheFirstDemotedEntry) {
  EvidencePool pool;
  add_to_evidence_pool(pool, item({1}, 5), burns({{1, 9}}), BOUND, any_key);
  add_to_evidence_pool(pool, item({2}, 5), burns({{2, 8}}), BOUND, any_key);
  demote_rejected_evidence(pool, TIP_X, {item({2}, 5)});
  // Live entries sort ahead of those with burn 0, so the walk can end at the first demoted one
  // without losing an item.
  EXPECT_EQ(select(pool), std::vector<Evidence>{item({1}, 5)});
  // A relevance-skipped live entry does not stop the walk.
  add_to_evidence_pool(pool, item({3}, 1), burns({{3, 20}}), BOUND, any_key);
  EXPECT_EQ(select(pool), std::vector<Evidence>{item({1}, 5)});
}

TEST(EvidenceRefresh, RefusedItemIsNeitherSelectedNorRecheckedAtThatTip) {
  EvidencePool pool;
  add_to_evidence_pool(pool, item({1, 2}, 5), burns({{1, 9}, {2, 9}}), BOUND, any_key);
  add_to_evidence_pool(pool, item({3}, 5), burns({{3, 5}}), BOUND, any_key);
  const auto picked = select(pool);
  ASSERT_EQ(picked.size(), 2u);
  // One refused item demotes its entries under both keys. If key 2's entry kept its burn of 9, the
  // next selection would offer the same item again.
  demote_rejected_evidence(pool, TIP_X, {picked[0]});
  EXPECT_EQ(pool.primary.at(k(1)).burn, 0u);
  EXPECT_EQ(pool.primary.at(k(2)).burn, 0u);
  EXPECT_EQ(pool.primary.at(k(1)).last_check, (LastCheck{TIP_X, pool.generation}));
  EXPECT_EQ(select(pool), std::vector<Evidence>{item({3}, 5)});
  // The refusal was recorded as a check at `TIP_X`, so keys 1 and 2 have to wait for another tip.
  // Key 3 is live in `primary` and needs no re-check. At `TIP_Y` the item is picked once, although
  // two entries hold it.
  EXPECT_TRUE(refresh_evidence_pool(pool, TIP_X, BOUND, any_key, false).empty());
  EXPECT_EQ(refresh_evidence_pool(pool, TIP_Y, BOUND, any_key, false), std::vector<Evidence>{item({1, 2}, 5)});
  expect_consistent(pool);
}

}  // namespace
}  // namespace qmar::finality_pools
