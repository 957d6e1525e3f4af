// Random operation sequences over both pools (pool_sequence.h). After every step each map
// must agree with its order set, the totals with the contents, and no map may pass its
// capacity.
#include <gtest/gtest.h>

#include <random>

#include "node/finality_pools/tests/pool_sequence.h"

namespace qmar::finality_pools {
namespace {

struct SeededChooser {
  std::mt19937_64 rng;
  std::uint64_t operator()(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); }
};

TEST(PoolRandom, InvariantsHoldAfterEveryStep) {
  std::uint64_t primary_seen = 0, secondary_seen = 0, held_seen = 0, given_up_seen = 0;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    test::PoolSequence s(SeededChooser{std::mt19937_64(seed)});
    for (int i = 0; i < 1500; ++i) {
      s.step();
      const std::string broken = s.broken();
      ASSERT_EQ(broken, "") << "after step " << i;
      primary_seen = std::max<std::uint64_t>(primary_seen, s.evidence().primary.size());
      secondary_seen = std::max<std::uint64_t>(secondary_seen, s.evidence().secondary.size());
      held_seen = std::max<std::uint64_t>(held_seen, s.evidence().held.size());
      given_up_seen = std::max<std::uint64_t>(given_up_seen, s.evidence().given_up_keys.size());
    }
  }
  // The sequences reached every map's capacity (so the eviction paths ran).
  EXPECT_EQ(primary_seen, 5u);
  EXPECT_EQ(secondary_seen, 4u);
  EXPECT_EQ(held_seen, 3u);
  EXPECT_GT(given_up_seen, 0u);
}

}  // namespace
}  // namespace qmar::finality_pools
