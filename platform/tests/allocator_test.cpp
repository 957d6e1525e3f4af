#include "platform/allocator.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace qmar {
namespace {

// Each test runs in a process of its own (ctest runs every test case alone), so the
// settings it fixes meet an allocator that nothing else in the process has moved.

long thread_minor_faults() {
  rusage usage{};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return -1;
  return usage.ru_minflt;
}

// Made and freed on a thread of its own, as the node's threads do with the blocks they
// handle: a buffer of a block's size and the 20,000 small records of a decoded block.
struct BlockWork {
  std::unique_ptr<char[]> bytes;
  std::vector<std::unique_ptr<char[]>> records;
};

void do_block_work(std::size_t buffer_bytes) {
  BlockWork w;
  w.bytes.reset(new char[buffer_bytes]);
  std::memset(w.bytes.get(), 1, buffer_bytes);
  w.records.reserve(20'000);
  for (int i = 0; i < 20'000; ++i) {
    w.records.emplace_back(new char[200]);
    std::memset(w.records.back().get(), 2, 200);
  }
}

// Glibc's own thresholds move with what the process frees: the first free of a block-sized
// buffer lets the next come from the heap and sets the trim threshold at twice its size,
// below what a decoded block's records take. So every round's frees gave the top of the
// thread's heap back to the system and the next round faulted it in again, some 1,200
// pages a round.
TEST(Allocator, BlockSizedWorkRepeatedOnAThreadFaultsNoPagesInAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator stands in for the C library's";
#endif
  fix_allocator_settings();
  // A block's bytes, a buffer grown by doubling to 1 MiB, and the largest block message.
  for (const std::size_t buffer : {std::size_t{1'000'000}, std::size_t{1} << 20, std::size_t{1'102'024}}) {
    long later_faults = -1;
    std::thread t([&] {
      do_block_work(buffer);  // the first round faults its pages in once
      do_block_work(buffer);
      const long before = thread_minor_faults();
      for (int round = 0; round < 8; ++round) do_block_work(buffer);
      later_faults = thread_minor_faults() - before;
    });
    t.join();
    ASSERT_GE(later_faults, 0) << "buffer " << buffer;
    // A few for the odd page the rounds' frees leave elsewhere; a trim a round is some
    // 1,200 a round.
    EXPECT_LT(later_faults, 100) << "buffer " << buffer;
  }
}

}  // namespace
}  // namespace qmar
