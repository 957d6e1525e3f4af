/*
 * Checks which texts are taken as an IPv4 or IPv6 address, the form in which they are printed
 * back, and that a refusal in the table carries one fixed error text.
 */
#include "platform/ip_address.h"

#include <gtest/gtest.h>

namespace qmar {
namespace {

struct IpCase {
  const char* text;
  const char* shown;  // nullptr: refused
};

// The accepted rows fix the printed form too: lower-case hex, no leading zeros, and the run of
// zeros shortened to `::`. An IPv4-mapped address keeps its dotted tail.
TEST(IpAddress, ParseTable) {
  const IpCase cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"2001:db8::8a2e:370:7334", "2001:db8::8a2e:370:7334"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"300.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4:5", nullptr},
      {"01.2.3.4", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%2", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"::1::", nullptr},
      {" 1.2.3.4", nullptr},
      {"example.org", nullptr},
      {"", nullptr},
  };
  for (const IpCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_ip_address(c.text);
    ASSERT_EQ(got.ok(), c.shown != nullptr);
    if (got.ok()) {
      EXPECT_EQ(got->to_string(), c.shown);
    } else {
      EXPECT_EQ(got.error().text(), "invalid IP address syntax");
    }
  }
}

TEST(IpAddress, AnEmbeddedNulIsNotCutShort) {
  EXPECT_FALSE(parse_ip_address(std::string_view("1.2.3.4\0junk", 12)).ok());
}

}  // namespace
}  // namespace qmar
