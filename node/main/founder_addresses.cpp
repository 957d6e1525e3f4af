#include "node/main/founder_addresses.h"

#include <algorithm>

namespace qmar {
namespace {

// The length of the UTF-8 sequence a lead byte starts (1 for anything malformed: the
// caller only looks for white space, which is always well formed).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The code point of one well-formed sequence.
char32_t decode(std::string_view seq) {
  auto b = [&](std::size_t i) { return char32_t(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = std::min(sequence_length(static_cast<unsigned char>(s.front())), s.size());
    if (!is_white_space(decode(s.substr(0, n)))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the sequence's lead byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    std::string_view last = s.substr(start);
    if (sequence_length(static_cast<unsigned char>(last.front())) != last.size() ||
        !is_white_space(decode(last)))
      break;
    s.remove_suffix(last.size());
  }
  return s;
}

}  // namespace

Result<std::vector<IpAddress>, IpAddressParseError> parse_founder_addresses(std::string_view text) {
  std::vector<IpAddress> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    out.push_back(QMAR_TRY(parse_ip_address(line)));
  }
  return out;
}

std::set<IpAddress> founder_address_set(const std::vector<IpAddress>& addresses) {
  return std::set<IpAddress>(addresses.begin(), addresses.end());
}

}  // namespace qmar
