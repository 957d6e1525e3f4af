/*
 * Pins down how deposits are counted per minute over a day, and how many extra stamp bits follow
 * from that load and from the store's fullness. Time is passed in as seconds: a ring starts at a
 * minute, counting adds to its current minute, and rolling moves it on and drops what is a day
 * old. A test must therefore roll before it counts deposits for a later minute. The bit tests sit
 * on exact thresholds and at integer limits, where wrapped arithmetic would give a wrong answer.
 */
#include "relay/deposit_ring.h"

#include <gtest/gtest.h>

#include <limits>

namespace qmar {
namespace {

// A ring at minute `minute` holding `per_minute[i]` deposits i minutes back.
DepositRing ring_with(std::uint64_t minute, std::uint64_t recent, std::uint64_t older_total = 0) {
  DepositRing r = new_deposit_ring(minute * 60);
  // The older deposits sit an hour back, outside the ten recent minutes.
  if (older_total > 0) {
    // Needs `minute` to be at least 60, or the subtraction wraps. The roll must come before the
    // recent deposits are counted, or they would land in the old minute.
    r = new_deposit_ring((minute - 60) * 60);
    for (std::uint64_t i = 0; i < older_total; ++i) count_deposit(r);
    roll_ring(r, minute * 60);
  }
  for (std::uint64_t i = 0; i < recent; ++i) count_deposit(r);
  return r;
}

TEST(DepositRing, RollingADayOrMoreClearsEverything) {
  DepositRing r = new_deposit_ring(100 * 60);
  for (int i = 0; i < 5; ++i) count_deposit(r);
  EXPECT_EQ(r.total, 5u);
  // Minute 1540 maps to the same slot as minute 100 (1540 % 1440 = 100), so an unchanged slot
  // index must not pass for no time gone by.
  roll_ring(r, (100 + 1440) * 60);
  EXPECT_EQ(r.total, 0u);
  for (std::uint32_t s : r.slots) EXPECT_EQ(s, 0u);
  EXPECT_EQ(r.current_minute, 100u + 1440u);
}

TEST(DepositRing, ARollByOneMinuteClearsExactlyOneSlot) {
  DepositRing r = new_deposit_ring(1000 * 60);
  for (int i = 0; i < 3; ++i) count_deposit(r);  // minute 1000
  roll_ring(r, 1001 * 60);
  for (int i = 0; i < 4; ++i) count_deposit(r);  // minute 1001
  // Minute 2439 uses slot 999, one short of minute 1000's slot; the next roll reaches slot 1000
  // and takes its 3 from the 7.
  roll_ring(r, (1000 + 1439) * 60);              // 1439 minutes on: minute 1000's slot survives
  EXPECT_EQ(r.total, 7u);
  roll_ring(r, (1000 + 1440) * 60);  // now its slot is reused: only its 3 go
  EXPECT_EQ(r.total, 4u);
  EXPECT_EQ(r.slots[1000 % 1440], 0u);
}

TEST(DepositRing, AClockThatStepsBackChangesNothing) {
  DepositRing r = new_deposit_ring(500 * 60);
  count_deposit(r);
  roll_ring(r, 400 * 60);
  EXPECT_EQ(r.current_minute, 500u);
  EXPECT_EQ(r.total, 1u);
}

// A counter that wrapped to 0 would make the heaviest load look like none.
TEST(DepositRing, CountersSaturate) {
  DepositRing r = new_deposit_ring(0);
  r.slots[0] = std::numeric_limits<std::uint32_t>::max();
  r.total = std::numeric_limits<std::uint64_t>::max();
  count_deposit(r);
  EXPECT_EQ(r.slots[0], std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(r.total, std::numeric_limits<std::uint64_t>::max());
}

// Each doubling of the last ten minutes over the base adds a bit: 2,000 against 1,000 gives 1, and
// 16,000 gives 4. The base is the larger of the baseline and the day's average per ten minutes,
// 288,000 / 144 = 2,000.
TEST(DepositRing, LoadBitsAgainstTheBaseline) {
  struct Case {
    std::uint64_t recent;
    std::uint64_t older;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {1'999, 0, 0}, {2'000, 0, 1}, {3'999, 0, 1}, {4'000, 0, 2}, {8'000, 0, 3}, {15'999, 0, 3}, {16'000, 0, 4},
      // 288,000 over the day: the base is 2,000, so 3,999 recent deposits need nothing.
      {3'999, 288'000 - 3'999, 0},
      {4'000, 288'000 - 4'000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.recent) + " recent, " + std::to_string(c.older) + " older");
    EXPECT_EQ(required_load_bits(ring_with(10'000, c.recent, c.older), 1'000), c.bits);
  }
}

TEST(DepositRing, OnlyTheLastTenMinutesAreRecent) {
  DepositRing r = new_deposit_ring(10'000 * 60);
  for (int i = 0; i < 2'000; ++i) count_deposit(r);
  roll_ring(r, 10'009 * 60);
  EXPECT_EQ(required_load_bits(r, 1'000), 1u);  // minute 10,000 is still among the ten
  // The window is now minutes 10,001 to 10,010, so all 2,000 deposits fall out of it.
  roll_ring(r, 10'010 * 60);
  EXPECT_EQ(required_load_bits(r, 1'000), 0u);
}

TEST(DepositRing, AMultipleBeyondSixtyFourBitsIsNeverReached) {
  DepositRing r = ring_with(10'000, 5);
  EXPECT_EQ(required_load_bits(r, std::numeric_limits<std::uint64_t>::max()), 0u);
  // A third of the maximum can be doubled once but not twice, so the overflow comes at a later
  // step than above.
  EXPECT_EQ(required_load_bits(r, std::numeric_limits<std::uint64_t>::max() / 3), 0u);
}

// The fuller of the two measures decides. In the last case, multiplying the item count before
// comparing would overflow.
TEST(FullnessBits, HalfAndThreeQuarters) {
  struct Case {
    std::uint64_t items, bytes, max_items, max_bytes;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {0, 499, 1'000, 1'000, 0},
      {0, 500, 1'000, 1'000, 2},  // exactly half the bytes
      {0, 749, 1'000, 1'000, 2},
      {750, 0, 1'000, 1'000, 4},  // exactly three quarters of the items
      {749, 0, 1'000, 1'000, 2},
      {0, 0, 1'000, 1'000, 0},
      {std::numeric_limits<std::uint64_t>::max(), 0, std::numeric_limits<std::uint64_t>::max(), 1, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(fullness_bits(c.items, c.bytes, c.max_items, c.max_bytes), c.bits);
}

TEST(BaseStampBits, CappedAtTwentyFour) {
  EXPECT_EQ(base_stamp_bits(4, 4, 18), 24u);
  EXPECT_EQ(base_stamp_bits(1, 2, 18), 21u);
  EXPECT_EQ(base_stamp_bits(0, 0, 0), 0u);
  // The plain 32-bit sum would wrap to 7, so the cap has to hold without relying on it.
  EXPECT_EQ(base_stamp_bits(4, 4, std::numeric_limits<std::uint32_t>::max()), 24u);
}

}  // namespace
}  // namespace qmar
