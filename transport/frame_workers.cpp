#include "transport/frame_workers.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace qmar {

namespace {

// How long a caller whose items are all taken watches for the workers' last ones before it
// sleeps (a few frames' time), and how long a worker with nothing to do watches for the next
// run before it sleeps.
constexpr std::chrono::microseconds CALLER_WATCH{100};
constexpr std::chrono::microseconds WORKER_WATCH{50};
// How long a worker that has just done items of a run watches for the next one. A long
// transfer comes as run after run (a reader hands out what one read opened and comes back
// with its next frames a few hundred microseconds later, a writer's next message follows
// its last), and a worker asleep by then costs the run a wake-up: a system call for the
// caller, and the time the system takes to run the worker again, during which the caller
// works alone. Half a millisecond of one core after a run is what a transfer that stops
// costs each worker; one that watched in vain watches only WORKER_WATCH until it has worked
// again. stop() ends any watch at once.
constexpr std::chrono::microseconds AFTER_RUN_WATCH{500};
// How long a worker on a pipeline with nothing ready watches for the next item before it
// leaves: about one send of the frames sealed ahead, the usual wait for room.
constexpr std::chrono::microseconds PIPELINE_WATCH{1000};

}  // namespace

void pause_a_little() {
  for (int i = 0; i < 32; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
}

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
  m_waiting_runs.fetch_sub(1, std::memory_order_relaxed);
}

void FrameWorkers::work() {
  MutexLock lock(m_mutex);
  if (m_stopped) return;
  m_running.fetch_add(1, std::memory_order_relaxed);
  bool worked = false;  // did items of the run it left last
  for (;;) {
    if (m_stopped) break;
    if (m_queue.empty()) {
      // Runs of a long transfer come one after another: a worker that watches for the next
      // a little while takes it without the system call, and the wait on a busy machine, of
      // being woken.
      m_spinning.fetch_add(1, std::memory_order_relaxed);
      m_mutex.unlock();
      const auto until = std::chrono::steady_clock::now() + (worked ? AFTER_RUN_WATCH : WORKER_WATCH);
      worked = false;
      while (m_waiting_runs.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until &&
             !m_stop_asked.load(std::memory_order_relaxed))
        pause_a_little();
      m_mutex.lock();
      m_spinning.fetch_sub(1, std::memory_order_relaxed);
      if (!m_queue.empty() || m_stopped) continue;
      ++m_sleeping;
      // Read under the lock: a run that comes once the lock is let go raises it first, so the
      // wait below returns at once rather than miss it.
      const std::uint32_t seen = m_wake_epoch.load(std::memory_order_relaxed);
      m_mutex.unlock();
      m_wake_epoch.wait(seen, std::memory_order_relaxed);
      m_mutex.lock();
      --m_sleeping;
      continue;
    }
    Run& run = *m_queue.front();
    // A run with every item taken, or every lane, has no room for another thread.
    if (run.m_next.load(std::memory_order_relaxed) >= run.m_items || run.m_joined == run.m_lanes) {
      dequeue_locked(run);
      continue;
    }
    const unsigned lane = run.m_joined++;
    if (run.m_joined == run.m_lanes) dequeue_locked(run);
    run.m_inside.fetch_add(1, std::memory_order_relaxed);
    // A caller that woke one worker (or none, finding one watching) leaves the rest to the
    // workers: each that joins wakes the next while the run has room and nobody watching
    // would take it. One that woke them all has no one left to wake: those woken and not yet
    // run still count as sleeping.
    const bool wake_next = run.m_queued && !run.m_woke_all && m_sleeping > 0 &&
                           m_spinning.load(std::memory_order_relaxed) == 0;
    if (wake_next) m_wake_epoch.fetch_add(1, std::memory_order_relaxed);
    m_mutex.unlock();
    if (wake_next) m_wake_epoch.notify_one();
    worked = run.take_items(lane) > 0;
    m_mutex.lock();
    // A caller that watches m_inside may end the run the moment it reaches 0, so nothing
    // of the run is touched after it unless the caller sleeps: then it cannot go before it
    // has the lock back, which this thread holds.
    const bool caller_sleeps = run.m_sleeping;
    if (run.m_inside.fetch_sub(1, std::memory_order_acq_rel) == 1 && caller_sleeps) run.m_left.notify_one();
  }
  m_running.fetch_sub(1, std::memory_order_relaxed);
}

