// Cores that seal or open a long run of one connection's frames side by side.
//
// Every frame of a direction has its own nonce (the direction's counter), so frames of one
// run can be sealed or opened apart and put back in their places: the bytes on the wire and
// the bytes handed out are the same as one thread working frame after frame. A writer with
// a large write, or a reader holding many whole frames, hands the run in here and works on
// it itself too; small writes and reads never come here, so they gain no latency.
//
// The threads belong to whoever made the workers (the node starts them once, tests and
// benchmarks start their own): each runs work() until stop(). With none running every frame
// is done by its caller, so nothing waits on a thread that never came. Any number of
// callers may hand in runs at once; workers join them in the order they came.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "common/thread_safety.h"

namespace qmar {

// A short wait for another core's work (a few pause instructions) that lets this core's
// other hardware thread go on.
void pause_a_little();

class FrameWorkers : public std::enable_shared_from_this<FrameWorkers> {
 public:
  // Called once with the workers, by the first lanes() that could use a worker: their owner
  // starts the threads (each running work()) then, rather than for a node that never moves
  // a long run. Never called once stop() has returned.
  using StartThreads = std::function<void(const std::shared_ptr<FrameWorkers>&)>;

  // `lanes`: the most threads worth putting on one run, its caller included. At least 1.
  // Workers with `start_threads` are held by a shared_ptr.
  explicit FrameWorkers(unsigned lanes, StartThreads start_threads = {});
  FrameWorkers(const FrameWorkers&) = delete;
  FrameWorkers& operator=(const FrameWorkers&) = delete;

  // The threads a run can have now: `lanes`, bounded by the workers running plus the
  // caller (1 once stopped, or while none runs yet).
  unsigned lanes() EXCLUDES(m_mutex);

  // A worker thread's body: joins the runs handed in and works on them, until stop().
  void work() EXCLUDES(m_mutex);
  // Every work() returns once its thread has left the run it is in, and work() called
  // later returns at once. Runs still waiting are done by their callers.
  void stop() EXCLUDES(m_mutex);

