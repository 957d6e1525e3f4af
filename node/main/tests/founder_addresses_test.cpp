/*
 * Runs the founder-address parser over a table of whole file texts, then checks the set made from
 * a parsed list. Both tests compare addresses in their printed form.
 */
#include "node/main/founder_addresses.h"

#include <gtest/gtest.h>

namespace qmar {
namespace {

struct FileCase {
  const char* name;
  std::string text;
  std::vector<std::string> addresses;  // empty with `fails`: refused
  bool fails = false;
};

// One bad line refuses the whole text: the case with a port has a valid address on its first line,
// yet no list comes back.
TEST(FounderAddresses, FileTable) {
  const FileCase cases[] = {
      {"empty", "", {}},
      {"comments, blanks and indents",
       "# founders\n\n   10.0.0.1\t\r\n\t::1  \n#2.2.2.2\n  # indented comment\n 192.168.0.9",
       {"10.0.0.1", "::1", "192.168.0.9"}},
      {"Unicode white space is trimmed", "\u00a01.2.3.4\u3000\n\u20285.6.7.8\u2029", {"1.2.3.4", "5.6.7.8"}},
      {"a carriage return alone at the end", "1.2.3.4\r", {"1.2.3.4"}},
      {"an address with a port", "1.1.1.1\n1.2.3.4:5\n", {}, true},
      {"an address out of range", "300.1.1.1\n", {}, true},
      {"a comment after the address", "1.2.3.4 # home\n", {}, true},
      {"a non-breaking space inside", "1.2.3.4\u00a0x", {}, true},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_founder_addresses(c.text);
    ASSERT_EQ(got.ok(), !c.fails);
    if (got.ok()) {
      std::vector<std::string> shown;
      for (const IpAddress& a : *got) shown.push_back(a.to_string());
      EXPECT_EQ(shown, c.addresses);
    } else {
      EXPECT_EQ(got.error().text(), "invalid IP address syntax");
    }
  }
}

TEST(FounderAddresses, SetIsSortedWithEachAddressOnce) {
  auto list = parse_founder_addresses("::1\n10.0.0.2\n10.0.0.1\n::1\n10.0.0.2\n9.255.255.255\n");
  ASSERT_TRUE(list.ok());
  std::vector<std::string> shown;
  for (const IpAddress& a : founder_address_set(*list)) shown.push_back(a.to_string());
  EXPECT_EQ(shown, (std::vector<std::string>{"9.255.255.255", "10.0.0.1", "10.0.0.2", "::1"}));
}

}  // namespace
}  // namespace qmar
