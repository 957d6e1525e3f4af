// The block-time clock check against its vectors.
#include "node/net/clock_check.h"

#include <gtest/gtest.h>

#include <vector>

namespace qmar {
namespace {

constexpr std::uint64_t NOW = 1'000'000;

// Samples arriving one minute apart up to now, with the given lags (oldest first).
std::vector<BlockTimeSample> with_lags(const std::vector<std::uint64_t>& lags) {
  std::vector<BlockTimeSample> out;
  for (std::size_t i = 0; i < lags.size(); ++i) {
    // Six lags arrive at NOW - 300, NOW - 240 and so on up to NOW. A lag must not exceed its
    // arrival, or the unsigned subtraction below wraps.
    const std::uint64_t arrival = NOW - 60 * (lags.size() - 1 - i);
    out.push_back({arrival, arrival - lags[i]});
  }
  return out;
}

struct ClockCase {
  const char* name;
  std::vector<BlockTimeSample> samples;
  ClockLag expected;
};

TEST(ClockCheck, Vectors) {
  std::vector<BlockTimeSample> stale = with_lags({1860, 1860, 1860, 1860, 1860, 1860});
  // The block time moves with the arrival, so the lag stays 1860 and the sample's age alone
  // decides the case.
  stale[0].arrival = NOW - 7'201;
  stale[0].block_time = stale[0].arrival - 1860;
  std::vector<BlockTimeSample> edge = with_lags({1860, 1860, 1860, 1860, 1860, 1860});
  edge[0].arrival = NOW - 7'200;
  edge[0].block_time = edge[0].arrival - 1860;
  // Each expected value pairs the verdict with the newest lag in seconds, or 0 for too few
  // samples. "Newest exactly 1800" falls by 60 s, as does the 3940 case that still reports, so
  // there it is the 1800 bound that decides.
  const ClockCase cases[] = {
      {"five samples never report", with_lags({9000, 9000, 9000, 9000, 9000}), {false, 0}},
      {"six at 31 minutes", with_lags({1860, 1860, 1860, 1860, 1860, 1860}), {true, 1860}},
      {"newest exactly 1800", with_lags({1860, 1860, 1860, 1860, 1860, 1800}), {false, 1800}},
      {"newest 1801", with_lags({1860, 1860, 1860, 1860, 1860, 1801}), {true, 1801}},
      {"shrinking 4000 to 3900", with_lags({4000, 3980, 3960, 3940, 3920, 3900}), {false, 3900}},
      {"shrinking 4000 to 3940", with_lags({4000, 3990, 3980, 3960, 3950, 3940}), {true, 3940}},
      {"oldest arrived 7201 s ago", stale, {false, 1860}},
      {"oldest arrived 7200 s ago", edge, {true, 1860}},
      {"a block stamped after arrival lags 0", with_lags({1860, 1860, 1860, 1860, 1860, 0}), {false, 0}},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clock_lag_check(c.samples, NOW), c.expected);
  }
}

TEST(ClockCheck, StampedAfterArrivalIsLagZero) {
  // The first block is stamped 50 s after its arrival, which gives 0 and not a wrapped difference;
  // the second gives 200 - 150 = 50.
  const BlockTimeSample s[] = {{100, 150}, {200, 150}};
  EXPECT_EQ(block_lags(s), (std::vector<std::uint64_t>{0, 50}));
}

TEST(ClockCheck, TheRingWarnsOnceAndClearsAtTheNextTipChange) {
  BlockTimes times;
  std::uint64_t now = NOW;
  for (int i = 0; i < 5; ++i, now += 60) EXPECT_EQ(times.add_sample(now, now - 1860), "");
  // The sixth sample completes the set, and 1860 s prints as 31 minutes.
  EXPECT_EQ(times.add_sample(now, now - 1860),
            "warning: block times trail real time by 31 minutes: someone may be stamping blocks early to hold the "
            "chain's clock back (ADR 0070)\n");
  now += 60;
  EXPECT_EQ(times.add_sample(now, now - 1860), "");  // a seventh prints nothing more
  // Samples grown old drop the verdict, but the all-clear waits for a tip change.
  EXPECT_TRUE(times.check(now).trailing);
  // The newest sample arrived at now, so 7201 s later all of them are too old.
  EXPECT_FALSE(times.check(now + 7'201).trailing);
  now += 7'201;
  // This sample lags 1860 s too; the all-clear comes because the earlier ones have aged out.
  EXPECT_EQ(times.add_sample(now, now - 1860), "block times are back in step with real time\n");
}

}  // namespace
}  // namespace qmar
