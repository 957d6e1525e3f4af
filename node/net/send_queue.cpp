#include "node/net/send_queue.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include "transport/frame_workers.h"

namespace qmar {

namespace {

// A relay pushes one frame to every peer's queue in turn, while each peer's writer takes
// the frames waiting in its own queue: now and then the relaying thread finds a queue's
// lock held by its writer for the moment it takes a few pointers out. Slept on, that
// moment cost the relaying thread a sleep and a wake-up, and on a virtual machine the wake
// of a sleeping core takes tens of microseconds: relaying 128 frames to eight peers over
// loopback, the relaying thread spent a tenth of its time asleep on queue locks, and the
// fastest tenth of its rounds took 560 to 680 microseconds where waiting awake they took
// 430. So a push waits awake for a while first (RELAY_LOCK_TRIES short pauses), trying the
// lock between pauses, and sleeps on it only when it is held longer (a holder the system
// stopped). While another thread sleeps on the lock it waits asleep too, behind it, as
// lock_for_admission does.
constexpr int RELAY_LOCK_TRIES = 16;

void lock_awake(Mutex& mutex) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS {
  if (mutex.try_lock()) return;
  for (int i = 0; i < RELAY_LOCK_TRIES && mutex.sleepers() == 0; ++i) {
    pause_a_little();
    if (mutex.sleepers() == 0 && mutex.try_lock()) return;
  }
  mutex.lock();
}

// Holds a queue's lock for its scope, taken by lock_awake.
class SCOPED_CAPABILITY AwakeLock {
 public:
  explicit AwakeLock(Mutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { lock_awake(mutex); }
  ~AwakeLock() RELEASE() { m_mutex.unlock(); }
  AwakeLock(const AwakeLock&) = delete;
  AwakeLock& operator=(const AwakeLock&) = delete;

 private:
  Mutex& m_mutex;
};

}  // namespace

PushOutcome SendQueue::push_waiting(Bytes frame) {
  {
    MutexLock lock(m_mutex);
    for (;;) {
      if (m_closed) return PushOutcome::Closed;
      // The test is on the total before the frame: one large frame is taken whenever
      // less than 4 MiB waits, and the total may end above 4 MiB.
      if (m_queued_bytes < SEND_QUEUE_WAIT_BYTES) break;
      lock.wait(m_not_full);
    }
    m_queued_bytes += frame.size();
    m_frames.push_back(std::make_shared<const Bytes>(std::move(frame)));
    // Only the writer waits for frames, and only on an empty queue: a push behind other
    // frames need not wake anyone (which would cost a system call per frame and peer).
    if (m_frames.size() > 1) return PushOutcome::Pushed;
  }
  m_not_empty.notify_one();
  return PushOutcome::Pushed;
}

PushOutcome SendQueue::push_or_refuse(Bytes frame) {
  return push_or_refuse(std::make_shared<const Bytes>(std::move(frame)));
}

PushOutcome SendQueue::push_or_refuse(SharedFrame frame) {
  if (!frame) frame = std::make_shared<const Bytes>();
  {
    AwakeLock lock(m_mutex);
    if (m_closed) return PushOutcome::Closed;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t total =
        frame->size() > max - m_queued_bytes ? max : m_queued_bytes + frame->size();
    if (total > SEND_QUEUE_REFUSE_BYTES) return PushOutcome::Refused;
    m_queued_bytes = total;
    m_frames.push_back(std::move(frame));
    if (m_frames.size() > 1) return PushOutcome::Pushed;  // as in push_waiting
  }
  m_not_empty.notify_one();
  return PushOutcome::Pushed;
}

std::optional<Bytes> SendQueue::next() {
  std::optional<Bytes> frame;
  {
    MutexLock lock(m_mutex);
    for (;;) {
      if (m_closed) return std::nullopt;
      if (!m_frames.empty()) break;
      lock.wait(m_not_empty);
    }
    frame = *m_frames.front();
    m_frames.pop_front();
    m_queued_bytes = frame->size() > m_queued_bytes ? 0 : m_queued_bytes - frame->size();
  }
  m_not_full.notify_all();
  return frame;
}

std::optional<Bytes> SendQueue::next_batch(std::size_t max_bytes, std::size_t join_below) {
  std::optional<Bytes> batch;
  SharedFrame first;
  std::vector<SharedFrame> rest;  // joined after the lock is released, so senders never wait on a copy
  {
    MutexLock lock(m_mutex);
    for (;;) {
      if (m_closed) return std::nullopt;
      if (!m_frames.empty()) break;
      lock.wait(m_not_empty);
    }
    first = std::move(m_frames.front());
    m_frames.pop_front();
    std::size_t total = first->size();
    while (first->size() < join_below && !m_frames.empty() && m_frames.front()->size() < join_below &&
           total + m_frames.front()->size() <= max_bytes) {
      total += m_frames.front()->size();
      rest.push_back(std::move(m_frames.front()));
      m_frames.pop_front();
    }
    m_queued_bytes = total > m_queued_bytes ? 0 : m_queued_bytes - total;
  }
  m_not_full.notify_all();
  std::size_t total = first->size();
  for (const SharedFrame& f : rest) total += f->size();
  batch.emplace();
  batch->reserve(total);
  batch->insert(batch->end(), first->begin(), first->end());
  for (const SharedFrame& f : rest) batch->insert(batch->end(), f->begin(), f->end());
  return batch;
}

void SendQueue::take_locked(std::vector<SharedFrame>& out, std::size_t max_bytes) {
  std::size_t total = 0;
  do {
    total += m_frames.front()->size();
    out.push_back(std::move(m_frames.front()));
    m_frames.pop_front();
  } while (!m_frames.empty() && m_frames.front()->size() <= max_bytes - std::min(total, max_bytes));
  m_queued_bytes = total > m_queued_bytes ? 0 : m_queued_bytes - total;
}

bool SendQueue::take_waiting(std::vector<SharedFrame>& out, std::size_t max_bytes) {
  {
    MutexLock lock(m_mutex);
    for (;;) {
      if (m_closed) return false;
      if (!m_frames.empty()) break;
      lock.wait(m_not_empty);
    }
    take_locked(out, max_bytes);
  }
  m_not_full.notify_all();
  return true;
}

void SendQueue::linger_locked(MutexLock& lock, std::chrono::microseconds linger) {
  const auto until = std::chrono::steady_clock::now() + linger;
  m_taker_lingering = true;
  while (!m_burst_ended && !m_closed && lock.wait_until(m_burst_cut, until) == std::cv_status::no_timeout) {
  }
  m_taker_lingering = false;
}

bool SendQueue::take_burst(std::vector<SharedFrame>& out, std::size_t max_bytes, std::chrono::microseconds linger) {
  if (linger.count() > 0) {
    MutexLock lock(m_mutex);
    const bool idle = !m_closed && m_frames.empty() && m_took_burst;
    m_took_burst = false;
    // Just after a burst the queue is often empty for a moment only, while the sender is
    // still at its next frames (a relay goes to every peer before its next message). A
    // taker asleep then must be woken again, a system call on the sender's thread for each
    // queue, and on a virtual machine the sleeping core it wakes costs more than the call:
    // relaying 128 frames to eight peers woke their writers 31 times where 8 would do, and
    // the relaying thread spent a third of its time waking them. So the taker lets one more
    // linger pass first, asleep on its own timer, where a push wakes no one (only a sender
    // that ends its burst does, see end_burst).
    if (idle) linger_locked(lock, linger);
  }
  for (;;) {
    bool waited = false;
    {
      MutexLock lock(m_mutex);
      for (;;) {
        if (m_closed) return false;
        if (!m_frames.empty()) break;
        waited = true;
        m_taker_waiting = true;
        lock.wait(m_not_empty);
        m_taker_waiting = false;
      }
      if (waited && linger.count() > 0) {
        linger_locked(lock, linger);
        if (m_closed) return false;
        if (m_frames.empty()) continue;  // another taker was first
      }
      take_locked(out, max_bytes);
      m_took_burst = true;
      m_burst_ended = false;
      break;
    }
  }
  m_not_full.notify_all();
  return true;
}

void SendQueue::end_burst() {
  {
    MutexLock lock(m_mutex);
    if (m_frames.empty()) return;
    m_burst_ended = true;
    if (!m_taker_lingering) return;
  }
  m_burst_cut.notify_one();
}

void SendQueue::close() {
  std::deque<SharedFrame> dropped;
  {
    MutexLock lock(m_mutex);
    m_closed = true;
    dropped.swap(m_frames);
    m_queued_bytes = 0;
  }
  m_not_empty.notify_all();
  m_not_full.notify_all();
  m_burst_cut.notify_all();
}

bool SendQueue::is_closed() const {
  MutexLock lock(m_mutex);
  return m_closed;
}

bool SendQueue::taker_waiting() const {
  MutexLock lock(m_mutex);
  return m_taker_waiting;
}

bool SendQueue::taker_lingering() const {
  MutexLock lock(m_mutex);
  return m_taker_lingering;
}

std::uint64_t SendQueue::queued_bytes() const {
  MutexLock lock(m_mutex);
  return m_queued_bytes;
}

std::size_t SendQueue::queued_frames() const {
  MutexLock lock(m_mutex);
  return m_frames.size();
}

}  // namespace qmar
