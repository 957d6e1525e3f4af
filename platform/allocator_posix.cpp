#include "platform/allocator.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qmar {

namespace {

// Allocations from this size up are mapped of their own and given back to the system as
// they are freed; smaller ones come from the thread's heap. Above every buffer the node
// handles over and over (a block and its frame, about a megabyte; a buffer grown by
// doubling past it; the largest message a peer may send, 4 MB): so those are reused from
// the heap instead of being mapped, faulted in page by page and unmapped each time. Below
// the caches and datasets of the proof-of-work checks (tens to thousands of megabytes),
// which live long and so would pin the top of a heap.
constexpr int MMAP_THRESHOLD = 8 << 20;

// A thread's heap gives its free top back to the system once it comes to this much. Above
// the few megabytes a thread's work on one block frees at once (a decoded block is some
// 20,000 allocations, 4 to 5 MB), so that a thread that decodes, serves or connects block
// after block keeps its pages rather than giving them back after each block and faulting
// them in again; that cycle cost a full block's serve from the decoded block 1.7 ms more
// than its 2 ms of work. At most this much stays with each thread's heap after a burst.
constexpr int TRIM_THRESHOLD = 32 << 20;

}  // namespace

void fix_allocator_settings() {
#if defined(__GLIBC__)
  // Either setting given also stops glibc's own moves of both: otherwise the first free of
  // a mapped block raises the mapping threshold to that block's size and the trim threshold
  // to twice it, so that where a megabyte buffer comes from, and how much of a heap is kept,
  // depend on what the process happened to free before.
  (void)::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  (void)::mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
#endif
}

}  // namespace qmar
