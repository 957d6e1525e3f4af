// Cores that seal or open a long run of one connection's frames side by side.
//
// Every frame of a direction has its own nonce (the direction's counter), so frames of one
// run can be sealed or opened apart and put back in their places: the bytes on the wire and
// the bytes handed out are the same as one thread working frame after frame. A writer with
// a large write, or a reader holding many whole frames, cuts the run into parts, hands them
// here, and works on them itself too; small writes and reads never come here, so they gain
// no latency.
//
// The threads belong to whoever made the workers (the node starts them once, tests and
// benchmarks start their own): each runs work() until stop(). The workers hold no thread,
// and with none running every part is done by its caller, so nothing waits on a thread
// that never came. Any number of callers may hand in runs at once: parts are taken in the
// order the runs came.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>

#include "common/thread_safety.h"

namespace qmar {

class FrameWorkers {
 public:
  // `lanes`: the most parts one run is worth cutting into (its caller and the workers that
  // help it). At least 1.
  explicit FrameWorkers(unsigned lanes);
  FrameWorkers(const FrameWorkers&) = delete;
  FrameWorkers& operator=(const FrameWorkers&) = delete;

  // The number of parts a run should be cut into now: `lanes` bounded by the workers
  // running plus the caller (1 once stopped, or while none runs).
  unsigned lanes() const;

  // A worker thread's body: takes parts of the runs handed in and does them, until stop().
  void work() EXCLUDES(m_mutex);
  // Every work() returns once the part it is doing is done, and work() called later returns
  // at once. Runs still waiting are done by their callers.
  void stop() EXCLUDES(m_mutex);

  // A run of `n` parts: part(i) for every i below n, each exactly once, on a worker or on
  // the caller. The run is handed to the workers when made and returns from finish() (or
  // its destructor) when every part is done; in between the caller is free to do other work
  // (send what an earlier run sealed, for instance). `part` must outlive the run.
  class Run {
   public:
    Run(FrameWorkers& workers, std::size_t n, const std::function<void(std::size_t)>& part);
    ~Run() { finish(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    // Does every part no worker has taken on the calling thread, then waits for the rest.
    void finish();

   private:
    friend class FrameWorkers;
    FrameWorkers& m_workers;
    const std::function<void(std::size_t)>& m_part;
    const std::size_t m_n;
    std::size_t m_taken = 0;  // guarded by m_workers.m_mutex
    std::size_t m_done = 0;   // guarded by m_workers.m_mutex
    std::condition_variable m_all_done;
    bool m_finished = false;
  };

  // A run made and finished at once: the caller does parts itself while workers help.
  void run(std::size_t n, const std::function<void(std::size_t)>& part);

 private:
  // Takes the next part of `run` for the calling thread; the run leaves the queue with its
  // last part.
  std::size_t take_locked(Run& run) REQUIRES(m_mutex);

  const unsigned m_lanes;
  mutable Mutex m_mutex;
  std::condition_variable m_wake;  // a run came, or stop
  std::deque<Run*> m_queue GUARDED_BY(m_mutex);
  bool m_stopped GUARDED_BY(m_mutex) = false;
  std::atomic<unsigned> m_running{0};  // threads inside work()
};

}  // namespace qmar
