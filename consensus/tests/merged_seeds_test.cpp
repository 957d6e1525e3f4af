/*
 * Pins the rules for choosing and tracking RandomX seeds by block height. The native seed height
 * is plain arithmetic, while merged seeds live in a state holding tracked seeds and recent
 * introductions. check_merged_seed classifies a seed at a height, and apply_merged_seed gives the
 * state that follows, so the tests build a small state by hand, step it and compare both lists in
 * order. Most heights sit on either side of a limit, where an off-by-one would show.
 */
#include "consensus/merged_seeds.h"

#include <gtest/gtest.h>

namespace qmar {
namespace {

Hash256 seed(std::uint8_t b) {
  Hash256 h;
  h.bytes.fill(b);
  return h;
}

TEST(NativeSeedHeight, EpochsOf2048With64BlockLag) {
  // The expected value is (n - 65) rounded down to a multiple of 2048, or 0 while n is too small.
  // For 2112 that is 2047, which rounds to 0; for 2113 it is 2048, the first new epoch.
  struct Case {
    std::uint64_t n, expected;
  };
  const Case cases[] = {{0, 0},       {1, 0},       {2112, 0},     {2113, 2048}, {4160, 2048},
                        {4161, 4096}, {6208, 4096}, {6209, 6144},  {UINT64_MAX, (UINT64_MAX - 65) & ~2047ull}};
  for (const auto& c : cases) EXPECT_EQ(native_seed_height(c.n), c.expected) << c.n;
}

TEST(MergedSeeds, Liveness) {
  const std::uint64_t h = 10000;
  struct Case {
    TrackedSeed t;
    bool live;
  };
  // Both limits must hold: fewer than 6144 blocks since introduction and fewer than 360 since last
  // use. Each pair of rows moves one height by a single block while the other stays well inside
  // its limit.
  const Case cases[] = {
      {{seed(1), h - 6143, h}, true},
      {{seed(1), h - 6144, h}, false},
      {{seed(1), h - 400, h - 359}, true},
      {{seed(1), h - 400, h - 360}, false},
      // Heights in the future count as zero blocks ago.
      {{seed(1), h + 5, h + 5}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seed_is_live(c.t, h), c.live) << c.t.introduced << " " << c.t.last_seen;
  }
  // An expired seed is admitted anew (not refreshed) and restarts its life.
  MergedSeedState s{{{seed(1), h - 6144, h - 1}}, {}};
  ASSERT_EQ(check_merged_seed(s, seed(1), h).value().kind, SeedAdmission::Kind::New);
  auto next = apply_merged_seed(s, seed(1), h);
  ASSERT_TRUE(next.ok());
  // Used one block ago, the seed has still expired by its introduction, so both heights restart at
  // h and an introduction is recorded.
  EXPECT_EQ(next->tracked, (std::vector<TrackedSeed>{{seed(1), h, h}}));
  EXPECT_EQ(next->introductions, (std::vector<SeedIntroduction>{{h, seed(1)}}));
}

TEST(MergedSeeds, SwitchWindow) {
  MergedSeedState s;
  s = apply_merged_seed(s, seed(1), 1000).value();
  // The same seed again is a live tracked use.
  EXPECT_EQ(check_merged_seed(s, seed(1), 1001).value().kind, SeedAdmission::Kind::LiveTracked);
  // A different one 128 blocks after the first introduction is refused; at 129 it is admitted.
  auto refused = apply_merged_seed(s, seed(2), 1128);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, BlockError::Kind::SeedNotAllowed);
  EXPECT_EQ(refused.error().text(), "a merged RandomX seed introduced too soon after another (multi-algo §8.2)");
  auto admitted = apply_merged_seed(s, seed(2), 1129);
  ASSERT_TRUE(admitted.ok());
  // The window keeps only the last 128 blocks' introductions.
  EXPECT_EQ(admitted->introductions, (std::vector<SeedIntroduction>{{1129, seed(2)}}));
  // Seed 1 was last used 129 blocks ago, so it stays tracked although its introduction has left
  // the window.
  EXPECT_EQ(admitted->tracked.size(), 2u);
}

TEST(MergedSeeds, RefreshSetsLastSeen) {
  MergedSeedState s{{{seed(1), 100, 100}, {seed(2), 200, 250}}, {}};
  auto next = apply_merged_seed(s, seed(1), 300).value();
  // Only last_seen moves to 300. The introduction height stays at 100, so refreshing can't extend
  // a seed's 6144-block life.
  EXPECT_EQ(next.tracked, (std::vector<TrackedSeed>{{seed(1), 100, 300}, {seed(2), 200, 250}}));
  EXPECT_TRUE(next.introductions.empty());
}

TEST(MergedSeeds, FourthSeedDisplacesTheOneUsedLongestAgo) {
  MergedSeedState s{{{seed(5), 100, 400}, {seed(3), 100, 300}, {seed(4), 100, 300}}, {}};
  auto admission = check_merged_seed(s, seed(9), 500);
  ASSERT_TRUE(admission.ok());
  EXPECT_EQ(admission->kind, SeedAdmission::Kind::NewDisplacing);
  // last_seen 300 twice: the smaller seed bytes go.
  EXPECT_EQ(admission->displaced, seed(3));
  auto next = apply_merged_seed(s, seed(9), 500).value();
  // The survivors keep their order and the new seed goes at the end; the vector comparison depends
  // on that.
  EXPECT_EQ(next.tracked, (std::vector<TrackedSeed>{{seed(5), 100, 400}, {seed(4), 100, 300}, {seed(9), 500, 500}}));
  // With one of the three lapsed, nothing is displaced.
  EXPECT_EQ(check_merged_seed(s, seed(9), 660).value().kind, SeedAdmission::Kind::New);
  auto later = apply_merged_seed(s, seed(9), 660).value();
  // At 660, seeds 3 and 4 were both last used exactly 360 blocks ago and drop out, leaving room
  // without displacing seed 5.
  EXPECT_EQ(later.tracked, (std::vector<TrackedSeed>{{seed(5), 100, 400}, {seed(9), 660, 660}}));
}

TEST(MergedSeeds, Select) {
  EXPECT_FALSE(select_merged_seed(MergedSeedState{}, 10).has_value());
  MergedSeedState s{{{seed(1), 100, 300}, {seed(7), 100, 350}, {seed(8), 100, 350}}, {}};
  EXPECT_EQ(select_merged_seed(s, 400), seed(8));   // tie on last_seen: greater seed bytes
  EXPECT_EQ(select_merged_seed(s, 709), seed(8));
  EXPECT_FALSE(select_merged_seed(s, 710).has_value());  // all lapsed
}

TEST(MergedSeeds, EncodingRoundTripAndLimits) {
  MergedSeedState s{{{seed(1), 1, 2}, {seed(2), 3, 4}}, {{5, seed(6)}}};
  Encoder e;
  encode_merged_seed_state(s, e);
  // Each list has a u32 count. A tracked seed takes 32 + 8 + 8 = 48 bytes, and an introduction 8 +
  // 32 = 40.
  EXPECT_EQ(e.size(), 4 + 2 * 48 + 4 + 40);
  auto back = decode_exact(e.bytes(), decode_merged_seed_state);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);

  Encoder four;
  four.write_u32(4);
  auto too_many = decode_exact(four.bytes(), decode_merged_seed_state);
  ASSERT_FALSE(too_many.ok());
  // The count is refused before any entry is read: no entry follows it here, yet the error is the
  // limit and not a truncation.
  EXPECT_EQ(too_many.error(), DecodeError::too_long(4, 3));
  Encoder intros;
  intros.write_u32(0);
  intros.write_u32(65);
  EXPECT_EQ(decode_exact(intros.bytes(), decode_merged_seed_state).error(), DecodeError::too_long(65, 64));
}

}  // namespace
}  // namespace qmar
