#include "transport/frame_workers.h"

#include <algorithm>

namespace qmar {

FrameWorkers::FrameWorkers(unsigned lanes) : m_lanes(std::max(lanes, 1u)) {}

unsigned FrameWorkers::lanes() const {
  return std::min(m_lanes, 1 + m_running.load(std::memory_order_relaxed));
}

void FrameWorkers::work() {
  MutexLock lock(m_mutex);
  if (m_stopped) return;
  m_running.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    while (!m_stopped && m_queue.empty()) lock.wait(m_wake);
    if (m_stopped) break;
    Run& run = *m_queue.front();
    const std::size_t i = take_locked(run);
    {
      // The run stays alive until its m_done reaches m_n, which only this thread can add
      // for part i.
      m_mutex.unlock();
      run.m_part(i);
      m_mutex.lock();
    }
    // Told under the lock: once its caller sees the last part done the run may go.
    if (++run.m_done == run.m_n) run.m_all_done.notify_one();
  }
  m_running.fetch_sub(1, std::memory_order_relaxed);
}

void FrameWorkers::stop() {
  {
    MutexLock lock(m_mutex);
    m_stopped = true;
  }
  m_wake.notify_all();
}

std::size_t FrameWorkers::take_locked(Run& run) {
  const std::size_t i = run.m_taken++;
  if (run.m_taken == run.m_n) m_queue.erase(std::find(m_queue.begin(), m_queue.end(), &run));
  return i;
}

FrameWorkers::Run::Run(FrameWorkers& workers, std::size_t n, const std::function<void(std::size_t)>& part)
    : m_workers(workers), m_part(part), m_n(n) {
  if (n == 0) return;
  {
    MutexLock lock(workers.m_mutex);
    // A stopped pool still queues the run: its caller does every part in finish().
    workers.m_queue.push_back(this);
  }
  // One worker for each part: a caller that works too takes one of them itself, but a run
  // handed in to be done behind its caller's back is worth every worker that can come.
  for (std::size_t k = 0; k < n; ++k) workers.m_wake.notify_one();
}

void FrameWorkers::Run::finish() {
  if (m_finished) return;
  m_finished = true;
  MutexLock lock(m_workers.m_mutex);
  while (m_taken < m_n) {
    const std::size_t i = m_workers.take_locked(*this);
    m_workers.m_mutex.unlock();
    m_part(i);
    m_workers.m_mutex.lock();
    ++m_done;
  }
  while (m_done < m_n) lock.wait(m_all_done);
}

void FrameWorkers::run(std::size_t n, const std::function<void(std::size_t)>& part) {
  Run r(*this, n, part);
  r.finish();
}

}  // namespace qmar
