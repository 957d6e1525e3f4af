/*
 * Measures how far recent tip blocks are stamped behind their arrival, and turns a run of such
 * lags into a verdict and a message. add_sample pushes into a bounded deque, copies it into a
 * vector and hands that to clock_lag_check, which keeps no state. m_warned holds the last verdict
 * reported, so text comes back only when the verdict flips.
 */
#include "node/net/clock_check.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace qmar {

std::vector<std::uint64_t> block_lags(std::span<const BlockTimeSample> samples) {
  std::vector<std::uint64_t> out;
  out.reserve(samples.size());
  // Compared first because unsigned subtraction would wrap: a block stamped 10 seconds ahead gives
  // 0, not a huge lag.
  for (const BlockTimeSample& s : samples) out.push_back(s.arrival > s.block_time ? s.arrival - s.block_time : 0);
  return out;
}

ClockLag clock_lag_check(std::span<const BlockTimeSample> samples, std::uint64_t now) {
  // Also guarantees that front(), back() and min_element below have elements to read.
  if (samples.size() < CLOCK_SAMPLES) return {};
  const bool recent = std::all_of(samples.begin(), samples.end(), [now](const BlockTimeSample& s) {
    return (now > s.arrival ? now - s.arrival : 0) <= CLOCK_RECENT_SECONDS;
  });
  const std::vector<std::uint64_t> lags = block_lags(samples);
  const std::uint64_t newest = lags.back();
  const std::uint64_t oldest = lags.front();
  const std::uint64_t smallest = *std::min_element(lags.begin(), lags.end());
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // With an oldest lag of 2,000, a newest of 1,950 still counts as not shrinking (2,010), while
  // 1,930 doesn't (1,990). The sum saturates instead of wrapping.
  const std::uint64_t newest_with_slack =
      newest > max - CLOCK_SHRINK_SLACK_SECONDS ? max : newest + CLOCK_SHRINK_SLACK_SECONDS;
  return {recent && newest_with_slack >= oldest && smallest > CLOCK_LAG_FLOOR_SECONDS, smallest};
}

std::string clock_lag_text(std::uint64_t smallest_lag) {
  return "block times trail real time by " + std::to_string(smallest_lag / 60) +
         " minutes: someone may be stamping blocks early to hold the chain's clock back (ADR 0070)";
}

std::string BlockTimes::add_sample(std::uint64_t now, std::uint64_t block_time) {
  MutexLock lock(m_mutex);
  m_samples.push_back({now, block_time});
  while (m_samples.size() > CLOCK_SAMPLES) m_samples.pop_front();
  const std::vector<BlockTimeSample> samples(m_samples.begin(), m_samples.end());
  const ClockLag lag = clock_lag_check(samples, now);
  if (lag.trailing && !m_warned) {
    m_warned = true;
    return "warning: " + clock_lag_text(lag.smallest_lag) + "\n";
  }
  if (!lag.trailing && m_warned) {
    m_warned = false;
    return "block times are back in step with real time\n";
  }
  return {};
}

ClockLag BlockTimes::check(std::uint64_t now) const {
  MutexLock lock(m_mutex);
  const std::vector<BlockTimeSample> samples(m_samples.begin(), m_samples.end());
  return clock_lag_check(samples, now);
}

}  // namespace qmar
