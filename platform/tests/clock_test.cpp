/*
 * Checks a clock that moves only by hand, the system's clock behind the same interface, and the
 * division of Unix seconds into days. The manual clock holds a wall time and a monotonic time:
 * advancing moves both, while setting the wall time touches the first alone.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace qmar {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(1'700'000'000);
  const MonotonicTime start = clock.monotonic();
  EXPECT_EQ(clock.unix_seconds(), 1'700'000'000u);
  // Real time passes here, so a clock that followed the system's would fail the monotonic
  // comparison below.
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(clock.unix_seconds(), 1'700'000'000u);
  EXPECT_EQ(clock.monotonic(), start);

  clock.advance(1500ms);
  EXPECT_EQ(clock.monotonic() - start, 1500ms);
  EXPECT_EQ(clock.unix_seconds(), 1'700'000'001u);
  clock.advance(500ms);  // the half second left over adds up to a whole one
  EXPECT_EQ(clock.unix_seconds(), 1'700'000'002u);
  EXPECT_EQ(clock.monotonic() - start, 2s);
}

TEST(ManualClock, SettingTheWallTimeLeavesTheMonotonicTimeAlone) {
  ManualClock clock(5'000);
  clock.advance(3s);
  const MonotonicTime before = clock.monotonic();
  clock.set_unix_seconds(100);  // the system's time was set back
  EXPECT_EQ(clock.unix_seconds(), 100u);
  EXPECT_EQ(clock.monotonic(), before);
  clock.advance(1s);
  EXPECT_EQ(clock.unix_seconds(), 101u);
}

TEST(SystemClock, ReadsTheSystemsTime) {
  const Clock& clock = system_clock();
  const std::uint64_t wall = clock.unix_seconds();
  EXPECT_GT(wall, 1'600'000'000u);  // after September 2020
  const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // `wall` was read before `expected`, so it can't be ahead of it; the two seconds of slack below
  // allow for a slow run between the two reads.
  EXPECT_LE(static_cast<std::int64_t>(wall), expected);
  EXPECT_GE(static_cast<std::int64_t>(wall) + 2, expected);
  const MonotonicTime a = clock.monotonic();
  const MonotonicTime b = clock.monotonic();
  EXPECT_LE(a, b);
}

TEST(UtcDay, IsUnixSecondsOverADay) {
  EXPECT_EQ(utc_day(0), 0u);
  EXPECT_EQ(utc_day(86'399), 0u);
  EXPECT_EQ(utc_day(86'400), 1u);
  // 1,700,000,000 / 86,400 is about 19,675.9: the part day is dropped, not rounded up.
  EXPECT_EQ(utc_day(1'700'000'000), 19'675u);
}

}  // namespace
}  // namespace qmar
