/*
 * Checks what a post's text may hold, first through the single yes-or-no function and then through
 * the helpers for decoding, forbidden characters, white space and combining marks. Text is written
 * as raw UTF-8 bytes, so a case can also hold bytes that no valid text has. The table of whole
 * texts covers the limits on length, line feeds and marks. The later tests work by code point, at
 * the ends of the ranges.
 */
#include "wire/post_text.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/test_util.h"

namespace qmar {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The string carries its own length, so the NUL case, built with length 3, is judged on all three
// bytes. A plain literal would end at the NUL and test just "a".
bool ok(const std::string& text) { return check_post_text(as_bytes(text)); }

TEST(PostText, Rules) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // U+00E9 is two bytes, U+4E00 three, U+1F600 four.
  const std::string e_acute = "\xC3\xA9";
  // Three bytes each, so 501 of them take 1,503 bytes and only the character limit can refuse
  // them.
  const std::string cjk = "\xE4\xB8\x80";
  // Four bytes each, so 500 of them reach both limits at once. Adding "a" goes past both: 2,001
  // bytes and 501 characters.
  const std::string grin = "\xF0\x9F\x98\x80";
  // The limit of four is on marks in a row: three, a letter, then two pass, since the letter ends
  // the run. Marks from different ranges add up: three of these, U+20D0 and U+FE20 make five.
  const std::string acute = "\xCC\x81";  // U+0301, a combining mark
  // Literals such as "\x8D" "b" are split because a hex escape takes in every hex digit after it,
  // and b is one.
  const Case cases[] = {
      {"plain", "hello", true},
      {"empty", "", false},
      // 500 characters in exactly 2,000 bytes, then 2,001 bytes and 501 characters.
      {"500 chars 2000 bytes", repeat(grin, 500), true},
      {"2001 bytes", repeat(grin, 500) + "a", false},
      {"501 chars under 2000 bytes", repeat(cjk, 501), false},
      {"500 one-byte chars", std::string(500, 'x'), true},
      {"501 one-byte chars", std::string(501, 'x'), false},
      // Only white space, then with one letter.
      {"spaces and line feeds", "  \n \n  ", false},
      {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80", false},
      {"white space around a letter", "  \n a \n  ", true},
      {"20 line feeds", "a" + repeat("\n", 20) + "b", true},
      {"21 line feeds", "a" + repeat("\n", 21) + "b", false},
      {"carriage return", "a\r\nb", false},
      {"tab", "a\tb", false},
      {"four combining marks", "e" + repeat(acute, 4), true},
      {"five combining marks", "e" + repeat(acute, 5), false},
      {"five split by a letter", "e" + repeat(acute, 3) + "x" + repeat(acute, 2), true},
      {"five from two ranges", "e" + repeat(acute, 3) + "\xE2\x83\x90\xEF\xB8\xA0", false},
      {"zero width joiner", "a\xE2\x80\x8D" "b", false},
      {"right-to-left override", "a\xE2\x80\xAE" "b", false},
      {"variation selector 16", "a\xEF\xB8\x8F", false},
      {"check mark button", "\xE2\x9C\x85", false},
      {"soft hyphen", "a\xC2\xAD" "b", false},
      {"tag character", "a\xF3\xA0\x80\xA1", false},
      {"e acute", "caf" + e_acute, true},
      {"grinning face", grin, true},
      {"printable ascii", " !\"#$%&'()*+,-./0123456789:;<=>?@AZ[\\]^_`az{|}~", true},
      {"delete", "a\x7F", false},
      {"nul", std::string("a\0b", 3), false},
      // Bytes that are not well-formed UTF-8.
      {"lone continuation", "a\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated", "a\xE4\xB8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ok(c.text), c.accepted);
  }
}

TEST(PostText, ForbiddenCharacters) {
  // Both ends of every listed range, and neighbours that stay allowed.
  const char32_t forbidden[] = {
      0x0000, 0x0009, 0x000B, 0x001F, 0x007F, 0x009F, 0x00AD, 0x034F, 0x061C, 0x06DD,
      0x070F, 0x08E2, 0x115F, 0x1160, 0x180E, 0x180F, 0x2800, 0x3164, 0xFEFF, 0xFFA0,
      0x110BD, 0x110CD, 0xE0001, 0x0600, 0x0605, 0x0890, 0x0891, 0x200B, 0x200F, 0x2028,
      0x2029, 0x202A, 0x202E, 0x2060, 0x2064, 0x2066, 0x206F, 0xFFF9, 0xFFFB, 0x13430,
      0x1343F, 0x1BCA0, 0x1BCA3, 0x1D173, 0x1D17A, 0xE0020, 0xE007F, 0x180B, 0x180D,
      0xFE00, 0xFE0F, 0xE0100, 0xE01EF, 0x221A, 0x2611, 0x2705, 0x2713, 0x2714, 0x1F5F8,
  };
  // A character allowed here can still make a bad post: U+00A0 is in this list, yet a text of
  // white space alone is refused. U+000A and U+2065 are single gaps with forbidden neighbours on
  // both sides.
  const char32_t allowed[] = {
      0x000A, 0x0020, 0x007E, 0x00A0, 0x00AC, 0x00AE, 0x00E9, 0x0606, 0x0892, 0x200A,
      0x2010, 0x2027, 0x202F, 0x2065, 0x2070, 0xFFF8, 0xFFFC, 0x1342F, 0x13440, 0x1BCA4,
      0x1D172, 0x1D17B, 0xE0000, 0xE0002, 0xE001F, 0xE0080, 0xE00FF, 0xE01F0, 0x180A,
      0xFDFF, 0xFE10, 0x2219, 0x221B, 0x2610, 0x2612, 0x2704, 0x2706, 0x2712, 0x2715,
      0x1F5F7, 0x1F5F9, 0x1F600, 0x10FFFF,
  };
  // The cast prints the code point as a hex number; C++20 deletes the narrow stream output of
  // char32_t.
  for (char32_t c : forbidden) EXPECT_TRUE(is_forbidden_post_char(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : allowed) EXPECT_FALSE(is_forbidden_post_char(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(PostText, WhiteSpaceAndCombiningTables) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                            0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t not_white[] = {0x08, 0x0E, 0x1F, 0x21, 0x200B, 0x180E, 0xFEFF, 0x3001};
  for (char32_t c : white) EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : not_white) EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);

  // Pairs of first and last code points, nine ranges in all.
  const char32_t marks[] = {0x0300, 0x036F, 0x0483, 0x0489, 0x0591, 0x05BD, 0x0610, 0x061A,
                            0x064B, 0x065F, 0x1AB0, 0x1AFF, 0x1DC0, 0x1DFF, 0x20D0, 0x20FF,
                            0xFE20, 0xFE2F};
  const char32_t not_marks[] = {0x02FF, 0x0370, 0x048A, 0x05BE, 0x061B, 0x0660, 0x1DBF, 0xFE30};
  for (char32_t c : marks) EXPECT_TRUE(is_counted_combining_mark(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : not_marks) EXPECT_FALSE(is_counted_combining_mark(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(PostText, Utf8Decoding) {
  auto chars = decode_utf8(as_bytes("a\xC3\xA9\xE4\xB8\x80\xF0\x9F\x98\x80"));
  ASSERT_TRUE(chars.has_value());
  EXPECT_EQ(*chars, (std::vector<char32_t>{0x61, 0xE9, 0x4E00, 0x1F600}));
  // The highest code point. One step up, F4 90 80 80, is refused in the Rules test.
  EXPECT_TRUE(decode_utf8(as_bytes("\xF4\x8F\xBF\xBF")).has_value());  // U+10FFFF
  // The first code point after the surrogates, which are refused.
  EXPECT_TRUE(decode_utf8(as_bytes("\xEE\x80\x80")).has_value());      // U+E000
  EXPECT_FALSE(decode_utf8(as_bytes("\xF8\x88\x80\x80\x80")).has_value());
  // 0xE4 calls for two more bytes and the letter is not a continuation byte, so decoding must fail
  // and not skip ahead.
  EXPECT_FALSE(decode_utf8(as_bytes("\xE4\xB8" "a")).has_value());
}

}  // namespace
}  // namespace qmar
