#include "node/net/threads.h"

#include <system_error>
#include <thread>

#include "common/crypto.h"

namespace qmar {

namespace {

class SystemThreadStarter final : public ThreadStarter {
 public:
  Status<IoError> start(ThreadBody body) override {
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
      return Err{IoError(IoError::Kind::Other, e.what(), e.code().value())};
    }
    return {};
  }
};

}  // namespace

ThreadStarter& system_thread_starter() {
  static SystemThreadStarter starter;
  return starter;
}

Status<IoError> CountedThreads::start(ThreadBody body) {
  {
    MutexLock lock(m_count->mutex);
    ++m_count->running;
  }
  // Leaves the count whether the body ran or was dropped unrun with a refused start.
  struct Leave {
    explicit Leave(std::shared_ptr<Count> c) : count(std::move(c)) {}
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    std::shared_ptr<Count> count;
    ~Leave() {
      MutexLock lock(count->mutex);
      --count->running;
      count->ended.notify_all();
    }
  };
  auto leave = std::make_shared<Leave>(m_count);
  return m_inner.start([body = std::move(body), leave = std::move(leave)]() mutable {
    body();
    body = nullptr;  // what the body owned (a connection, a node handle) goes first
    release_thread_crypto_state();
    leave.reset();
  });
}

std::size_t CountedThreads::running() const {
  MutexLock lock(m_count->mutex);
  return m_count->running;
}

bool CountedThreads::wait_until_none(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(m_count->mutex);
  while (m_count->running > 0)
    if (lock.wait_until(m_count->ended, until) == std::cv_status::timeout) return m_count->running == 0;
  return true;
}

IoError spawn_failure(const IoError& cause) {
  return IoError(cause.kind(), "failed to spawn thread: " + cause.text(), cause.os_code());
}

}  // namespace qmar
