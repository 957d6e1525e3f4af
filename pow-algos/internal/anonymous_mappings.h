// The anonymous mappings of a process, read from its memory map's text (/proc/<pid>/maps),
// and the advice to back one by huge pages.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qmar {

// A mapping's addresses, [begin, end).
struct MemoryRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;

  std::uintptr_t size() const { return end - begin; }
  friend bool operator==(const MemoryRange&, const MemoryRange&) = default;
};

// The mappings of `maps` backed by no file and named by nothing ("[heap]", "[stack]" and the
// like are named), in the order listed, from lines "begin-end perms offset dev inode [name]"
// with hexadecimal addresses. A line that doesn't read so, or whose end is not above its
// begin, is skipped.
std::vector<MemoryRange> anonymous_mappings(std::string_view maps);

// The parts of the mappings of `after` that lie in no mapping of `before`, in order: what
// an allocation between the two readings added. The kernel joins a new mapping to an
// anonymous neighbour of the same kind, so a range that `after` lists may hold some of
// `before` as well, and only the part beyond it is new.
std::vector<MemoryRange> added_ranges(const std::vector<MemoryRange>& before, const std::vector<MemoryRange>& after);

// This process's anonymous mappings now (none when its memory map can't be read).
std::vector<MemoryRange> anonymous_mappings_now();

// Asks the kernel to back the range by transparent huge pages as its pages are first
// written (the contents stay as they are); false when it refuses.
bool advise_huge_pages(const MemoryRange& range);

}  // namespace qmar
