#include "node/net/threads.h"

#include <cstdio>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "common/crypto.h"

namespace qmar {

namespace {

// A thread the system has no memory for is refused like one it has no room for: the asking
// thread goes on and decides what a failed start means, rather than failing itself.
IoError no_memory_for_thread() { return IoError(IoError::Kind::Other, "not enough memory for a new thread"); }

class SystemThreadStarter final : public ThreadStarter {
 public:
  Status<IoError> start(ThreadBody body) override {
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
      return Err{IoError(IoError::Kind::Other, e.what(), e.code().value())};
    } catch (const std::bad_alloc&) {
      return Err{no_memory_for_thread()};
    }
    return {};
  }
};

}  // namespace

ThreadStarter& system_thread_starter() {
  static SystemThreadStarter starter;
  return starter;
}

Status<IoError> CountedThreads::start(ThreadBody body) { return start(m_kind, std::move(body)); }

Status<IoError> CountedThreads::start(std::string_view kind, ThreadBody body) {
  // Enters the count on being made and leaves it when gone, whether the body ran or was
  // dropped unrun with a refused start. Entering is whole or not at all, so that a start
  // short of memory leaves the count as it found it.
  struct Leave {
    Leave(std::shared_ptr<Count> c, std::string_view k) : count(std::move(c)), kind(k) {
      MutexLock lock(count->mutex);
      if (auto it = count->by_kind.find(kind); it != count->by_kind.end())
        ++it->second;
      else
        count->by_kind.emplace(kind, 1);
      ++count->running;
    }
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    std::shared_ptr<Count> count;
    std::string kind;
    ~Leave() {
      MutexLock lock(count->mutex);
      --count->running;
      if (auto it = count->by_kind.find(kind); it != count->by_kind.end() && --it->second == 0)
        count->by_kind.erase(it);
      count->ended.notify_all();
    }
  };
  ThreadBody counted;
  try {
    auto leave = std::make_shared<Leave>(m_count, kind);
    counted = [body = std::move(body), leave = std::move(leave)]() mutable {
      try {
        body();
      } catch (...) {
        report_failure(*leave->count, leave->kind);
      }
      body = nullptr;  // what the body owned (a connection, a node handle) goes first
      release_thread_crypto_state();
      leave.reset();
    };
  } catch (const std::bad_alloc&) {
    return Err{no_memory_for_thread()};
  }
  return m_inner.start(std::move(counted));
}

void CountedThreads::on_failure(ThreadFailure handler) {
  MutexLock lock(m_count->mutex);
  m_count->on_failure = std::move(handler);
}

// Runs inside the catch of the thread's edge. Nothing may leave it: an exception from here
// would end the process as the one it reports would have.
void CountedThreads::report_failure(const Count& count, std::string_view kind) noexcept {
  try {
    std::string what = "an exception of unknown type";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    ThreadFailure handler;
    {
      MutexLock lock(count.mutex);
      handler = count.on_failure;
    }
    if (handler) {
      handler(kind, what);
      return;
    }
    const std::string line = "a " + std::string(kind) + " thread failed: " + what + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    static constexpr char LINE[] = "a thread failed, and so did the report of it\n";
    std::fwrite(LINE, 1, sizeof LINE - 1, stderr);
  }
}

std::size_t CountedThreads::running() const {
  MutexLock lock(m_count->mutex);
  return m_count->running;
}

std::map<std::string, std::size_t> CountedThreads::running_by_kind() const {
  MutexLock lock(m_count->mutex);
  return {m_count->by_kind.begin(), m_count->by_kind.end()};
}

bool CountedThreads::wait_until_none(std::chrono::milliseconds timeout) const {
  return wait_until_none(std::chrono::steady_clock::now() + timeout);
}

bool CountedThreads::wait_until_none(std::chrono::steady_clock::time_point until) const {
  MutexLock lock(m_count->mutex);
  while (m_count->running > 0)
    if (lock.wait_until(m_count->ended, until) == std::cv_status::timeout) return m_count->running == 0;
  return true;
}

std::string describe_threads(const std::map<std::string, std::size_t>& by_kind) {
  std::string out;
  for (const auto& [kind, n] : by_kind) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + kind;
  }
  return out;
}

IoError spawn_failure(const IoError& cause) {
  return IoError(cause.kind(), "failed to spawn thread: " + cause.text(), cause.os_code());
}

}  // namespace qmar
