// A peer's bounded queue of whole encoded frames, drained by the connection's writer thread.
//
// A direct sender (a session's replies and requests) waits while 4 MiB or more are queued;
// a relayed frame is refused when it would take the total past 12 MiB, and the relay then
// closes the peer instead of waiting for it. Closing is final and drops what is queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/thread_safety.h"

namespace qmar {

inline constexpr std::uint64_t SEND_QUEUE_WAIT_BYTES = 4'194'304;     // 4 MiB
inline constexpr std::uint64_t SEND_QUEUE_REFUSE_BYTES = 12'582'912;  // 12 MiB

enum class PushOutcome : std::uint8_t { Pushed, Closed, Refused };

// A whole encoded frame. A relayed frame is one buffer shared by every queue it goes to,
// rather than a copy per peer.
using SharedFrame = std::shared_ptr<const Bytes>;

class SendQueue {
 public:
  // Waits for room while 4 MiB or more are queued; Pushed or Closed.
  PushOutcome push_waiting(Bytes frame) EXCLUDES(m_mutex);
  // Never waits; Refused when the total would pass 12 MiB.
  PushOutcome push_or_refuse(Bytes frame) EXCLUDES(m_mutex);
  PushOutcome push_or_refuse(SharedFrame frame) EXCLUDES(m_mutex);
  // The oldest frame, waiting for one; nothing once the queue is closed.
  std::optional<Bytes> next() EXCLUDES(m_mutex);
  // The oldest frame and those behind it, joined, while the total stays within
  // `max_bytes` and each joined frame is smaller than `join_below` (a frame of that size or
  // more always comes alone, uncopied); waits like next().
  std::optional<Bytes> next_batch(std::size_t max_bytes, std::size_t join_below) EXCLUDES(m_mutex);
  // Moves the oldest frame and those behind it into `out` (appended, uncopied) while their
  // total stays within `max_bytes`; the oldest is taken whatever its size. Waits like next();
  // false, with `out` untouched, once the queue is closed. The writer takes a burst of
  // frames with one wake-up and one lock.
  bool take_waiting(std::vector<SharedFrame>& out, std::size_t max_bytes) EXCLUDES(m_mutex);
  // take_waiting for the writer of a burst: when the queue was empty, the frame that ends the
  // wait is often the first of several (a relay reaches every peer one after another, an
  // answer may be many messages), so the writer lets `linger` pass, the queue unlocked,
  // before it takes them all. The senders behind the first then find the writer awake and
  // wake no one: one wake-up and one write for the burst instead of one per frame.
  // A taker that comes back for more right after a burst and finds the queue empty lets
  // `linger` pass once more before it waits, for the rest of a burst still being queued.
  bool take_burst(std::vector<SharedFrame>& out, std::size_t max_bytes, std::chrono::microseconds linger)
      EXCLUDES(m_mutex);
  // A sender that knows nothing more of its burst follows (a session that has handled a
  // message) ends the burst: a taker lingering for its frames takes them now rather than
  // when the linger is over. Each request and answer of a sync is such a burst, often of
  // one frame, and on a virtual machine the linger's sleep lasted about two tenths of a
  // millisecond, on each side of every round trip. Nothing happens when nothing is queued.
  void end_burst() EXCLUDES(m_mutex);
  // Sets the closed flag, frees every queued frame and wakes all waiters.
  void close() EXCLUDES(m_mutex);

  bool is_closed() const EXCLUDES(m_mutex);
  // Whether a taker waits for a frame right now (for tests).
  bool taker_waiting() const EXCLUDES(m_mutex);
  // Whether a taker lingers for a burst right now (for tests).
  bool taker_lingering() const EXCLUDES(m_mutex);
  std::uint64_t queued_bytes() const EXCLUDES(m_mutex);
  std::size_t queued_frames() const EXCLUDES(m_mutex);

 private:
  // Moves frames as take_waiting describes; the queue holds at least one.
  void take_locked(std::vector<SharedFrame>& out, std::size_t max_bytes) REQUIRES(m_mutex);
  // Lets `linger` pass with the lock let go, or less when the sender ends its burst or the
  // queue closes.
  void linger_locked(MutexLock& lock, std::chrono::microseconds linger) REQUIRES(m_mutex);

  mutable Mutex m_mutex;
  // Never null.
  std::deque<SharedFrame> m_frames GUARDED_BY(m_mutex);
  std::uint64_t m_queued_bytes GUARDED_BY(m_mutex) = 0;
  bool m_closed GUARDED_BY(m_mutex) = false;
  bool m_taker_waiting GUARDED_BY(m_mutex) = false;
  bool m_took_burst GUARDED_BY(m_mutex) = false;  // the last take_burst took frames
  bool m_taker_lingering GUARDED_BY(m_mutex) = false;
  bool m_burst_ended GUARDED_BY(m_mutex) = false;  // the frames queued are a whole burst
  std::condition_variable m_not_empty;
  std::condition_variable m_not_full;
  std::condition_variable m_burst_cut;  // a lingering taker's, woken by end_burst and close
};

}  // namespace qmar
