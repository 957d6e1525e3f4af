#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "pow-algos/randomx_engine.h"
#include "pow-algos/scrypt.h"

namespace qmar {
namespace {

TEST(ScryptHash, AgreesWithBothLibrariesOnTheProofOfWorkShape) {
  // An 80-byte parent header and a 217-byte header: two independent scrypt implementations
  // must agree with scrypt_hash (N = 1024, r = 1, p = 1, password = salt = input).
  for (std::size_t size : {80, 217}) {
    Bytes input(size);
    for (std::size_t i = 0; i < size; ++i) input[i] = static_cast<std::uint8_t>(i * 7 + 3);
    ByteArray<32> a{}, b{};
    ASSERT_TRUE(scrypt_openssl(input, input, 1024, 1, 1, a));
    ASSERT_TRUE(scrypt_sodium(input, input, 1024, 1, 1, b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(scrypt_hash(input).bytes, a);
  }
}

// RandomX's own vectors (tevador/RandomX, src/tests/tests.cpp), light mode. The cache takes
// about a second to build, so one machine serves every case.
TEST(RandomX, LibraryKnownAnswers) {
  auto vm = create_randomx_vm_with_flags(as_bytes("test key 000"), randomx_recommended_flags());
  ASSERT_TRUE(vm.ok());
  struct Case {
    std::string_view input;
    std::string_view hash;
  };
  const Case cases[] = {
      {"This is a test", "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f"},
      {"Lorem ipsum dolor sit amet", "300a0adb47603dedb42228ccb2b211104f4da45af709cd7547cd049e9489c969"},
      {"sed do eiusmod tempor incididunt ut labore et dolore magna aliqua",
       "c36d4ed4191e617309867ed66a443be4075014e2b061bcdaf9ce7b721d2b77a8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_hash_hex(randomx_hash(*vm, as_bytes(c.input))), c.hash) << c.input;
  }
  // Moving the machine keeps it usable and leaves the source empty.
  RandomXVm moved = std::move(vm).value();
  EXPECT_FALSE(moved.empty());
  EXPECT_EQ(format_hash_hex(randomx_hash(moved, as_bytes("This is a test"))), cases[0].hash);

  // Workers over the owner's cache give the same answers, also on other threads at once.
  auto first = create_randomx_worker(moved);
  auto second = create_randomx_worker(moved);
  ASSERT_TRUE(first.ok() && second.ok());
  std::string got_first, got_second;
  std::thread t([&] { got_first = format_hash_hex(randomx_hash(*first, as_bytes(cases[1].input))); });
  got_second = format_hash_hex(randomx_hash(*second, as_bytes(cases[2].input)));
  t.join();
  EXPECT_EQ(got_first, cases[1].hash);
  EXPECT_EQ(got_second, cases[2].hash);
}

// Large pages where the system has them reserved, normal pages where it has none: the hash
// is the same either way, and a machine without a reserve still gets a working VM.
TEST(RandomX, LargePagesFallBackSilentlyWithTheSameHash) {
  // The 256 MiB cache needs 128 free 2 MiB pages, and the machine one more.
  long free_pages = 0;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);)
    if (line.rfind("HugePages_Free:", 0) == 0) free_pages = std::stol(line.substr(15));
  auto vm = create_randomx_vm_with_flags(as_bytes("test key 000"),
                                         randomx_recommended_flags() | randomx_large_pages_flag());
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ(format_hash_hex(randomx_hash(*vm, as_bytes("This is a test"))),
            "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f");
  if (free_pages < 128) {
    EXPECT_FALSE(vm->cache_in_large_pages());
  } else if (free_pages >= 160) {  // room to spare, unless another process takes it meanwhile
    EXPECT_TRUE(vm->cache_in_large_pages());
    EXPECT_TRUE(vm->vm_in_large_pages());
  }
  // A worker over it falls back as its owner did.
  auto worker = create_randomx_worker(*vm);
  ASSERT_TRUE(worker.ok());
  EXPECT_EQ(format_hash_hex(randomx_hash(*worker, as_bytes("This is a test"))),
            "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f");
  // Without the flag nothing is asked of the reserve.
  auto normal = create_randomx_vm_with_flags(as_bytes("test key 000"), randomx_recommended_flags());
  ASSERT_TRUE(normal.ok());
  EXPECT_FALSE(normal->cache_in_large_pages());
  EXPECT_FALSE(normal->vm_in_large_pages());
}

// The process's memory in transparent huge pages, in KiB.
long anon_huge_kib() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string line; std::getline(rollup, line);)
    if (line.rfind("AnonHugePages:", 0) == 0) return std::stol(line.substr(14));
  return 0;
}

// A cache in normal pages is backed by huge pages where the kernel gives them on request,
// also when the allocator holds a free block big enough for it: freed small allocations
// it keeps would otherwise take the cache, in 4 KiB pages, and every hash on it runs at
// the speed of normal pages.
TEST(RandomX, CacheGetsHugePagesWhenTheHeapHoldsAFreeBlockOfItsSize) {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(enabled, modes);
  if (modes.find("[madvise]") == std::string::npos && modes.find("[always]") == std::string::npos)
    GTEST_SKIP() << "the kernel gives no transparent huge pages: " << modes;
  // A cache in a mapping of its own first: a kernel whose memory is too fragmented to find
  // huge pages now gives none to either, and says nothing of where the cache was put.
  {
    const long before = anon_huge_kib();
    auto fresh = create_randomx_vm_with_flags(as_bytes("test key 000"), randomx_recommended_flags());
    ASSERT_TRUE(fresh.ok());
    const long added = anon_huge_kib() - before;
    if (added < (128L << 10)) GTEST_SKIP() << "a cache in a new mapping got only " << added << " KiB of huge pages";
  }
  // 320 MiB in blocks below the allocator's mapping threshold, all freed but the last, which
  // keeps them from being given back: the heap then holds them as one free block.
  std::vector<void*> blocks;
  blocks.reserve(320 * 16);  // the list's own growth would split the free block
  for (int i = 0; i < 320 * 16; ++i) blocks.push_back(std::malloc(64 << 10));
  void* fence = blocks.back();
  blocks.pop_back();
  for (void* b : blocks) std::free(b);
  const long before = anon_huge_kib();
  auto vm = create_randomx_vm_with_flags(as_bytes("test key 000"), randomx_recommended_flags());
  const long added = anon_huge_kib() - before;
  std::free(fence);
  ASSERT_TRUE(vm.ok());
  EXPECT_TRUE(vm->cache_asked_huge_pages());
  EXPECT_GE(added, 128L << 10) << "the 256 MiB cache got " << added << " KiB of huge pages";
  EXPECT_EQ(format_hash_hex(randomx_hash(*vm, as_bytes("This is a test"))),
            "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f");
}

}  // namespace
}  // namespace qmar
