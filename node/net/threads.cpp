#include "node/net/threads.h"

#include <system_error>
#include <thread>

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

IoError spawn_failure(const IoError& cause) {
  return IoError(cause.kind(), "failed to spawn thread: " + cause.text(), cause.os_code());
}

}  // namespace qmar
