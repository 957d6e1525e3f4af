#include "transport/frame_workers.h"

#include <algorithm>

namespace qmar {

FrameWorkers::FrameWorkers(unsigned lanes, StartThreads start_threads)
    : m_lanes(std::max(lanes, 1u)), m_start_threads(std::move(start_threads)) {}

unsigned FrameWorkers::lanes() {
  if (m_lanes > 1 && !m_start_asked.load(std::memory_order_relaxed) && !m_start_asked.exchange(true)) {
    // Under the lock, so that a stop() cannot end the owner between the check and the call.
    // The threads started wait for the lock to come into work().
    MutexLock lock(m_mutex);
    if (!m_stopped && m_start_threads) m_start_threads(shared_from_this());
    m_start_threads = nullptr;
  }
  return std::min(m_lanes, 1 + m_running.load(std::memory_order_relaxed));
}

void FrameWorkers::dequeue_locked(Run& run) {
  if (!run.m_queued) return;
  run.m_queued = false;
  m_queue.erase(std::find(m_queue.begin(), m_queue.end(), &run));
}

void FrameWorkers::work() {
  MutexLock lock(m_mutex);
  if (m_stopped) return;
  m_running.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    while (!m_stopped && m_queue.empty()) lock.wait(m_wake);
    if (m_stopped) break;
    Run& run = *m_queue.front();
    // A run with every item taken, or every lane, has no room for another thread.
    if (run.m_next.load(std::memory_order_relaxed) >= run.m_items || run.m_joined == run.m_lanes) {
      dequeue_locked(run);
      continue;
    }
    const unsigned lane = run.m_joined++;
    if (run.m_joined == run.m_lanes) dequeue_locked(run);
    ++run.m_inside;
    m_mutex.unlock();
    run.take_items(lane);
    m_mutex.lock();
    // Told under the lock: once its caller sees the last worker gone the run may go.
    if (--run.m_inside == 0) run.m_left.notify_one();
  }
  m_running.fetch_sub(1, std::memory_order_relaxed);
}

void FrameWorkers::stop() {
  {
    MutexLock lock(m_mutex);
    m_stopped = true;
    m_start_threads = nullptr;  // what it holds may go with its owner
  }
  m_wake.notify_all();
}

FrameWorkers::Run::Run(FrameWorkers& workers, std::size_t items, unsigned lanes, const Job& job)
    : m_workers(workers), m_job(job), m_items(items), m_lanes(std::max(lanes, 1u)) {
  if (m_items == 0 || m_lanes == 1) return;
  {
    MutexLock lock(workers.m_mutex);
    // A stopped set still takes the run: its caller does every item in finish().
    workers.m_queue.push_back(this);
    m_queued = true;
  }
  // One worker for each lane beside the caller's.
  for (unsigned k = 1; k < m_lanes; ++k) workers.m_wake.notify_one();
}

void FrameWorkers::Run::take_items(unsigned lane) {
  for (std::size_t i = m_next.fetch_add(1, std::memory_order_relaxed); i < m_items;
       i = m_next.fetch_add(1, std::memory_order_relaxed))
    m_job(lane, i);
}

void FrameWorkers::Run::finish() {
  if (m_finished) return;
  m_finished = true;
  {
    MutexLock lock(m_workers.m_mutex);
    m_workers.dequeue_locked(*this);
  }
  take_items(0);
  MutexLock lock(m_workers.m_mutex);
  while (m_inside > 0) lock.wait(m_left);
}

void FrameWorkers::run(std::size_t items, unsigned lanes, const Job& job) {
  Run r(*this, items, lanes, job);
  r.finish();
}

}  // namespace qmar
