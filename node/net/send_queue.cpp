#include "node/net/send_queue.h"

#include <limits>

namespace qmar {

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
    m_frames.push_back(std::move(frame));
  }
  m_not_empty.notify_one();
  return PushOutcome::Pushed;
}

PushOutcome SendQueue::push_or_refuse(Bytes frame) {
  {
    MutexLock lock(m_mutex);
    if (m_closed) return PushOutcome::Closed;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t total =
        frame.size() > max - m_queued_bytes ? max : m_queued_bytes + frame.size();
    if (total > SEND_QUEUE_REFUSE_BYTES) return PushOutcome::Refused;
    m_queued_bytes = total;
    m_frames.push_back(std::move(frame));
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
    frame = std::move(m_frames.front());
    m_frames.pop_front();
    m_queued_bytes = frame->size() > m_queued_bytes ? 0 : m_queued_bytes - frame->size();
  }
  m_not_full.notify_all();
  return frame;
}

void SendQueue::close() {
  std::deque<Bytes> dropped;
  {
    MutexLock lock(m_mutex);
    m_closed = true;
    dropped.swap(m_frames);
    m_queued_bytes = 0;
  }
  m_not_empty.notify_all();
  m_not_full.notify_all();
}

bool SendQueue::is_closed() const {
  MutexLock lock(m_mutex);
  return m_closed;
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
