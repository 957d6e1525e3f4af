#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qmar {
namespace {

struct Utf8Case {
  std::string text;
  bool valid;
};

TEST(Utf8, WellFormedOnly) {
  const Utf8Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},               // U+00E9
      {"\xE2\x82\xAC", true},           // U+20AC
      {"\xF0\x9F\x98\x80", true},       // U+1F600
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF, the last code point
      {"\xED\x9F\xBF", true},           // U+D7FF, just below the surrogates
      {"\xC0\x80", false},              // overlong NUL
      {"\xC1\xBF", false},              // overlong U+007F
      {"\xE0\x9F\xBF", false},          // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false},      // overlong U+FFFF
      {"\xED\xA0\x80", false},          // U+D800, a surrogate
      {"\xED\xBF\xBF", false},          // U+DFFF
      {"\xF4\x90\x80\x80", false},      // U+110000
      {"\xF5\x80\x80\x80", false},      // lead byte past F4
      {"\x80", false},                  // a lone continuation byte
      {"\xC3", false},                  // cut short
      {"\xE2\x82", false},
      {"a\xF0\x9F\x98", false},
      {"\xE2\x28\xA1", false},          // second byte not a continuation
      {"\xF0\x9F\x98\x28", false},      // last byte not a continuation
      {std::string("a\0b", 3), true},   // NUL is a character; callers that refuse it say so
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace qmar
