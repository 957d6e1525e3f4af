#include "platform/allocator.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qmar {

namespace {

// Allocations from this size up are mapped of their own and given back to the system as
// they are freed; smaller ones come from the thread's heap. Just above the buffers the node
// handles block after block (a block's bytes and its frame, up to the largest block
// message of 1,102,024 bytes; a buffer grown by doubling to 1 MiB on its way there), so
// that those are reused from the heap instead of being mapped, faulted in page by page and
// unmapped each time. Not higher: the store's write buffers are made of blocks of 1 to 2
// MiB that live until the buffer is written out, and from the heap they left holes it could
// not give back. With the threshold at 4 MiB a node that opened a chain of 400 full blocks
// held 56 MiB rather than 26 once started, and 191 MiB rather than 159 after serving the
// chain to a peer; at this size it held 41 MiB once started. A message of proven headers
// (up to 4 MB, a few a header sync) is mapped, once per message.
constexpr int MMAP_THRESHOLD = (1 << 20) + (64 << 10);

// A thread's heap gives its free top back to the system once it comes to this much. Above
// what a thread's work on one block frees at once (a decoded full block is some 20,000
// allocations, 4 to 5 MB, beside its 1 MB of bytes), so that a thread that decodes, serves
// or connects block after block keeps those pages rather than giving them back after each
// block and faulting them in again: that cycle cost a serve of a full block from its
// decoded form 2 ms more than its 2 ms of work, 1,000 page faults a block. Not higher:
// every thread's heap may keep this much free, and a node runs some thirty threads.
constexpr int TRIM_THRESHOLD = 8 << 20;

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
