// IP addresses without a port, in the system's text forms.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"

namespace qmar {

// An IPv4 or IPv6 address without a port. Every IPv4 address orders before every IPv6
// address; within a family, bytewise.
struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  ByteArray<16> bytes{};  // IPv4: the first four

  static IpAddress v4(const ByteArray<4>& ip);
  static IpAddress v6(const ByteArray<16>& ip);
  std::string to_string() const;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

struct IpAddressParseError {
  std::string text() const { return "invalid IP address syntax"; }
  friend bool operator==(const IpAddressParseError&, const IpAddressParseError&) = default;
};

// Dotted decimal ("10.0.0.1", four decimal parts of at most three digits, no sign, no
// leading zero in a part of two or more digits) or the standard IPv6 text forms, with an
// embedded IPv4 tail allowed; no port, brackets, zone or blanks.
Result<IpAddress, IpAddressParseError> parse_ip_address(std::string_view text);

// An IPv4-mapped IPv6 address becomes the IPv4 address; everything else (::1 included) is
// kept as it is.
IpAddress canonical_ip(const IpAddress& address);
// The address a local program calls from: exactly 127.0.0.1, ::1 and ::ffff:127.0.0.1; no
// other 127.x.y.z.
bool is_loopback_address(const IpAddress& address);

}  // namespace qmar
