// Reads a process memory map's text: every range read is non-empty, and reading the text of
// those ranges alone gives them back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pow-algos/internal/anonymous_mappings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<qmar::MemoryRange> ranges = qmar::anonymous_mappings(text);
  std::string again;
  for (const qmar::MemoryRange& r : ranges) {
    if (!(r.begin < r.end)) std::abort();
    char line[96];
    std::snprintf(line, sizeof line, "%llx-%llx rw-p 00000000 00:00 0\n", static_cast<unsigned long long>(r.begin),
                  static_cast<unsigned long long>(r.end));
    again += line;
  }
  if (qmar::anonymous_mappings(again) != ranges) std::abort();
  return 0;
}
