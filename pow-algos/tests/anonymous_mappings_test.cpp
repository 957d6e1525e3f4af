#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "pow-algos/internal/anonymous_mappings.h"
#include "pow-algos/randomx_engine.h"

namespace qmar {
namespace {

TEST(AnonymousMappings, ReadsOnlyUnnamedMappingsBackedByNoFile) {
  struct Case {
    std::string_view maps;
    std::vector<MemoryRange> want;
  };
  const Case cases[] = {
      {"7f0000000000-7f0010001000 rw-p 00000000 00:00 0 \n", {{0x7f0000000000, 0x7f0010001000}}},
      // No trailing space or newline, capital digits, several in order.
      {"1000-2000 rw-p 00000000 00:00 0\nABC000-ABD000 ---p 00000000 00:00 0",
       {{0x1000, 0x2000}, {0xabc000, 0xabd000}}},
      // A file, the heap, the stack and the vdso are not ours to advise.
      {"55d0c0000000-55d0c0021000 r-xp 00000000 fd:01 131 /usr/bin/cat\n"
       "55d0c1000000-55d0c1021000 rw-p 00000000 00:00 0                          [heap]\n"
       "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]\n"
       "9000-a000 rw-p 00000000 00:00 0\n",
       {{0x9000, 0xa000}}},
      // A file mapping with inode 0 still has its name.
      {"1000-2000 rw-s 00000000 00:05 0 /dev/zero (deleted)\n", {}},
      // Lines that don't read as a mapping: skipped, the next one still read.
      {"garbage\n2000-1000 rw-p 0 00:00 0\n1000-1000 rw-p 0 00:00 0\n1000-2000 rw-p\n"
       "1000-2g00 rw-p 0 00:00 0\n10000000000000000-10000000000000001 rw-p 0 00:00 0\n"
       "-2000 rw-p 0 00:00 0\n3000-4000 rw-p 0 00:00 0\n",
       {{0x3000, 0x4000}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(anonymous_mappings(c.maps), c.want) << c.maps;
}

TEST(AnonymousMappings, AddedRangesAreWhatNoEarlierMappingHeld) {
  struct Case {
    std::vector<MemoryRange> before, after, want;
  };
  const Case cases[] = {
      // A new mapping apart from the old ones, and the old ones unchanged.
      {{{0x1000, 0x2000}, {0x8000, 0x9000}}, {{0x1000, 0x2000}, {0x4000, 0x6000}, {0x8000, 0x9000}}, {{0x4000, 0x6000}}},
      // Joined to the neighbour below, above, or both: only the new part.
      {{{0x1000, 0x2000}}, {{0x1000, 0x5000}}, {{0x2000, 0x5000}}},
      {{{0x5000, 0x6000}}, {{0x1000, 0x6000}}, {{0x1000, 0x5000}}},
      {{{0x1000, 0x2000}, {0x5000, 0x6000}}, {{0x1000, 0x6000}}, {{0x2000, 0x5000}}},
      // Two old ranges inside one new one, listed out of order: the gaps around them.
      {{{0x7000, 0x8000}, {0x3000, 0x4000}}, {{0x1000, 0x9000}}, {{0x1000, 0x3000}, {0x4000, 0x7000}, {0x8000, 0x9000}}},
      // Nothing new, a range that shrank, and nothing before.
      {{{0x1000, 0x2000}}, {{0x1000, 0x2000}}, {}},
      {{{0x1000, 0x4000}}, {{0x2000, 0x3000}}, {}},
      {{}, {{0x1000, 0x2000}}, {{0x1000, 0x2000}}},
  };
  for (const Case& c : cases) EXPECT_EQ(added_ranges(c.before, c.after), c.want);
}

// The kernel gives transparent huge pages on request unless they are off.
bool huge_pages_on_request() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  return std::getline(f, line) && line.find("[never]") == std::string::npos;
}

// A cache in normal pages is asked to be backed by huge pages: its mapping is eligible.
TEST(RandomX, CacheInNormalPagesIsAdvisedHugePages) {
  if (!huge_pages_on_request()) GTEST_SKIP() << "transparent huge pages are off";
  auto vm = create_randomx_vm_with_flags(as_bytes("test key 000"), randomx_recommended_flags());
  ASSERT_TRUE(vm.ok());
  ASSERT_FALSE(vm->cache_in_large_pages());
  // Each mapping's "Size:" comes before its "THPeligible:".
  std::ifstream smaps("/proc/self/smaps");
  long size_kib = 0;
  bool eligible_cache = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind("Size:", 0) == 0) size_kib = std::stol(line.substr(5));
    if (line.rfind("THPeligible:", 0) == 0 && std::stol(line.substr(12)) == 1 && size_kib >= 256 * 1024)
      eligible_cache = true;
  }
  EXPECT_TRUE(eligible_cache);
}

}  // namespace
}  // namespace qmar
