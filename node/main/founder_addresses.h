// The founder addresses of a seed server (--founder-addrs): daily notes from these
// addresses are booked as founder-run.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// The file's addresses, one a line: lines split at line feeds (a carriage return before the
// line feed dropped), white space trimmed from both ends; empty lines and lines beginning
// with "#" skipped. The first line that is no address fails the whole parse.
Result<std::vector<IpAddress>, IpAddressParseError> parse_founder_addresses(std::string_view text);

// The founder set the statistics counter keeps: sorted, each address once.
std::set<IpAddress> founder_address_set(const std::vector<IpAddress>& addresses);

}  // namespace qmar
