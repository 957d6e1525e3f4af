/*
 * Puts a per-thread countdown in front of malloc: once armed, the thread's requests use up the
 * skips, then one throws and the countdown disarms itself.
 */
#include "node/net/tests/failing_allocation.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool t_armed = false;
thread_local std::size_t t_skip = 0;

}  // namespace

void* operator new(std::size_t n) {
  if (t_armed) {
    // With a skip of 2, two requests succeed and the third throws. Disarming comes first, so
    // allocations made while handling the failure succeed.
    if (t_skip == 0) {
      t_armed = false;
      throw std::bad_alloc();
    }
    --t_skip;
  }
  // malloc(0) may return null, which would look like exhaustion.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The array forms too: a sanitizer's own array forms would not come through the ones above.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace qmar::test_support {

void fail_allocation_here(std::size_t skip) {
  t_skip = skip;
  t_armed = true;
}

bool disarm_allocation_failure_here() {
  const bool unreached = t_armed;
  t_armed = false;
  return unreached;
}

}  // namespace qmar::test_support
