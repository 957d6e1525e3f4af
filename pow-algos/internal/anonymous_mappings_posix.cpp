/*
 * Connects the map parser to the running process and passes the huge page advice to the kernel.
 */
#include <sys/mman.h>

#include <cstdio>
#include <string>

#include "pow-algos/internal/anonymous_mappings.h"

namespace qmar {

std::vector<MemoryRange> anonymous_mappings_now() {
  std::string text;
  if (std::FILE* f = std::fopen("/proc/self/maps", "r")) {
    char buf[4096];
    // Gathers the whole text before parsing, since a line may straddle two chunks.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return anonymous_mappings(text);
}

bool advise_huge_pages(const MemoryRange& range) {
  return madvise(reinterpret_cast<void*>(range.begin), range.size(), MADV_HUGEPAGE) == 0;
}

}  // namespace qmar
