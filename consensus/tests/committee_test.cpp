#include "consensus/committee.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "consensus/tests/finality_fixture.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

Hash256 counting_seed() {
  Hash256 s;
  for (int i = 0; i < 32; ++i) s.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  return s;
}

// Values from an independent implementation of the 90-round swap-or-not shuffle.
TEST(Shuffle, MatchesReferenceValues) {
  const Hash256 seed = counting_seed();
  const std::vector<std::uint64_t> expected = {5, 2, 3, 1, 9, 6, 7, 4, 0, 8};
  for (std::uint64_t p = 0; p < 10; ++p) EXPECT_EQ(shuffled_index(p, 10, seed), expected[p]) << p;
  EXPECT_EQ(shuffled_indices(10, seed), expected);

  // Positions on both sides of a 256-position hash block.
  const Hash256 seed2 = sha256(as_bytes("qmar"));
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 172}, {1, 36}, {255, 69}, {256, 282}, {299, 232}};
  const auto all = shuffled_indices(300, seed2);
  for (auto [p, want] : cases) {
    EXPECT_EQ(shuffled_index(p, 300, seed2), want) << p;
    EXPECT_EQ(all[p], want) << p;
  }
}

TEST(Shuffle, IsAPermutationAndTrivialForOne) {
  EXPECT_EQ(shuffled_index(0, 1, counting_seed()), 0u);
  for (std::uint64_t n : {2u, 7u, 257u, 1000u}) {
    auto v = shuffled_indices(n, counting_seed());
    std::set<std::uint64_t> seen(v.begin(), v.end());
    EXPECT_EQ(seen.size(), n);
    EXPECT_EQ(*seen.rbegin(), n - 1);
  }
}

// The whole-list shuffle against the one-position walk at every position, for counts where
// a round's pivot often falls on either end (1 to 3) and counts around 256-position hash
// blocks: a pair range off by one or a bit read from the wrong position changes some entry.
TEST(Shuffle, WholeListMatchesEachPosition) {
  for (const Hash256& seed : {counting_seed(), sha256(as_bytes("qmar"))}) {
    for (std::uint64_t n : {1u, 2u, 3u, 4u, 255u, 256u, 257u, 512u, 777u}) {
      const auto all = shuffled_indices(n, seed);
      ASSERT_EQ(all.size(), n);
      for (std::uint64_t p = 0; p < n; ++p) ASSERT_EQ(all[p], shuffled_index(p, n, seed)) << "n " << n << " p " << p;
    }
  }
}

TEST(CommitteeSeed, TaggedOverWorkHashAndEpoch) {
  const NetworkParams& p = regtest_params();
  test::ListBranch branch(100);
  EXPECT_FALSE(committee_seed(p, 0, branch));
  // Epoch 7 reads the work hash of height 30.
  struct Fixed : BranchView {
    std::optional<Hash256> branch_ancestor_id(std::uint64_t) const override { return std::nullopt; }
    std::optional<Hash256> branch_work_hash_at(std::uint64_t h) const override {
      if (h != 30) return std::nullopt;
      Hash256 w;
      w.bytes.fill(0xab);
      return w;
    }
  } fixed;
  auto seed = committee_seed(p, 7, fixed);
  ASSERT_TRUE(seed);
  EXPECT_EQ(format_hash_hex(*seed), "2658ba8d779ca0c6a8ca46db23d512260bc01c09d3a712edc36bf37dec976d87");
  EXPECT_FALSE(committee_seed(p, 8, fixed));
  test::ListBranch short_branch(20);
  EXPECT_FALSE(committee_seed(p, 6, short_branch));  // needs height 25
  EXPECT_TRUE(committee_seed(p, 5, short_branch));
}

