// The text rules of chat-room and channel posts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace qmar {

inline constexpr std::size_t MAX_POST_TEXT_BYTES = 2'000;
inline constexpr std::size_t MAX_POST_TEXT_CHARS = 500;
inline constexpr std::size_t MAX_POST_TEXT_LINE_FEEDS = 20;
// A run of this many combining marks in a row is refused; one fewer is accepted.
inline constexpr std::size_t COMBINING_RUN_LIMIT = 5;

// The Unicode scalar values of well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF); nothing for any other byte string.
std::optional<std::vector<char32_t>> decode_utf8(ByteSpan bytes);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// The combining-mark ranges whose long runs are refused.
bool is_counted_combining_mark(char32_t c);
// Controls other than line feed, format and invisible characters, variation selectors and
// tick and check symbols.
bool is_forbidden_post_char(char32_t c);

// Whether well-formed UTF-8 text may be posted: at most 2,000 bytes, not only white
// space, at most 500 characters and 20 line feeds, no run of 5 counted combining marks,
// no forbidden character. Bytes that are not well-formed UTF-8 are refused too.
bool check_post_text(ByteSpan text);

}  // namespace qmar
