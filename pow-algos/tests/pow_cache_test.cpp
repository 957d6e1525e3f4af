/*
 * Drives a PowCache through recording engines and checks which entries it keeps, evicts and builds
 * again. Each test makes a Recorder, hands its engines to new_pow_cache, then compares the
 * recorded builds with what the cache says it holds. Every successful get moves one shared tick
 * forward, whether it hits or builds, and the expected evictions follow from the tick at which an
 * entry was last used.
 */
#include "pow-algos/pow_cache.h"

#include <gtest/gtest.h>

#include <vector>

#include "pow-algos/tests/fake_kawpow.h"

namespace qmar {
namespace {

using test::FakeKawPowVerifier;

// Repeats one byte through the whole hash, so different arguments give different cache keys.
Hash256 seed(std::uint8_t b) {
  Hash256 h;
  h.bytes.fill(b);
  return h;
}

// Engines whose RandomX machines are empty placeholders (a real one costs a second and
// 256 MiB), recording which seeds were built.
struct Recorder {
  FakeKawPowVerifier verifier;
  std::vector<Hash256> randomx_builds;
  std::vector<std::uint64_t> kawpow_builds;
  // Read at each build, so a test can switch failures on after the cache has been made.
  bool randomx_fails = false;

  // Both functions capture this, so the Recorder must stay in place and outlive the cache that
  // holds them. They record the key before building, which means a failed build shows up in the
  // lists as well.
  PowEngines engines() {
    PowEngines e;
    e.randomx = [this](const Hash256& s) -> Result<RandomXVm, PowEngineError> {
      randomx_builds.push_back(s);
      if (randomx_fails) return Err{PowEngineError::randomx(RANDOMX_CACHE_ALLOC_FAILED)};
      return RandomXVm{};
    };
    e.kawpow = [this](std::uint64_t epoch) {
      kawpow_builds.push_back(epoch);
      return create_kawpow_context(verifier, epoch);
    };
    return e;
  }
};

// Zero capacities are raised to one. With a single slot, getting epoch 2 pushes out epoch 1.
TEST(PowCache, CapacitiesAreAtLeastOne) {
  Recorder r;
  PowCache cache = new_pow_cache(0, 0, r.engines());
  EXPECT_EQ(cache.randomx_capacity(), 1u);
  EXPECT_EQ(cache.kawpow_capacity(), 1u);
  EXPECT_EQ(cache.tick(), 0u);
  ASSERT_TRUE(cache.get_kawpow_context(1).ok());
  ASSERT_TRUE(cache.get_kawpow_context(2).ok());
  EXPECT_EQ(cache.kawpow_size(), 1u);
  EXPECT_FALSE(cache.has_kawpow_context(1));
}

TEST(PowCache, EvictsTheLeastRecentlyUsedContext) {
  Recorder r;
  PowCache cache = new_pow_cache(1, 2, r.engines());
  // Ticks 1 to 4: 5 and 6 are built, 5 is found again at tick 3, and 7 needs a slot. By then 6 was
  // last used at tick 2 and 5 at tick 3, so 6 goes.
  for (std::uint64_t epoch : {5, 6, 5, 7}) {
    auto ctx = cache.get_kawpow_context(epoch);
    ASSERT_TRUE(ctx.ok());
    EXPECT_EQ((*ctx)->epoch(), epoch);
  }
  EXPECT_EQ(r.kawpow_builds, (std::vector<std::uint64_t>{5, 6, 7}));
  EXPECT_TRUE(cache.has_kawpow_context(5));
  EXPECT_FALSE(cache.has_kawpow_context(6));
  EXPECT_TRUE(cache.has_kawpow_context(7));
  EXPECT_EQ(cache.tick(), 4u);
}

TEST(PowCache, HasDoesNotCountAsUse) {
  Recorder r;
  PowCache cache = new_pow_cache(1, 2, r.engines());
  ASSERT_TRUE(cache.get_kawpow_context(5).ok());
  ASSERT_TRUE(cache.get_kawpow_context(6).ok());
  // Asking about 5 must not refresh it: 5 stays the least recently used.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(cache.has_kawpow_context(5));
  // Asking for a seed that isn't there neither builds it nor moves the tick, which stays at 2 from
  // the two gets.
  EXPECT_FALSE(cache.has_randomx_vm(seed(1)));
  EXPECT_EQ(cache.tick(), 2u);
  ASSERT_TRUE(cache.get_kawpow_context(7).ok());
  EXPECT_FALSE(cache.has_kawpow_context(5));
  EXPECT_TRUE(cache.has_kawpow_context(6));
}

TEST(PowCache, OneTickForBothKinds) {
  Recorder r;
  PowCache cache = new_pow_cache(2, 2, r.engines());
  ASSERT_TRUE(cache.get_randomx_vm(seed(1)).ok());
  ASSERT_TRUE(cache.get_kawpow_context(0).ok());
  ASSERT_TRUE(cache.get_randomx_vm(seed(2)).ok());
  ASSERT_TRUE(cache.get_randomx_vm(seed(1)).ok());
  EXPECT_EQ(cache.tick(), 4u);
  // seed 2 was used at tick 3, seed 1 at tick 4: a third seed evicts seed 2.
  ASSERT_TRUE(cache.get_randomx_vm(seed(3)).ok());
  EXPECT_TRUE(cache.has_randomx_vm(seed(1)));
  EXPECT_FALSE(cache.has_randomx_vm(seed(2)));
  // Seed 1 is listed once, since its second get at tick 4 was a hit.
  EXPECT_EQ(r.randomx_builds, (std::vector<Hash256>{seed(1), seed(2), seed(3)}));
}

TEST(PowCache, NewSeedReplacesTheOnlyMachine) {
  Recorder r;
  PowCache cache = new_pow_cache(1, 2, r.engines());
  ASSERT_TRUE(cache.get_randomx_vm(seed(1)).ok());
  ASSERT_TRUE(cache.get_randomx_vm(seed(1)).ok());
  // The second get of the same seed finds the machine; only the next seed causes a build.
  EXPECT_EQ(r.randomx_builds.size(), 1u);
  ASSERT_TRUE(cache.get_randomx_vm(seed(2)).ok());
  EXPECT_EQ(cache.randomx_size(), 1u);
  EXPECT_TRUE(cache.has_randomx_vm(seed(2)));
}

TEST(PowCache, ReleasingUnusedMachinesKeepsThoseUsedSinceAndEveryKawPowContext) {
  Recorder r;
  PowCache cache = new_pow_cache(5, 2, r.engines());
  for (std::uint8_t s : {1, 2, 3}) ASSERT_TRUE(cache.get_randomx_vm(seed(s)).ok());  // ticks 1, 2, 3
  ASSERT_TRUE(cache.get_kawpow_context(4).ok());                                      // tick 4
  ASSERT_TRUE(cache.get_randomx_vm(seed(1)).ok());                                    // tick 5
  // Seeds 2 and 3 were last used at ticks 2 and 3, seed 1 at tick 5. Two are released, so a last
  // use exactly at the given tick counts as unused since.
  EXPECT_EQ(cache.release_randomx_unused_since(3), 2u);
  EXPECT_TRUE(cache.has_randomx_vm(seed(1)));
  EXPECT_FALSE(cache.has_randomx_vm(seed(2)));
  EXPECT_FALSE(cache.has_randomx_vm(seed(3)));
  EXPECT_TRUE(cache.has_kawpow_context(4));
  // A released seed is built again on its next use.
  ASSERT_TRUE(cache.get_randomx_vm(seed(2)).ok());
  EXPECT_EQ(r.randomx_builds, (std::vector<Hash256>{seed(1), seed(2), seed(3), seed(2)}));
  // Uses start at tick 1, so a bound of 0 releases nothing.
  EXPECT_EQ(cache.release_randomx_unused_since(0), 0u);
}

// With one slot per kind, the old entry is dropped before the new one is built. A failed build
// therefore leaves the slot empty instead of keeping the old entry.
TEST(PowCache, FailedBuildLosesTheEvictedEntryToo) {
  Recorder r;
  PowCache cache = new_pow_cache(1, 1, r.engines());
  ASSERT_TRUE(cache.get_randomx_vm(seed(1)).ok());
  r.randomx_fails = true;
  auto failed = cache.get_randomx_vm(seed(2));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "RandomX: the cache couldn't be allocated");
  EXPECT_EQ(cache.randomx_size(), 0u);

  r.verifier.failing_epochs.insert(9);
  // The RandomX failure switch is still on here, yet the KawPow build succeeds: the two kinds fail
  // independently.
  ASSERT_TRUE(cache.get_kawpow_context(8).ok());
  auto kp = cache.get_kawpow_context(9);
  ASSERT_FALSE(kp.ok());
  EXPECT_EQ(kp.error().text(), "KawPow: the epoch 9 context couldn't be allocated");
  EXPECT_FALSE(cache.has_kawpow_context(8));
  EXPECT_FALSE(cache.has_kawpow_context(9));
  // An engine error past the epoch bound surfaces the same way.
  EXPECT_EQ(cache.get_kawpow_context(40000).error(),
            PowCacheError(PowEngineError::kawpow_epoch(40000)));
}

TEST(PowCacheError, Texts) {
  EXPECT_EQ(PowCacheError(PowCacheError::Kind::RandomXMissing).text(), "a RandomX VM went missing");
  EXPECT_EQ(PowCacheError(PowCacheError::Kind::KawPowMissing).text(), "a KawPow context went missing");
}

}  // namespace
}  // namespace qmar
