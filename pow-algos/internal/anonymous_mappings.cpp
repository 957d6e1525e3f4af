/*
 * Turns memory map text into address ranges and works out what a later reading has gained over an
 * earlier one. The text is cut into lines, each line is consumed field by field, and a line
 * failing any check is dropped without stopping the rest. The comparison works on addresses alone,
 * so it copes with mappings the kernel has joined.
 */
#include "pow-algos/internal/anonymous_mappings.h"

#include <algorithm>
#include <cstddef>

namespace qmar {
namespace {

// The next field of `line` (separated by spaces), which is consumed along with the spaces
// before it; empty at the end.
std::string_view next_field(std::string_view& line) {
  std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  // With no further space, find gives npos, and the minimum makes the field run to the line's end.
  const std::size_t stop = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, stop);
  line.remove_prefix(stop);
  return field;
}

// A whole field of hexadecimal digits that fits an address.
bool read_hex(std::string_view field, std::uintptr_t& out) {
  // Two digits per byte is the limit, 16 for a 64-bit address, so the shifts below can't push out
  // high bits.
  if (field.empty() || field.size() > 2 * sizeof(std::uintptr_t)) return false;
  std::uintptr_t v = 0;
  for (char c : field) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    v = (v << 4) | static_cast<std::uintptr_t>(digit);
  }
  out = v;
  return true;
}

bool anonymous_line(std::string_view line, MemoryRange& out) {
  const std::string_view range = next_field(line);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  MemoryRange r;
  if (!read_hex(range.substr(0, dash), r.begin) || !read_hex(range.substr(dash + 1), r.end) || r.end <= r.begin)
    return false;
  // Each call shortens the line, so these must stay in the order the fields are written.
  const std::string_view perms = next_field(line), offset = next_field(line), dev = next_field(line),
                         inode = next_field(line);
  if (perms.empty() || offset.empty() || dev.empty() || inode != "0") return false;
  if (!next_field(line).empty()) return false;  // a file or a named mapping
  out = r;
  return true;
}

}  // namespace

std::vector<MemoryRange> anonymous_mappings(std::string_view maps) {
  std::vector<MemoryRange> out;
  while (!maps.empty()) {
    const std::size_t eol = std::min(maps.find('\n'), maps.size());
    MemoryRange r;
    if (anonymous_line(maps.substr(0, eol), r)) out.push_back(r);
    // Drops the newline too; the minimum covers a last line without one.
    maps.remove_prefix(std::min(eol + 1, maps.size()));
  }
  return out;
}

std::vector<MemoryRange> added_ranges(const std::vector<MemoryRange>& before, const std::vector<MemoryRange>& after) {
  std::vector<MemoryRange> old = before;
  // The walk below stops at the first old range starting past the current one, which holds only in
  // address order.
  std::sort(old.begin(), old.end(), [](const MemoryRange& a, const MemoryRange& b) { return a.begin < b.begin; });
  std::vector<MemoryRange> added;
  for (const MemoryRange& r : after) {
    // Walk the old ranges in address order, keeping the gaps they leave in `r`.
    std::uintptr_t from = r.begin;
    for (const MemoryRange& o : old) {
      if (o.end <= from) continue;
      if (o.begin >= r.end) break;
      // For a range 10-50 and an old 20-30, this adds 10-20, then the walk resumes at 30 and the
      // tail 30-50 is added after the loop.
      if (o.begin > from) added.push_back({from, o.begin});
      from = std::max(from, o.end);
      if (from >= r.end) break;
    }
    if (from < r.end) added.push_back({from, r.end});
  }
  return added;
}

}  // namespace qmar