void FrameWorkers::stop() {
  m_stop_asked.store(true, std::memory_order_relaxed);  // a worker watching goes now
  {
    MutexLock lock(m_mutex);
    m_stopped = true;
    m_start_threads = nullptr;  // what it holds may go with its owner
    m_wake_epoch.fetch_add(1, std::memory_order_relaxed);
  }
  m_wake_epoch.notify_all();
}

FrameWorkers::Run::Run(FrameWorkers& workers, std::size_t items, unsigned lanes, const Job& job,
                       const std::atomic<std::size_t>* limit)
    : m_workers(workers), m_job(job), m_items(items), m_lanes(std::max(lanes, 1u)), m_limit(limit) {
  if (m_items == 0 || m_lanes == 1) return;
  m_made = std::chrono::steady_clock::now();
  m_handed = true;
  bool wake = false;
  {
    MutexLock lock(workers.m_mutex);
    // A stopped set still takes the run: its caller does every item in finish().
    workers.m_queue.push_back(this);
    workers.m_waiting_runs.fetch_add(1, std::memory_order_relaxed);
    m_queued = true;
    wake = workers.m_sleeping > 0 && workers.m_spinning.load(std::memory_order_relaxed) == 0;
    if (wake) workers.m_wake_epoch.fetch_add(1, std::memory_order_relaxed);
    m_woke_all = wake && m_lanes > 2;
  }
  // Waking threads costs the caller a system call (tens of microseconds on a busy virtual
  // machine). A run with room for one worker wakes one. A run with room for more wakes every
  // sleeping worker in that one call (the set holds at most a few): woken one by one, each
  // worker that joins waking the next, the third came three wake-ups after the run was
  // handed in, and on a virtual machine whose idle cores the host has put to sleep a
  // wake-up takes a tenth of a millisecond or more. Over loopback, 64 full frames a round
  // with workers asleep at its start, the transport's fastest rounds went from 1.92-2.05 ms
  // to 1.63-1.84 (three helpers' builds beside, load 10 to 15). A worker woken for a run
  // that has no room for it by the time it comes watches a little and sleeps again.
  if (wake) {
    if (m_woke_all) {
      workers.m_wake_epoch.notify_all();
    } else {
      workers.m_wake_epoch.notify_one();
    }
  }
}

std::size_t FrameWorkers::Run::claim() {
  if (m_limit == nullptr) return std::min(m_next.fetch_add(1, std::memory_order_relaxed), m_items);
  std::size_t i = m_next.load(std::memory_order_relaxed);
  for (;;) {
    if (i >= m_items) return m_items;
    // Acquire: what the caller prepared for the items below the limit is seen.
    if (i >= m_limit->load(std::memory_order_acquire)) return NOT_READY;
    if (m_next.compare_exchange_weak(i, i + 1, std::memory_order_relaxed)) return i;
  }
}

// A worker woken for a run may be queued by the system on the caller's own core, behind the
// caller, which keeps that core busy until the run is over (a long read opens frames and
// takes in the stream without a pause): the worker then comes too late for any item,
// however many cores are free, and the half's FanOutGate takes the run for one the workers
// could not pay. Over loopback this befell a third of a long read's worker wakes, and that
// worker came 0.8 to 1.1 ms late in the middle, against 0.04 to 0.07 ms when it woke on a
// core of its own; a read of 16 frames takes its caller alone about 0.45 ms. So a caller
// that finds no worker on its run WAKE_AGAIN_AFTER after handing it in wakes one more
// sleeping worker, once a run: one system call on a run that would otherwise go on alone,
// and the second worker, which last ran elsewhere, mostly wakes on a core of its own.
void FrameWorkers::Run::wake_again_if_alone() {
  if (!m_handed || m_woke_again || m_inside.load(std::memory_order_relaxed) > 0) return;
  if (std::chrono::steady_clock::now() - m_made < WAKE_AGAIN_AFTER) return;
  m_woke_again = true;
  bool wake = false;
  {
    MutexLock lock(m_workers.m_mutex);
    wake = m_queued && m_joined == 1 && m_workers.m_sleeping > 0 &&
           m_workers.m_spinning.load(std::memory_order_relaxed) == 0;
    if (wake) m_workers.m_wake_epoch.fetch_add(1, std::memory_order_relaxed);
  }
  if (wake) m_workers.m_wake_epoch.notify_one();
}

