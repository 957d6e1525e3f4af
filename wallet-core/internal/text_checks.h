// Small checks on text read from files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qmar::internal {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// A u64 written in decimal with no sign, blank or leading zero ("0" itself is fine).
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace qmar::internal
