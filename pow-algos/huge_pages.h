// Transparent huge pages for memory that a library allocates for itself: the process's
// mappings of at least some size, and the advice for the ones that are new. Only a hint to
// the system: what the memory holds and computes is the same either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qmar {

struct MemoryMapping {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  friend bool operator==(const MemoryMapping&, const MemoryMapping&) = default;
};

// The process's mappings of at least `bytes`; none where the system does not list them.
std::vector<MemoryMapping> mappings_of_at_least(std::size_t bytes);

// Advises every mapping of at least `bytes` that is not in `before` for transparent huge
// pages; whether one took the advice. Another thread's mapping of that size made at the
// same moment would be advised too, which only changes the page size it gets.
bool advise_huge_pages_for_new_mappings(const std::vector<MemoryMapping>& before, std::size_t bytes);

}  // namespace qmar
