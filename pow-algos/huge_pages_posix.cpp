/*
 * Finds large mappings by reading the process's own map, then advises those absent from an earlier
 * reading. The caller takes that reading before the allocation and asks for the advice after it,
 * with the same size limit.
 */
#include "pow-algos/huge_pages.h"

#include <algorithm>
#include <cstdio>

#include <sys/mman.h>

namespace qmar {

std::vector<MemoryMapping> mappings_of_at_least(std::size_t bytes) {
  std::vector<MemoryMapping> out;
#ifdef __linux__
  std::FILE* f = std::fopen("/proc/self/maps", "r");
  if (f == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long begin = 0, end = 0;
    if (std::sscanf(line, "%lx-%lx", &begin, &end) == 2 && end > begin && end - begin >= bytes)
      out.push_back({begin, end});
  }
  std::fclose(f);
#else
  (void)bytes;
#endif
  return out;
}

bool advise_huge_pages_for_new_mappings(const std::vector<MemoryMapping>& before, std::size_t bytes) {
  bool advised = false;
#ifdef MADV_HUGEPAGE
  for (const MemoryMapping& m : mappings_of_at_least(bytes)) {
    // Both ends must match, so a mapping that has grown since counts as new and is advised whole.
    if (std::find(before.begin(), before.end(), m) != before.end()) continue;
    if (::madvise(reinterpret_cast<void*>(m.begin), m.end - m.begin, MADV_HUGEPAGE) == 0) advised = true;
  }
#else
  (void)before;
  (void)bytes;
#endif
  return advised;
}

}  // namespace qmar
