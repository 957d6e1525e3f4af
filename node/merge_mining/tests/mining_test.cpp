// Grinding on every core: a target the calling thread does not meet alone is met by the
// workers, and a stop request ends the search.
#include "node/merge_mining/mining.h"

#include <gtest/gtest.h>

#include "consensus/block_header.h"
#include "consensus/params.h"
#include "consensus/pow_rules.h"

namespace qmar::mining {
namespace {

BlockHeader hard_header(std::uint32_t bits) {
  BlockHeader h;
  h.version = 4;
  h.time = 1'700'000'000;
  h.bits = bits;
  h.algo = 0;
  h.parent.bytes[0] = 0x42;
  return h;
}

TEST(GrindOnAllCores, MeetsATargetTheFirstTriesMiss) {
  // About one header in 2^16 meets these bits: the workers take over from the calling thread.
  BlockHeader h = hard_header(0x1f00ffff);
  std::atomic<bool> stop{false};
  auto found = grind_on_all_cores(h, 1, regtest_params(), stop);
  ASSERT_TRUE(found.ok()) << found.error().text();
  ASSERT_TRUE(*found);
  EXPECT_TRUE(hash_meets_target(header_hash(h), false, *checked_compact_to_target(h.bits)));
}

TEST(GrindOnAllCores, StopsWhenAskedAndRefusesWhatItCannotGrind) {
  BlockHeader h = hard_header(0x1a00ffff);  // far beyond reach
  std::atomic<bool> stop{true};
  auto stopped = grind_on_all_cores(h, 1, regtest_params(), stop);
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE(*stopped);

  BlockHeader randomx = hard_header(0x207fffff);
  randomx.algo = 2;
  std::atomic<bool> go{false};
  auto refused = grind_on_all_cores(randomx, 1, regtest_params(), go);
  EXPECT_FALSE(refused.ok());
  BlockHeader bad_bits = hard_header(0x00000000);
  EXPECT_FALSE(grind_on_all_cores(bad_bits, 1, regtest_params(), go).ok());
}

}  // namespace
}  // namespace qmar::mining
