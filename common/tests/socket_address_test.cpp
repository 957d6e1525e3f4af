/*
 * Parses address text and, where it is accepted, formats it back and expects the same text. Each
 * table row gives an input with its expected output, or null for a refusal.
 */
#include "common/platform/socket_address.h"

#include <gtest/gtest.h>

namespace qmar {
namespace {

TEST(SocketAddress, StandardFormsOnly) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
  };
  // Refused rows include a port one past 65535, signed ports, an octet with a leading zero, a host
  // name, and IPv6 without brackets. A scope must be numeric: %2 passes, %eth0 does not.
  const Case cases[] = {
      {"10.0.0.1:4000", "10.0.0.1:4000"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:4001", "[::1]:4001"},
      {"[::]:0", "[::]:0"},
      {"[fe80::1%2]:9", "[fe80::1%2]:9"},
      {"[::ffff:127.0.0.1]:555", "[::ffff:127.0.0.1]:555"},
      {"10.0.0.1", nullptr},
      {"10.0.0.1:", nullptr},
      {"10.0.0.1:65536", nullptr},
      {"10.0.0.1:-1", nullptr},
      {"10.0.0.1:+1", nullptr},
      {"256.0.0.1:1", nullptr},
      {"10.0.0:1", nullptr},
      {"10.0.0.1.5:1", nullptr},
      {"010.0.0.1:1", nullptr},
      {"localhost:4000", nullptr},
      {"::1:4000", nullptr},
      {"[::1]", nullptr},
      {"[::1]4000", nullptr},
      {"[fe80::1%eth0]:1", nullptr},
      {"[10.0.0.1]:1", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_socket_address(c.text);
    // Stops at the first mismatch, so a null expected text never reaches the comparison below.
    ASSERT_EQ(a.has_value(), c.shown != nullptr);
    if (a) {
      EXPECT_EQ(format_socket_address(*a), c.shown);
    }
  }
  auto v6 = parse_socket_address("[2001:db8::7]:80");
  ASSERT_TRUE(v6);
  EXPECT_FALSE(v6->is_v4());
  // Bytes are in network order: 2001 puts 0x20 first, and ::7 ends in byte 15.
  EXPECT_EQ(v6->ip[0], 0x20);
  EXPECT_EQ(v6->ip[15], 0x07);
  EXPECT_EQ(v6->port, 80);
}

}  // namespace
}  // namespace qmar
