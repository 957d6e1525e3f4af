// Starting the node's detached threads. The system may refuse to create a thread; that is
// a value here, never an exception, so every caller decides what a failed start means.
#pragma once

#include <functional>
#include <memory>

#include "common/result.h"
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

// The text of a failed start: "failed to spawn thread: {}".
IoError spawn_failure(const IoError& cause);

}  // namespace qmar
