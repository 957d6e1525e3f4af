// An IP address with a port, as a plain value. It names no system type and opens no
// socket, so records that carry peer addresses (the wire's address messages, the address
// book) do not depend on the socket layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace qmar {

// An IPv4 or IPv6 address with a port. IPv4 addresses are kept as such, not mapped.
class SocketAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  SocketAddress() = default;
  static SocketAddress ipv4(const ByteArray<4>& ip, std::uint16_t port);
  static SocketAddress ipv6(const ByteArray<16>& ip, std::uint16_t port, std::uint32_t scope_id = 0);
  static SocketAddress ipv4_loopback(std::uint16_t port) { return ipv4({127, 0, 0, 1}, port); }
  static SocketAddress ipv6_loopback(std::uint16_t port);

  // "1.2.3.4:5" or "[::1]:5"; nothing for anything else (no names are resolved).
  static std::optional<SocketAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_ipv4() const { return family_ == Family::V4; }
  std::uint16_t port() const { return port_; }
  std::uint32_t scope_id() const { return scope_id_; }
  // IPv4: the first four bytes; IPv6: all sixteen.
  const ByteArray<16>& ip_bytes() const { return ip_; }
  SocketAddress with_port(std::uint16_t port) const {
    SocketAddress a = *this;
    a.port_ = port;
    return a;
  }

  // The same form parse() reads.
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  Family family_ = Family::V4;
  ByteArray<16> ip_{};
  std::uint16_t port_ = 0;
  std::uint32_t scope_id_ = 0;
};

}  // namespace qmar
