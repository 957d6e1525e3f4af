// The clocks the node's shell reads: wall-clock Unix seconds (block times, the UTC day,
// ban expiry) and a monotonic clock (intervals, deadlines, rate limits). The node, the
// sessions and RPC take a `const Clock&` instead of reading the system, so that tests
// drive time by hand with a ManualClock. The engine (chain, mempool, templates) takes
// times as plain arguments and holds no clock at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qmar {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicTime = MonotonicClock::time_point;

inline constexpr std::uint64_t SECONDS_PER_DAY = 86'400;

// A UTC day: Unix seconds / 86400.
constexpr std::uint64_t utc_day(std::uint64_t unix_seconds) { return unix_seconds / SECONDS_PER_DAY; }

// Both clocks may be read from any thread at once.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970-01-01 00:00 UTC by the system clock; it may step back or forward
  // when the system's time is set.
  virtual std::uint64_t unix_seconds() const = 0;
  // A time that never goes back, for measuring intervals; its epoch means nothing.
  virtual MonotonicTime monotonic() const = 0;
};

// The system's clocks.
class SystemClock final : public Clock {
 public:
  std::uint64_t unix_seconds() const override;
  MonotonicTime monotonic() const override { return MonotonicClock::now(); }
};

// The one system clock of the process.
const Clock& system_clock();

// A clock that moves only when told to. Setting the wall time leaves the monotonic time
// alone (as when the system's time is set); advance() moves both.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t unix_seconds = 0) : m_unix_seconds(unix_seconds) {}

  std::uint64_t unix_seconds() const override { return m_unix_seconds.load(std::memory_order_relaxed); }
  MonotonicTime monotonic() const override {
    return MonotonicTime(MonotonicClock::duration(m_monotonic_ticks.load(std::memory_order_relaxed)));
  }

  void set_unix_seconds(std::uint64_t value) { m_unix_seconds.store(value, std::memory_order_relaxed); }
  // Moves the monotonic time on by `step` and the wall time by its whole seconds (a part
  // of a second is kept until it adds up to one).
  void advance(MonotonicClock::duration step);

 private:
  std::atomic<std::uint64_t> m_unix_seconds;
  std::atomic<MonotonicClock::rep> m_monotonic_ticks{0};
};

}  // namespace qmar