std::size_t FrameWorkers::Run::take() {
  wake_again_if_alone();
  const std::size_t i = claim();
  return i == NOT_READY ? m_items : i;
}

void FrameWorkers::Run::end_early() {
  std::size_t i = m_next.load(std::memory_order_relaxed);
  while (i < m_items && !m_next.compare_exchange_weak(i, m_items, std::memory_order_relaxed)) {
  }
}

std::size_t FrameWorkers::Run::take_items(unsigned lane) {
  std::size_t done = 0;
  for (;;) {
    std::size_t i = claim();
    if (i == NOT_READY) {
      // The caller is busy (sending what was sealed before, most likely): watch for the
      // next item rather than leave and be woken again.
      const auto until = std::chrono::steady_clock::now() + PIPELINE_WATCH;
      while ((i = claim()) == NOT_READY && std::chrono::steady_clock::now() < until) pause_a_little();
      if (i == NOT_READY) break;
    }
    if (i >= m_items) break;
    m_job(lane, i);
    ++done;
  }
  if (m_limit != nullptr && lane != 0 && done > 0) m_by_workers.fetch_add(done, std::memory_order_relaxed);
  return done;
}

void FrameWorkers::Run::finish() {
  if (m_finished) return;
  m_finished = true;
  if (m_limit != nullptr) end_early();
  {
    MutexLock lock(m_workers.m_mutex);
    m_workers.dequeue_locked(*this);
  }
  const auto started = std::chrono::steady_clock::now();
  const std::size_t mine = take_items(0);
  const auto own_done = std::chrono::steady_clock::now();
  // Whether the workers were worth it: the caller spent less on the run, its wait for the
  // workers' last items included, than doing every item at its own pace would have taken.
  const auto paid = [&] {
    const auto now = std::chrono::steady_clock::now();
    const bool workers_did_none =
        m_limit != nullptr ? m_by_workers.load(std::memory_order_relaxed) == 0 : mine == m_items;
    m_missed = m_lanes > 1 && workers_did_none && now - m_made < WAKE_ALLOWANCE;
    if (m_limit != nullptr) {
      m_paid = !workers_did_none;
      return;
    }
    const auto spent = now - started;
    m_paid = mine == 0 || (mine < m_items && spent * static_cast<std::int64_t>(mine) <
                                                 (own_done - started) * static_cast<std::int64_t>(m_items));
  };
  // What is left is at most an item for each worker on the run: a wait of about one frame,
  // shorter than going to sleep and being woken again on a busy machine.
  const auto until = std::chrono::steady_clock::now() + CALLER_WATCH;
  while (m_inside.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < until)
    pause_a_little();
  if (m_inside.load(std::memory_order_acquire) == 0) return paid();
  {
    MutexLock lock(m_workers.m_mutex);
    m_sleeping = true;
    while (m_inside.load(std::memory_order_acquire) > 0) lock.wait(m_left);
  }
  paid();
}

bool FanOutGate::open() {
  if (m_skip == 0) return true;
  --m_skip;
  return false;
}

void FanOutGate::note(const FrameWorkers::Run& run) { note(run.paid(), run.missed()); }

void FanOutGate::note(bool paid, bool missed) {
  if (paid) {
    m_backoff = 0;
    m_missed_last = false;
    return;
  }
  const bool forgiven = missed && !m_missed_last;
  m_missed_last = missed;
  if (forgiven) return;
  m_backoff = std::min(m_backoff + 1, MAX_BACKOFF);
  m_skip = (1u << m_backoff) - 1;
}

unsigned FrameWorkers::sleeping_for_test() {
  MutexLock lock(m_mutex);
  return m_sleeping;
}

void FrameWorkers::run(std::size_t items, unsigned lanes, const Job& job) {
  Run r(*this, items, lanes, job);
  r.finish();
}

}  // namespace qmar
