#include "node/chain/pow_check_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pow-algos/randomx_engine.h"
#include "testing/test_util.h"

namespace qmar::chain {
namespace {

using test::filled_hash;
using K = BlockError::Kind;

Bytes blob_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Engines that cannot build anything: a check that reaches them has hashed nothing.
PowEngines failing_engines() {
  PowEngines e;
  e.randomx = [](const Hash256&) -> Result<RandomXVm, PowEngineError> {
    return Err{PowEngineError::randomx(RANDOMX_CACHE_ALLOC_FAILED)};
  };
  e.kawpow = [](std::uint64_t epoch) -> Result<KawPowContext, PowEngineError> {
    return Err{PowEngineError::kawpow_alloc(epoch)};
  };
  return e;
}

// One real RandomX cache for the whole suite: building it takes about a second.
class PowCheckContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cache_ = new PowCache(new_pow_cache(5, 2));
    auto vm = cache_->get_randomx_vm(seed());
    ASSERT_TRUE(vm.ok());
    real_ = new Hash256(randomx_hash(**vm, blob_of("header")));
  }
  static void TearDownTestSuite() {
    delete real_;
    delete cache_;
  }
  static Hash256 seed() { return filled_hash(0x5e); }
  static const Hash256& real() { return *real_; }

  static RandomXResult entry(std::string_view blob, const U256& target, const Hash256& hash) {
    RandomXResult e = randomx_result_key(seed(), blob_of(blob), target);
    e.hash = hash;
    return e;
  }

  static PowCache* cache_;
  static Hash256* real_;
  RandomXResultQueue queue;
};
PowCache* PowCheckContextTest::cache_ = nullptr;
Hash256* PowCheckContextTest::real_ = nullptr;

TEST_F(PowCheckContextTest, IdenticalEntriesAreUsedOnceEachInOrder) {
  const U256 easy = U256::max();
  queue.push(entry("header", easy, filled_hash(1)));
  queue.push(entry("header", easy, filled_hash(2)));
  PowCheckContext ctx(*cache_, queue);
  EXPECT_EQ(ctx.randomx_check(seed(), blob_of("header"), easy).value(), filled_hash(1));
  EXPECT_EQ(ctx.randomx_check(seed(), blob_of("header"), easy).value(), filled_hash(2));
  EXPECT_EQ(ctx.randomx_check(seed(), blob_of("header"), easy).value(), real());
  EXPECT_TRUE(queue.empty());
}

TEST_F(PowCheckContextTest, KeyIsSeedBlobAndTarget) {
  const U256 easy = U256::max();
  queue.push(entry("header", easy - U256(1), filled_hash(1)));  // another target
  queue.push(entry("other blob", easy, filled_hash(2)));
  RandomXResult other_seed = entry("header", easy, filled_hash(3));
  other_seed.seed = filled_hash(0x5f);
  queue.push(other_seed);
  PowCheckContext ctx(*cache_, queue);
  EXPECT_EQ(ctx.randomx_check(seed(), blob_of("header"), easy).value(), real());
  EXPECT_EQ(queue.size(), 3u);
}

// Computed and queued hashes face the same comparison, at the edge of the target. A queued
// hash above its target used to pass unchecked.
TEST_F(PowCheckContextTest, TargetEdgeForComputedAndQueuedHashes) {
  const U256 exact = U256::from_le(real().bytes);
  struct Case {
    const char* name;
    U256 target;
    bool queued;
    bool passes;
  };
  const Case cases[] = {
      {"computed, equal", exact, false, true},
      {"computed, one below the hash", exact - U256(1), false, false},
      {"queued, equal", exact, true, true},
      {"queued, one below the hash", exact - U256(1), true, false},
      {"queued, far below the hash", U256(0), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RandomXResultQueue q;
    if (c.queued) q.push(entry("header", c.target, real()));
    PowCheckContext ctx(*cache_, q);
    auto got = ctx.randomx_check(seed(), blob_of("header"), c.target);
    if (c.passes) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, real());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, K::InsufficientWork);
    }
    EXPECT_TRUE(q.empty());  // a matching entry is spent whatever the verdict
  }
}

TEST(RandomXQueue, HoldsAtMostItsCapDroppingTheOldest) {
  RandomXResultQueue q;
  auto key = [](std::uint8_t n) { return randomx_result_key(filled_hash(n), Bytes{n}, U256(n)); };
  for (std::size_t n = 0; n <= RANDOMX_QUEUE_CAP; ++n) {
    RandomXResult e = key(static_cast<std::uint8_t>(n));
    e.hash = filled_hash(static_cast<std::uint8_t>(n));
    q.push(e);
  }
  EXPECT_EQ(q.size(), RANDOMX_QUEUE_CAP);
  const RandomXResult first = key(0), second = key(1);
  EXPECT_FALSE(q.take(first.seed, first.blob_hash, first.target).has_value());
  EXPECT_EQ(q.take(second.seed, second.blob_hash, second.target), filled_hash(1));
  EXPECT_EQ(q.size(), RANDOMX_QUEUE_CAP - 1);
}

