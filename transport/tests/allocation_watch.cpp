/*
 * Replaces the global new and delete with malloc and free plus bookkeeping. One block at a time is
 * watched for the whole process, and its first release ends the watch; the large-block count and
 * the forced failure belong to each thread.
 */
#include "transport/tests/allocation_watch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<const void*> g_watched{nullptr};
std::size_t g_watched_size = 0;
unsigned char g_seen[64];
std::atomic<bool> g_seen_release{false};
thread_local std::uint64_t t_large = 0;
thread_local bool t_fail_large = false;

void note_release(void* p) {
  if (p != nullptr && p == g_watched.load()) {
    // Runs before std::free, while the bytes are still valid; the flag follows the copy, so
    // whoever sees it set finds g_seen filled.
    std::memcpy(g_seen, p, g_watched_size);
    g_seen_release = true;
    g_watched = nullptr;
  }
}

}  // namespace

void operator delete(void* p) noexcept {
  note_release(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  note_release(p);
  std::free(p);
}
void* operator new(std::size_t n) {
  if (n >= qmar::test_support::LARGE_BLOCK) {
    if (t_fail_large) {
      // Cleared first, so just one request fails, and that one isn't counted.
      t_fail_large = false;
      throw std::bad_alloc();
    }
    ++t_large;
  }
  // malloc(0) may return null, which would pass for exhausted memory.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The array forms too: a sanitizer's own array forms would not come through the ones above.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace qmar::test_support {

void watch_release(const void* p, std::size_t size) {
  g_watched_size = size < sizeof g_seen ? size : sizeof g_seen;
  g_seen_release = false;
  // Stored last, since a release on another thread may match it at once and use the size.
  g_watched = p;
}

void stop_watching_release() { g_watched = nullptr; }

bool watched_block_released() { return g_seen_release.load(); }

const unsigned char* watched_block_bytes() { return g_seen; }

std::uint64_t large_blocks_allocated_here() { return t_large; }

void fail_next_large_block_here() { t_fail_large = true; }

}  // namespace qmar::test_support
