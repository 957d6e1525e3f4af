// The aux cache's limits: 16 templates per payout lock, 48 in all, only the latest tip's,
// the oldest going first.
#include "node/net/aux_cache.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace qmar {
namespace {

using test::filled_hash;

Hash256 numbered(std::uint8_t a, std::uint8_t b) {
  Hash256 h = filled_hash(a);
  h.bytes[31] = b;
  return h;
}

AuxBlockEntry entry(const Hash256& tip, const Hash256& lock, std::uint64_t time) {
  AuxBlockEntry e;
  e.block.header.parent = tip;
  e.block.header.time = time;
  e.payout_lock = lock;
  return e;
}

TEST(AuxCache, SeventeenthOfOneLockEvictsItsOldest) {
  AuxCache cache;
  const Hash256 tip = filled_hash(1);
  const Hash256 mine = filled_hash(0x20);
  const Hash256 other = filled_hash(0x30);
  file_aux_template(cache, tip, numbered(0xee, 0), entry(tip, other, 5));
  for (std::uint8_t i = 0; i < 16; ++i) file_aux_template(cache, tip, numbered(0xa0, i), entry(tip, mine, 100 + i));
  ASSERT_EQ(cache.entries.size(), 17u);
  file_aux_template(cache, tip, numbered(0xa1, 0), entry(tip, mine, 200));
  EXPECT_EQ(cache.entries.size(), 17u);
  EXPECT_FALSE(cache.entries.contains(numbered(0xa0, 0)));  // time 100, the lock's oldest
  EXPECT_TRUE(cache.entries.contains(numbered(0xee, 0)));   // the other lock's stays, older as it is
  EXPECT_TRUE(cache.entries.contains(numbered(0xa1, 0)));
}

TEST(AuxCache, FullCacheEvictsFromTheLockWithMostAndTheSmallestOnTies) {
  AuxCache cache;
  const Hash256 tip = filled_hash(1);
  // Three locks of 16 each: 48 in all.
  for (std::uint8_t l = 0; l < 3; ++l)
    for (std::uint8_t i = 0; i < 16; ++i)
      file_aux_template(cache, tip, numbered(static_cast<std::uint8_t>(0x10 + l), i),
                        entry(tip, filled_hash(static_cast<std::uint8_t>(0x50 - l)), 1000 + i));
  ASSERT_EQ(cache.entries.size(), 48u);
  file_aux_template(cache, tip, numbered(0x99, 0), entry(tip, filled_hash(0x77), 5000));
  EXPECT_EQ(cache.entries.size(), 48u);
  // Every lock holds 16: the smallest lock's bytes (0x4e..) loses its oldest entry.
  EXPECT_FALSE(cache.entries.contains(numbered(0x12, 0)));
  EXPECT_TRUE(cache.entries.contains(numbered(0x10, 0)));
  EXPECT_TRUE(cache.entries.contains(numbered(0x11, 0)));
}

TEST(AuxCache, EqualTimesGoBySmallerAuxHashAndATipChangePurges) {
  AuxCache cache;
  const Hash256 tip = filled_hash(1);
  const Hash256 lock = filled_hash(0x20);
  for (std::uint8_t i = 0; i < 16; ++i) file_aux_template(cache, tip, numbered(0xb0, static_cast<std::uint8_t>(15 - i)), entry(tip, lock, 7));
  file_aux_template(cache, tip, numbered(0xb1, 0), entry(tip, lock, 7));
  EXPECT_FALSE(cache.entries.contains(numbered(0xb0, 0)));
  EXPECT_TRUE(cache.entries.contains(numbered(0xb0, 1)));
  // The same aux hash again replaces its entry, after the lock's oldest made room anyway.
  file_aux_template(cache, tip, numbered(0xb1, 0), entry(tip, lock, 9));
  EXPECT_EQ(cache.entries.at(numbered(0xb1, 0)).block.header.time, 9u);
  EXPECT_FALSE(cache.entries.contains(numbered(0xb0, 1)));
  EXPECT_EQ(cache.entries.size(), 15u);

  const Hash256 next = filled_hash(2);
  file_aux_template(cache, next, numbered(0xc0, 0), entry(next, lock, 10));
  ASSERT_EQ(cache.entries.size(), 1u);
  EXPECT_TRUE(cache.entries.contains(numbered(0xc0, 0)));
}

TEST(AuxCache, PayoutIsStoredOnce) {
  AuxCache cache;
  store_aux_payout(cache, AuxPayoutSettings{filled_hash(3), true});
  store_aux_payout(cache, AuxPayoutSettings{filled_hash(4), false});
  EXPECT_EQ(cache.payout.payout_lock, filled_hash(3));
  EXPECT_TRUE(cache.payout.default_scrypt);
}

}  // namespace
}  // namespace qmar
