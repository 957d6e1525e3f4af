// The transport tests' view of the allocator: this binary replaces operator new and delete,
// so that a test can see what a block holds as it goes back to the allocator, count the
// large blocks a piece of code takes, and make one of them fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmar::test_support {

inline constexpr std::size_t LARGE_BLOCK = 1 << 20;

// The next release of the block at `p` copies out its first `size` bytes (at most 64).
void watch_release(const void* p, std::size_t size);
void stop_watching_release();
// Whether the watched block was released since watch_release, and what it held then.
bool watched_block_released();
const unsigned char* watched_block_bytes();

// Blocks of LARGE_BLOCK bytes or more the calling thread has allocated so far.
std::uint64_t large_blocks_allocated_here();
// The calling thread's next request for LARGE_BLOCK bytes or more throws std::bad_alloc.
void fail_next_large_block_here();

}  // namespace qmar::test_support
