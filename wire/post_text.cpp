/*
 * Decides whether the bytes of a post are acceptable text. The bytes are first decoded strictly
 * into code points, and the remaining rules work on those: not blank, limited length, line feeds
 * and runs of combining marks, and no forbidden character. The character classes are range tables
 * searched by one shared helper.
 */
#include "wire/post_text.h"

#include <algorithm>
#include <iterator>

namespace qmar {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Both ends are inclusive, and the linear scan needs no sorted table, so ranges may be added
// anywhere.
bool in_ranges(char32_t c, const Range* begin, const Range* end) {
  return std::any_of(begin, end, [c](const Range& r) { return c >= r.first && c <= r.last; });
}

constexpr Range WHITE_SPACE[] = {
    {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0},
    {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
    {0x205F, 0x205F}, {0x3000, 0x3000},
};

constexpr Range COMBINING[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF}, {0xFE20, 0xFE2F},
};

// U+000A lies between the first two ranges and is allowed, but carriage return and tab are not, so
// text with CRLF line ends is refused.
constexpr Range FORBIDDEN[] = {
    // controls: C0 without the line feed, DEL and C1
    {0x0000, 0x0009}, {0x000B, 0x001F}, {0x007F, 0x009F},
    // single format and invisible characters
    {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x08E2, 0x08E2}, {0x115F, 0x115F}, {0x1160, 0x1160},
    {0x180E, 0x180E}, {0x180F, 0x180F}, {0x2800, 0x2800}, {0x3164, 0x3164},
    {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0xE0001, 0xE0001},
    // ranges of format and invisible characters
    {0x0600, 0x0605}, {0x0890, 0x0891}, {0x200B, 0x200F}, {0x2028, 0x2029},
    {0x202A, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFFF9, 0xFFFB},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0020, 0xE007F},
    // variation selectors
    {0x180B, 0x180D}, {0xFE00, 0xFE0F}, {0xE0100, 0xE01EF},
    // tick and check symbols
    {0x221A, 0x221A}, {0x2611, 0x2611}, {0x2705, 0x2705}, {0x2713, 0x2714},
    {0x1F5F8, 0x1F5F8},
};

}  // namespace

// E2 9C 93 decodes as 2, then 0x9C, then U+2713. One malformed sequence rejects the whole input;
// nothing is replaced or skipped.
std::optional<std::vector<char32_t>> decode_utf8(ByteSpan bytes) {
  std::vector<char32_t> out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t b0 = bytes[i];
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t extra;
    char32_t c;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1, c = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2, c = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3, c = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;  // continuation byte, C0/C1 overlong lead, or F5..FF
    }
    // The lead byte counts too: with extra = 2, two bytes left are too few. This check keeps the
    // loop below in bounds.
    if (bytes.size() - i <= extra) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      std::uint8_t b = bytes[i + k];
      if ((b & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (b & 0x3F);
    }
    // The minimum refuses overlong forms such as E0 80 80, which yields 0. ED A0 80 yields the
    // surrogate U+D800, and F4 90 80 80 yields 0x110000; both are refused.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return in_ranges(c, std::begin(WHITE_SPACE), std::end(WHITE_SPACE));
}

bool is_counted_combining_mark(char32_t c) {
  return in_ranges(c, std::begin(COMBINING), std::end(COMBINING));
}

bool is_forbidden_post_char(char32_t c) {
  return in_ranges(c, std::begin(FORBIDDEN), std::end(FORBIDDEN));
}

bool check_post_text(ByteSpan text) {
  // Checked before decoding, which bounds the size of the decoded vector.
  if (text.size() > MAX_POST_TEXT_BYTES) return false;
  auto chars = decode_utf8(text);
  if (!chars) return false;
  // Only white space (or nothing) left after trimming both ends means nothing but white
  // space.
  if (std::all_of(chars->begin(), chars->end(), is_unicode_white_space)) return false;
  // Counts code points of the untrimmed text, so white space at the ends uses up the limit too.
  if (chars->size() > MAX_POST_TEXT_CHARS) return false;
  if (static_cast<std::size_t>(std::count(chars->begin(), chars->end(), U'\n')) >
      MAX_POST_TEXT_LINE_FEEDS)
    return false;
  std::size_t run = 0;
  for (char32_t c : *chars) {
    // Any character outside the combining table resets the run. The longest run accepted is
    // COMBINING_RUN_LIMIT - 1.
    run = is_counted_combining_mark(c) ? run + 1 : 0;
    if (run >= COMBINING_RUN_LIMIT) return false;
  }
  // Also catches text made only of U+200B, which is not in the white space table and so passes the
  // blank test.
  return std::none_of(chars->begin(), chars->end(), is_forbidden_post_char);
}

}  // namespace qmar
