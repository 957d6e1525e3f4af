// IP socket addresses in their standard text forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmar {

struct SocketAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  // IPv4 in the first 4 bytes; IPv6 all 16.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only

  bool is_v4() const { return family == Family::v4; }
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "10.0.0.1:4000" or "[::1]:4001" (a numeric scope id allowed: "[fe80::1%2]:4001"). The
// port is decimal and required; host names are refused. IPv4 octets are decimal without
// leading zeros.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The usual text form: "10.0.0.1:4000", "[::1]:4001", "[fe80::1%2]:4001".
std::string format_socket_address(const SocketAddress& addr);

}  // namespace qmar
