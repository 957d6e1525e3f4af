#include <arpa/inet.h>

#include <string>

#include "node/main/founder_addresses.h"

namespace qmar {

Result<IpAddress, IpAddressParseError> parse_ip_address(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would cut the text short and let what
  // follows it through unread.
  if (text.find('\0') != std::string_view::npos) return Err{IpAddressParseError{}};
  std::string z(text);
  if (text.find(':') != std::string_view::npos) {
    ByteArray<16> ip{};
    if (::inet_pton(AF_INET6, z.c_str(), ip.data()) != 1) return Err{IpAddressParseError{}};
    return IpAddress::v6(ip);
  }
  ByteArray<4> ip{};
  if (::inet_pton(AF_INET, z.c_str(), ip.data()) != 1) return Err{IpAddressParseError{}};
  return IpAddress::v4(ip);
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

}  // namespace qmar