// Pushes and takes in a long mixed order against a plain list of entries kept in arrival
// order. The keys share seeds, blobs and targets in pairs, and some blob hashes agree in
// their first eight bytes and differ after them, so a look that trusts a partial match, a
// slot handed out twice, or an order lost when an entry leaves from the middle or the full
// queue drops its oldest gives another hash, or none, than the list does.
TEST(RandomXQueue, AgreesWithAListInArrivalOrder) {
  std::vector<RandomXResult> keys;
  for (std::uint8_t n = 0; n < 12; ++n) {
    RandomXResult k;
    k.seed = filled_hash(n % 2);
    k.blob_hash = filled_hash(static_cast<std::uint8_t>(0x40 + n / 3));
    k.blob_hash.bytes[31] = static_cast<std::uint8_t>(n % 3 == 2);  // same first bytes, another hash
    k.target = U256(n % 3 == 1 ? 7 : 9).to_le();
    keys.push_back(k);
  }
  RandomXResultQueue q;
  std::deque<RandomXResult> list;
  std::uint64_t rng = 0x9e3779b97f4a7c15;
  auto next = [&] {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  for (int step = 0; step < 20'000; ++step) {
    const std::uint64_t r = next();
    RandomXResult e = keys[(r >> 8) % keys.size()];
    // Phases that mostly push (the queue fills and drops its oldest) and mostly take.
    const bool push = (r & 0xff) < ((step / 500) % 2 == 0 ? 200u : 60u);
    if (push) {
      e.hash = filled_hash(static_cast<std::uint8_t>(step));
      e.hash.bytes[0] = static_cast<std::uint8_t>(step >> 8);
      q.push(e);
      if (list.size() == RANDOMX_QUEUE_CAP) list.pop_front();
      list.push_back(e);
    } else {
      auto it = std::find_if(list.begin(), list.end(), [&](const RandomXResult& x) {
        return x.seed == e.seed && x.blob_hash == e.blob_hash && x.target == e.target;
      });
      std::optional<Hash256> want;
      if (it != list.end()) {
        want = it->hash;
        list.erase(it);
      }
      ASSERT_EQ(q.take(e.seed, e.blob_hash, e.target), want) << "step " << step;
    }
    ASSERT_EQ(q.size(), list.size()) << "step " << step;
  }
}

Hash256 numbered_id(std::size_t n) {
  Hash256 id;
  for (std::size_t i = 0; i < 8; ++i) id.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

TEST(CheckedHeaders, HoldsAtMostItsCapAndAnIdTakenInAgainOutlivesItsFirstPlace) {
  CheckedHeaders held;
  const CheckedHeader at_100{filled_hash(1), U256(5), 100};
  for (std::size_t n = 0; n < CHECKED_HEADERS_CAP; ++n) held.insert(numbered_id(n), at_100);
  // Id 1 leaves early and comes back last; its first place in the order must not drop it.
  held.erase(numbered_id(1));
  held.insert(numbered_id(1), CheckedHeader{filled_hash(2), U256(6), 50});
  // A second insertion of a held id keeps the first record.
  held.insert(numbered_id(2), CheckedHeader{filled_hash(3), U256(7), 0});
  for (std::size_t n = CHECKED_HEADERS_CAP; n < CHECKED_HEADERS_CAP + 3; ++n) held.insert(numbered_id(n), at_100);
  EXPECT_LE(held.size(), CHECKED_HEADERS_CAP);
  EXPECT_FALSE(held.find(numbered_id(0), 100).has_value()) << "the oldest goes first";
  ASSERT_TRUE(held.find(numbered_id(1), 100).has_value());
  EXPECT_EQ(held.find(numbered_id(1), 100)->pow_hash, filled_hash(2));
  EXPECT_FALSE(held.find(numbered_id(2), 100).has_value()) << "its first place came up, and it was not taken in again";
  EXPECT_TRUE(held.find(numbered_id(CHECKED_HEADERS_CAP + 2), 100).has_value());
  // The clock rule held when it was checked, so only at that time or later.
  EXPECT_FALSE(held.find(numbered_id(CHECKED_HEADERS_CAP + 2), 99).has_value());
  EXPECT_TRUE(held.find(numbered_id(1), 50).has_value());
}

// Passes every ten minutes over machines used at chosen minutes: a machine goes once it
// has gone unused for the whole idle time, counted from a pass, and not before.
TEST(IdleRandomXRelease, AMachineGoesAfterItsIdleTimeAndOneStillInUseStays) {
  PowEngines placeholders;
  placeholders.randomx = [](const Hash256&) -> Result<RandomXVm, PowEngineError> { return RandomXVm{}; };
  placeholders.kawpow = failing_engines().kawpow;
  PowCache cache = new_pow_cache(5, 2, placeholders);
  IdleRandomXRelease release;
  const std::chrono::steady_clock::time_point t0{};
  const Hash256 a = filled_hash(0xa), b = filled_hash(0xb), c = filled_hash(0xc);
  // Uses just after the minutes a: 0, 20; b: 0; c: 30; a pass at 9 past each ten minutes.
  const std::map<int, std::vector<Hash256>> uses{{0, {b, a}}, {20, {a}}, {30, {c}}};
  struct Pass {
    int minute;
    std::size_t released;
    bool a_held, b_held, c_held;
  };
  const Pass passes[] = {
      {0, 0, true, true, false},  {10, 0, true, true, false}, {20, 0, true, true, false},
      {30, 1, true, false, true},  // b: unused for the 30 minutes since the pass at 9
      {40, 0, true, false, true},  // a was used after the pass at 19
      {50, 1, false, false, true}, {60, 1, false, false, false},
  };
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.minute);
    if (auto it = uses.find(p.minute); it != uses.end()) {
      for (const Hash256& seed : it->second) ASSERT_TRUE(cache.get_randomx_vm(seed).ok());
    }
    const std::chrono::steady_clock::time_point now = t0 + std::chrono::minutes(p.minute) + std::chrono::minutes(9);
    EXPECT_EQ(release.pass(cache, now), p.released);
    EXPECT_EQ(cache.has_randomx_vm(a), p.a_held);
    EXPECT_EQ(cache.has_randomx_vm(b), p.b_held);
    EXPECT_EQ(cache.has_randomx_vm(c), p.c_held);
  }
}

