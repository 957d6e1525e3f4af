// Starting the node's detached threads. The system may refuse to create a thread; that is
// a value here, never an exception, so every caller decides what a failed start means.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/result.h"
#include "common/thread_safety.h"
#include "platform/io_error.h"

namespace qmar {

using ThreadBody = std::function<void()>;

// Starts threads. The node holds one; tests hand in one that refuses, to show what each
// caller does when the system cannot create a thread.
class ThreadStarter {
 public:
  virtual ~ThreadStarter() = default;
  // Starts `body` on a new detached thread. On failure the body is dropped unrun.
  virtual Status<IoError> start(ThreadBody body) = 0;
};

// The system's threads.
ThreadStarter& system_thread_starter();

// Starts threads through another starter and counts those still running, so that whoever
// stops the node can wait until they have ended: until then a thread may still hold a
// connection, its keys, and the state the crypto library keeps for each thread. A thread
// counts as ended once its body and everything the body owned are gone and that library
// state is released; only returning from the thread is left.
class CountedThreads final : public ThreadStarter {
 public:
  explicit CountedThreads(ThreadStarter& inner) : m_inner(inner) {}
  Status<IoError> start(ThreadBody body) override;

  std::size_t running() const;
  // True once none is running; false when `timeout` passed first.
  bool wait_until_none(std::chrono::milliseconds timeout) const;

 private:
  // Shared with every running body, since a thread may outlive the node that started it.
  struct Count {
    mutable Mutex mutex;
    mutable std::condition_variable ended;
    std::size_t running GUARDED_BY(mutex) = 0;
  };
  ThreadStarter& m_inner;
  std::shared_ptr<Count> m_count = std::make_shared<Count>();
};

// The text of a failed start: "failed to spawn thread: {}".
IoError spawn_failure(const IoError& cause);

}  // namespace qmar
