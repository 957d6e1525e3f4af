// Starting the node's detached threads. The system may refuse to create a thread; that is
// a value here, never an exception, so every caller decides what a failed start means.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/thread_safety.h"
#include "platform/io_error.h"

namespace qmar {

using ThreadBody = std::function<void()>;

// What is done with a thread body that threw: `kind` is what the thread was counted as,
// `what` the exception's own text.
using ThreadFailure = std::function<void(std::string_view kind, std::string_view what)>;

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
// connection, its keys, the node (and through it the chain's store), and the state the
// crypto library keeps for each thread. A thread counts as ended once its body and
// everything the body owned are gone and that library state is released; only returning
// from the thread is left. Each thread is counted under a kind ("session", "RPC
// connection", ...), so that a stop that waits in vain can say which kind is stuck.
//
// A body that answers its own failures throws nothing; what it does throw is caught at
// the thread's edge (an exception leaving a thread would end the process on the spot, with
// the store and every connection cut mid-way) and handed to `on_failure`, and the thread
// then ends as a returning one does.
class CountedThreads final : public ThreadStarter {
 public:
  // `kind` is what start(body) counts a thread as.
  explicit CountedThreads(ThreadStarter& inner, std::string kind = "thread")
      : m_inner(inner), m_kind(std::move(kind)) {}
  Status<IoError> start(ThreadBody body) override;
  Status<IoError> start(std::string_view kind, ThreadBody body);

  // Who is told of a body that threw; until it is set (or when it is empty) the failure
  // is written to standard error. Also told of threads started before the call.
  void on_failure(ThreadFailure handler);

  std::size_t running() const;
  // The kinds with threads still running, and how many of each.
  std::map<std::string, std::size_t> running_by_kind() const;
  // True once none is running; false when `timeout` passed first.
  bool wait_until_none(std::chrono::milliseconds timeout) const;
  // The same against a point on the steady clock, so that several counts share one deadline.
  bool wait_until_none(std::chrono::steady_clock::time_point until) const;

 private:
  // Shared with every running body, since a thread may outlive the node that started it.
  struct Count {
    mutable Mutex mutex;
    mutable std::condition_variable ended;
    std::size_t running GUARDED_BY(mutex) = 0;
    std::map<std::string, std::size_t, std::less<>> by_kind GUARDED_BY(mutex);
    ThreadFailure on_failure GUARDED_BY(mutex);
  };
  static void report_failure(const Count& count, std::string_view kind) noexcept;
  ThreadStarter& m_inner;
  const std::string m_kind;
  std::shared_ptr<Count> m_count = std::make_shared<Count>();
};

// Starts threads through a count under one kind, for code that takes a plain starter.
class CountedAs final : public ThreadStarter {
 public:
  CountedAs(CountedThreads& threads, std::string kind) : m_threads(threads), m_kind(std::move(kind)) {}
  Status<IoError> start(ThreadBody body) override { return m_threads.start(m_kind, std::move(body)); }

 private:
  CountedThreads& m_threads;
  const std::string m_kind;
};

// "2 session, 1 RPC connection": the kinds of `running_by_kind`, for a log line.
std::string describe_threads(const std::map<std::string, std::size_t>& by_kind);

// The text of a failed start: "failed to spawn thread: {}".
IoError spawn_failure(const IoError& cause);

}  // namespace qmar