// A queued result needs no machine; without one, the cache's failure comes back unchanged.
TEST(PowCheckContextEngines, FailuresPassThroughAndQueueNeedsNoMachine) {
  PowCache cache = new_pow_cache(5, 2, failing_engines());
  RandomXResultQueue q;
  RandomXResult e = randomx_result_key(filled_hash(1), blob_of("b"), U256::max());
  e.hash = filled_hash(0);
  q.push(e);
  PowCheckContext ctx(cache, q);
  EXPECT_EQ(ctx.randomx_check(filled_hash(1), blob_of("b"), U256::max()).value(), filled_hash(0));

  const std::string randomx_failure = BlockError::pow_engine(PowEngineError::randomx(RANDOMX_CACHE_ALLOC_FAILED).text()).text();
  auto miss = ctx.randomx_check(filled_hash(1), blob_of("b"), U256::max());
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().text(), randomx_failure);
  auto vm = ctx.randomx_vm(filled_hash(1));
  ASSERT_FALSE(vm.ok());
  EXPECT_EQ(vm.error().text(), randomx_failure);
  auto kawpow = ctx.kawpow_context(7);
  ASSERT_FALSE(kawpow.ok());
  EXPECT_EQ(kawpow.error().text(), BlockError::pow_engine(PowEngineError::kawpow_alloc(7).text()).text());

  const RandomXCheck checks[] = {{filled_hash(2), blob_of("x"), U256::max()}, {filled_hash(2), blob_of("y"), U256::max()}};
  for (const auto& verdict : hash_randomx_group(cache, checks, 4)) {
    ASSERT_FALSE(verdict.ok());
    EXPECT_EQ(verdict.error().text(), randomx_failure);
  }
}

// A group hashed on several machines gives each check what one machine gives it, and once
// queued, the header checks find every hash without a machine of their own.
TEST_F(PowCheckContextTest, GroupOnSeveralMachinesMatchesOneMachine) {
  std::vector<RandomXCheck> checks;
  for (int i = 0; i < 12; ++i) {
    checks.push_back({seed(), blob_of("header " + std::to_string(i)), i % 3 == 0 ? U256(0) : U256::max()});
  }
  checks.push_back({seed(), blob_of("header"), U256::max()});
  const auto verdicts = hash_randomx_group(*cache_, checks, 4);
  ASSERT_EQ(verdicts.size(), checks.size());
  auto vm = cache_->get_randomx_vm(seed());
  ASSERT_TRUE(vm.ok());
  for (std::size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(i);
    if (checks[i].target == U256(0)) {
      ASSERT_FALSE(verdicts[i].ok());
      EXPECT_EQ(verdicts[i].error().kind, K::InsufficientWork);
    } else {
      ASSERT_TRUE(verdicts[i].ok());
      EXPECT_EQ(*verdicts[i], randomx_hash(**vm, checks[i].blob));
    }
  }
  EXPECT_EQ(*verdicts.back(), real());

  queue_randomx_group(*cache_, queue, checks, hashing_threads());
  EXPECT_EQ(queue.size(), checks.size());
  PowCache no_machines = new_pow_cache(1, 1, failing_engines());
  PowCheckContext ctx(no_machines, queue);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    auto got = ctx.randomx_check(checks[i].seed, checks[i].blob, checks[i].target);
    EXPECT_EQ(got.ok(), verdicts[i].ok()) << i;
    if (got.ok()) {
      EXPECT_EQ(*got, *verdicts[i]);
    }
  }
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace qmar::chain
