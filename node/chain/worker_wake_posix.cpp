/*
 * Puts threads to sleep on an atomic word and wakes them, by the futex call on Linux and by the
 * standard atomic wait and notify elsewhere.
 */
#include "node/chain/worker_wake.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace qmar::chain {

// The kernel is handed the atomic's address as a plain 32-bit word, so the atomic must be exactly
// that, with no lock stored beside it.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
#if defined(__linux__)
  (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
  word.wait(seen);
#endif
}

void wake_sleepers(std::atomic<std::uint32_t>& word, int count) {
#if defined(__linux__)
  (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
#else
  // There is no call to wake exactly N threads, so any count other than 1 wakes them all.
  if (count == 1) {
    word.notify_one();
  } else {
    word.notify_all();
  }
#endif
}

}  // namespace qmar::chain