  // job(lane, item) for every item below `items`, each exactly once. Each thread on the run
  // has a lane of its own below the run's `lanes` (the caller lane 0, workers from 1), which
  // no other thread uses while it is there: one cipher context per lane is enough. A thread
  // takes one item at a time, so a worker the system stops for a while holds up at most one.
  // The run is handed to the workers when made, and finish() (or the destructor) puts the
  // caller on it and returns when every item is done; in between the caller is free to do
  // other work (send what an earlier run sealed, for instance). `job` must outlive the run.
  using Job = std::function<void(unsigned lane, std::size_t item)>;
  //
  // A run made with a `limit` is a pipeline: its items become ready one after another (the
  // caller prepares item i, then raises *limit past it with a release store), and no item at
  // or past *limit is taken. A worker that finds none ready watches the limit a little while
  // before it leaves the run. The caller takes items itself with take(), between its other
  // work, and ends the run with finish(): items it never took by then are never done.
  class Run {
   public:
    Run(FrameWorkers& workers, std::size_t items, unsigned lanes, const Job& job,
        const std::atomic<std::size_t>* limit = nullptr);
    ~Run() { finish(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    void finish() EXCLUDES(m_workers.m_mutex);
    // After finish(): whether the workers sped the run up (the caller spent less on it,
    // waiting included, than all its items at the caller's own pace would have taken; for a
    // pipeline, whether they did any of its items).
    bool paid() const { return m_paid; }
    // After finish(): whether the run was over before a worker could have done any of it:
    // no worker did an item and it ended within WAKE_ALLOWANCE of being handed in. A
    // worker asleep when the run came takes about that long to be woken on a busy machine,
    // so such a run says nothing of whether the workers pay; the caller never waited for
    // them either, as no worker held an item.
    bool missed() const { return m_missed; }
    static constexpr std::chrono::microseconds WAKE_ALLOWANCE{1000};
    // How long after a pipeline is handed in its caller waits for the worker it woke before
    // take() wakes another (once a run) while none has joined: over twice the time a worker
    // woken on a free core takes to come, and four frames' time.
    static constexpr std::chrono::microseconds WAKE_AGAIN_AFTER{100};

    // A pipeline's next ready item for the caller to do on lane 0, or `items` when none is
    // ready now (or none is left).
    std::size_t take();
    // How many items have been taken so far, by the caller or the workers.
    std::size_t taken() const { return std::min(m_next.load(std::memory_order_relaxed), m_items); }
    // A pipeline's items not yet taken are never done; finish() then waits only for those
    // the workers are doing.
    void end_early();

   private:
    friend class FrameWorkers;
    static constexpr std::size_t NOT_READY = static_cast<std::size_t>(-1);
    // The next item claimed, `m_items` when none is left, NOT_READY when a pipeline has
    // items left but none ready.
    std::size_t claim();
    std::size_t take_items(unsigned lane);  // the number it did
    // take()'s check that a worker came: see the definition.
    void wake_again_if_alone();
    FrameWorkers& m_workers;
    const Job& m_job;
    const std::size_t m_items;
    const unsigned m_lanes;
    const std::atomic<std::size_t>* const m_limit;
    std::atomic<std::size_t> m_next{0};
    std::atomic<std::size_t> m_by_workers{0};  // items of a pipeline the workers did
    unsigned m_joined = 1;   // lanes handed out (lane 0 is the caller's); under the workers' lock
    // Workers on the run now: changed under the workers' lock, watched by the caller
    // without it while it waits a little before it sleeps.
    std::atomic<unsigned> m_inside{0};
    bool m_queued = false;   // under the workers' lock
    bool m_woke_all = false; // the caller woke every sleeping worker; set under the lock
    bool m_sleeping = false; // the caller waits on m_left; under the workers' lock
    std::condition_variable m_left;
    bool m_finished = false;
    bool m_paid = false;
    bool m_missed = false;
    bool m_handed = false;      // queued for the workers when made
    bool m_woke_again = false;  // the caller's; see wake_again_if_alone()
    std::chrono::steady_clock::time_point m_made;
  };

  // A run made and finished at once: the caller works on it while workers join.
  void run(std::size_t items, unsigned lanes, const Job& job);

  // Tests and benchmarks: the workers asleep now (not watching for a run).
  unsigned sleeping_for_test() EXCLUDES(m_mutex);

 private:
  void dequeue_locked(Run& run) REQUIRES(m_mutex);

  const unsigned m_lanes;
  mutable Mutex m_mutex;
  StartThreads m_start_threads GUARDED_BY(m_mutex);
  std::atomic<bool> m_start_asked{false};
  // Sleeping workers wait for this to change; it goes up under the lock each time a run
  // came or the workers stopped. Waking a worker is a bare futex wake that never waits
  // itself, where signalling a condition variable may wait until a worker woken earlier has
  // been run by the system.
  std::atomic<std::uint32_t> m_wake_epoch{0};
  std::deque<Run*> m_queue GUARDED_BY(m_mutex);
  bool m_stopped GUARDED_BY(m_mutex) = false;
  unsigned m_sleeping GUARDED_BY(m_mutex) = 0;  // workers waiting on m_wake_epoch
  // Workers watching for a run without the lock, and the runs they watch for (the queue's
  // length, changed under the lock).
  std::atomic<unsigned> m_spinning{0};
  std::atomic<std::size_t> m_waiting_runs{0};
  std::atomic<unsigned> m_running{0};  // threads inside work()
  std::atomic<bool> m_stop_asked{false};  // stop() has begun: watching workers go
};

// Whether a half hands its next long run to the workers. On a machine whose cores are all
// busy the workers come late and the caller waits for them, which is slower than working
// alone: after a run they did not speed up, the half works alone for the next 1, 3, 7, ...
// (up to 63) long runs before it tries them again; a run that paid opens the gate again.
//
// A run the workers missed (Run::missed) is no such run: the first long run after a quiet
// spell finds them asleep and is often over before one is woken, and the one woken is
// about when the next run comes. Counting it would close the gate at the start of nearly
// every burst, and the burst would go on alone. So a missed run leaves the gate as it is,
// unless the run noted before it was missed too: workers that again came too late count
// as a run that did not pay.
class FanOutGate {
 public:
  bool open();
  // How the last run handed in went.
  void note(const FrameWorkers::Run& run);
  void note(bool paid, bool missed = false);

 private:
  static constexpr unsigned MAX_BACKOFF = 6;
  unsigned m_backoff = 0;
  unsigned m_skip = 0;
  bool m_missed_last = false;
};

}  // namespace qmar
