// Whether the times stamped into new tip blocks keep trailing the real clock. Six tip
// changes in a row, all within two hours, each block stamped more than 30 minutes before
// it arrived and the lag not shrinking: someone may be mining blocks with old times to
// hold the chain's clock back, and the node says so once (and once more when it ends).
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "common/thread_safety.h"

namespace qmar {

inline constexpr std::size_t CLOCK_SAMPLES = 6;
inline constexpr std::uint64_t CLOCK_RECENT_SECONDS = 7'200;
inline constexpr std::uint64_t CLOCK_LAG_FLOOR_SECONDS = 1'800;
inline constexpr std::uint64_t CLOCK_SHRINK_SLACK_SECONDS = 60;
// A tip this many blocks or fewer below the best header proven to the node is near it.
inline constexpr std::uint64_t CLOCK_NEAR_BEST_HEADER_BLOCKS = 6;

struct BlockTimeSample {
  std::uint64_t arrival = 0;     // Unix seconds when the block was accepted
  std::uint64_t block_time = 0;  // the block's header time
};

struct ClockLag {
  bool trailing = false;
  std::uint64_t smallest_lag = 0;  // seconds
  friend bool operator==(const ClockLag&, const ClockLag&) = default;
};

// Each sample's arrival minus its block time, 0 for a block stamped after it arrived.
std::vector<std::uint64_t> block_lags(std::span<const BlockTimeSample> samples);
// The verdict on the samples (oldest first) at `now`; never trailing with fewer than six.
ClockLag clock_lag_check(std::span<const BlockTimeSample> samples, std::uint64_t now);
// Whether a new tip at `tip_height` gives a sample: only near the best header height. While
// the node catches up, its tip blocks are old by design, and their lags would rise and fall
// with the pace of the download, warning and clearing again and again.
inline bool tip_near_best_header(std::uint64_t tip_height, std::uint64_t best_header_height) {
  return best_header_height <= tip_height || best_header_height - tip_height <= CLOCK_NEAR_BEST_HEADER_BLOCKS;
}
// "block times trail real time by {} minutes: ..." for a smallest lag in seconds.
std::string clock_lag_text(std::uint64_t smallest_lag);

// The node's ring of the last six tip blocks' times, with its own mutex, taken alone.
class BlockTimes {
 public:
  // Adds a sample at `now` (dropping the oldest past six) and evaluates: the line to print
  // on standard error when the warning starts or ends, else an empty string.
  std::string add_sample(std::uint64_t now, std::uint64_t block_time) EXCLUDES(m_mutex);
  ClockLag check(std::uint64_t now) const EXCLUDES(m_mutex);

 private:
  mutable Mutex m_mutex;
  std::deque<BlockTimeSample> m_samples GUARDED_BY(m_mutex);
  bool m_warned GUARDED_BY(m_mutex) = false;
};

}  // namespace qmar
