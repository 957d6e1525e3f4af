/*
 * Turns the system clock into Unix seconds and steps the hand-driven clock, whose two times are
 * separate atomics.
 */
#include "platform/clock.h"

namespace qmar {

std::uint64_t SystemClock::unix_seconds() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A system clock set before 1970 reads as 1970 rather than as a time far in the future.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

void ManualClock::advance(MonotonicClock::duration step) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // Whole seconds are counted on the running total, not on the step: at 0.6 s, a step of 0.6 s
  // reaches 1.2 s and adds 1 - 0 = 1, though the step alone holds none.
  const MonotonicClock::rep before = m_monotonic_ticks.fetch_add(step.count(), std::memory_order_relaxed);
  const auto whole_before = duration_cast<seconds>(MonotonicClock::duration(before)).count();
  const auto whole_after = duration_cast<seconds>(MonotonicClock::duration(before + step.count())).count();
  m_unix_seconds.fetch_add(static_cast<std::uint64_t>(whole_after - whole_before), std::memory_order_relaxed);
}

}  // namespace qmar
