/*
 * Turns text into address bytes with inet_pton and back with inet_ntop, and folds IPv4-mapped
 * addresses to plain IPv4. The parser keeps a mapped address in its IPv6 form. Code that compares
 * addresses from different sources therefore needs canonical_ip first, as is_loopback_address
 * does.
 */
#include "platform/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace qmar {

IpAddress IpAddress::v4(const ByteArray<4>& ip) {
  // The twelve bytes after the address stay zero; the defaulted comparison covers all sixteen, so
  // equal IPv4 addresses depend on it.
  IpAddress a;
  a.family = Family::V4;
  std::copy(ip.begin(), ip.end(), a.bytes.begin());
  return a;
}

IpAddress IpAddress::v6(const ByteArray<16>& ip) {
  IpAddress a;
  a.family = Family::V6;
  a.bytes = ip;
  return a;
}


Result<IpAddress, IpAddressParseError> parse_ip_address(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would cut the text short and let what
  // follows it through unread.
  if (text.find('\0') != std::string_view::npos) return Err{IpAddressParseError{}};
  std::string z(text);
  // Every IPv6 text form holds a colon and dotted decimal never does, so this alone picks the
  // family.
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

IpAddress canonical_ip(const IpAddress& a) {
  if (a.family == IpAddress::Family::V6) {
    bool mapped = a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
    for (int i = 0; i < 10; ++i) mapped = mapped && a.bytes[i] == 0;
    if (mapped) return IpAddress::v4({a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]});
  }
  return a;
}

bool is_loopback_address(const IpAddress& address) {
  const IpAddress a = canonical_ip(address);
  if (a.family == IpAddress::Family::V4) return a.bytes[0] == 127 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 1;
  ByteArray<16> one{};
  one[15] = 1;
  return a.bytes == one;
}

}  // namespace qmar