TEST(Committees, CutTheShuffledActiveValidatorsIntoSlots) {
  const NetworkParams& p = regtest_params();  // 3 slots
  struct Case {
    std::vector<std::uint64_t> weights;
    std::vector<Committee> expected;
  };
  const std::vector<Case> cases = {
      {{}, {{}, {}, {}}},
      {{0, 0}, {{}, {}, {}}},
      // Validator 2 has no weight: the active list is 0, 1, 3, 4, 5, 6.
      {{9, 9, 0, 9, 9, 9, 9}, {{5, 1}, {6, 4}, {0, 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(committees_from_weights(c.weights, p, counting_seed()), c.expected);

  // Fewer validators than slots: floor(n x i / S) leaves the first slots empty.
  auto two = committees_from_weights(std::vector<std::uint64_t>{1, 1}, p, counting_seed());
  ASSERT_EQ(two.size(), 3u);
  EXPECT_TRUE(two[0].empty());
  EXPECT_EQ(two[1].size() + two[2].size(), 2u);

  // Mainnet: 18 slots, every active validator exactly once.
  std::vector<std::uint64_t> w(100, 1);
  auto mc = committees_from_weights(w, mainnet_params(), counting_seed());
  ASSERT_EQ(mc.size(), 18u);
  std::set<std::uint32_t> seen;
  for (const auto& c : mc) seen.insert(c.begin(), c.end());
  EXPECT_EQ(seen.size(), 100u);
}

// The committees hold the active validators in the order of shuffled_index, cut as
// floor(n x i / S), for counts around the 256 positions of a round's block hash and counts
// of a few to some dozen positions (where a round's two runs of pairs are shorter than the
// four pairs the draw swaps at once, or end a few pairs past a multiple of four), with and
// without validators of no weight among them.
TEST(Committees, FollowTheShuffleOfEachPosition) {
  const NetworkParams& p = mainnet_params();
  // A list of over 2^16 validators (positions past two bytes) is checked
  // at every 97th position and each slot's last, as following each one through the rounds
  // costs 90 hashes.
  for (std::uint64_t count : {2u, 7u, 8u, 9u, 15u, 16u, 17u, 30u, 257u, 511u, 777u, 1025u, 70001u}) {
    const std::uint64_t stride = count > 65536 ? 97 : 1;
    for (std::uint64_t idle_every : {0u, 3u}) {
      SCOPED_TRACE(testing::Message() << count << " validators, idle every " << idle_every);
      std::vector<std::uint64_t> weights(count, 5);
      std::vector<std::uint32_t> active;
      for (std::uint64_t i = 0; i < count; ++i) {
        if (idle_every != 0 && i % idle_every == 1) weights[i] = 0;
        else active.push_back(static_cast<std::uint32_t>(i));
      }
      const Hash256 seed = sha256(as_bytes("committees"));
      const auto got = committees_from_weights(weights, p, seed);
      const std::uint64_t n = active.size(), slots = got.size();
      ASSERT_GT(slots, 1u);
      for (std::uint64_t i = 0; i < slots; ++i) {
        const std::uint64_t first = n * i / slots, end = n * (i + 1) / slots;
        ASSERT_EQ(got[i].size(), end - first) << "slot " << i;
        for (std::uint64_t q = first; q < end; ++q) {
          if ((q - first) % stride != 0 && q + 1 != end) continue;
          ASSERT_EQ(got[i][q - first], active[shuffled_index(q, n, seed)]) << "slot " << i << ", position " << q;
        }
      }
    }
  }
}

// Every member and the order of the committees of 100,000 validators, one in seven of them
// without weight, as one digest of each slot's size and members: the draw's figures from
// before its rounds could be run in steps, so that any change to how the rounds run (lanes,
// steps, the hashing of a round's blocks) keeps every committee bit for bit. The stepped
// draw gives the same committees for any cut of the rounds.
TEST(Committees, KnownDrawOfAHundredThousandValidators) {
  std::vector<std::uint64_t> weights(100'000, 5);
  for (std::size_t i = 3; i < weights.size(); i += 7) weights[i] = 0;
  const Hash256 seed = sha256(as_bytes("committees"));
  const auto digest = [](const std::vector<Committee>& all) {
    Sha256 h;
    const auto put = [&h](std::uint32_t v) {
      const std::uint8_t le[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                  static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
      h.update(ByteSpan(le, 4));
    };
    for (const Committee& c : all) {
      put(static_cast<std::uint32_t>(c.size()));
      for (std::uint32_t v : c) put(v);
    }
    return format_hash_hex(h.finalize());
  };
  const auto whole = committees_from_weights(weights, mainnet_params(), seed);
  ASSERT_EQ(whole.size(), 18u);
  EXPECT_EQ(digest(whole), "bb97904ee67a8e9fcfee1c3aeac4f0d1ab0cf703907a0d8b1a29fd0fd9d72619");

  // Cuts of one round, of rounds that don't divide the 90, and none before the committees.
  for (unsigned step : {1u, 7u, 9u, 0u}) {
    CommitteeDraw draw(weights, mainnet_params(), seed);
    if (step != 0)
      while (draw.rounds_left() > 0) draw.shuffle(step);
    EXPECT_EQ(draw.rounds_left(), step == 0 ? SHUFFLE_ROUNDS : 0u) << step;
    EXPECT_EQ(draw.committees(), whole) << step;
  }
  // No validator with weight: nothing to shuffle, every slot empty.
  CommitteeDraw none(std::vector<std::uint64_t>(10, 0), mainnet_params(), seed);
  EXPECT_EQ(none.rounds_left(), 0u);
  EXPECT_EQ(none.committees(), std::vector<Committee>(18));
}

// The draw's processor-specific forms (SHA instructions for a round's hashes, eight pairs
// swapped at a time) against its portable ones, which processors without them take: the
// same shuffles and committees for counts around the hash blocks and the lanes' widths,
// and the portable form gives the known draw too.
TEST(Committees, PortableFormsDrawTheSameCommittees) {
  const Hash256 seed = sha256(as_bytes("committees"));
  for (std::uint64_t count : {1u, 2u, 3u, 8u, 15u, 16u, 17u, 31u, 255u, 256u, 257u, 513u, 777u, 70001u}) {
    SCOPED_TRACE(count);
    // `count` validators with weight, and one in five of the list without: the draw runs
    // over the active ones, so their number is the one around the widths.
    std::vector<std::uint64_t> weights;
    for (std::uint64_t active = 0; active < count;) {
      if (weights.size() % 5 == 1) {
        weights.push_back(0);
      } else {
        weights.push_back(5);
        ++active;
      }
    }
    const auto fast_order = shuffled_indices(count, seed);
    const auto fast = committees_from_weights(weights, mainnet_params(), seed);
    PortableDrawOnThisThread portable;
    EXPECT_EQ(shuffled_indices(count, seed), fast_order);
    EXPECT_EQ(committees_from_weights(weights, mainnet_params(), seed), fast);
  }
  std::vector<std::uint64_t> weights(100'000, 5);
  for (std::size_t i = 3; i < weights.size(); i += 7) weights[i] = 0;
  const auto fast = committees_from_weights(weights, mainnet_params(), seed);
  std::vector<Committee> portable_draw;
  {
    PortableDrawOnThisThread portable;
    portable_draw = committees_from_weights(weights, mainnet_params(), seed);
  }
  EXPECT_EQ(portable_draw, fast);
}

}  // namespace
}  // namespace qmar
