#include <signal.h>

#include <atomic>

#include "platform/stop_signal.h"

namespace qmar {
namespace {

// A lock-free atomic is the one kind of shared state a signal handler may touch.
std::atomic<bool> g_stop_signal{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int) { g_stop_signal.store(true, std::memory_order_relaxed); }

}  // namespace

void install_stop_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool stop_signal_received() { return g_stop_signal.load(std::memory_order_relaxed); }

}  // namespace qmar
