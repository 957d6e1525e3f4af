/*
 * Builds address values and converts them to and from text. The factories fill in a default
 * address, and parse() ends in them once host and port have passed its checks, so a failed parse
 * yields no partial address. A leading bracket alone decides which family the text is read as.
 */
#include "common/socket_address.h"

// inet_pton and inet_ntop only convert text: no socket is made. Windows has both too.
#include <arpa/inet.h>

#include <cstring>

namespace qmar {

SocketAddress SocketAddress::ipv4(const ByteArray<4>& ip, std::uint16_t port) {
  SocketAddress a;
  a.family_ = Family::V4;
  // Only four of the sixteen bytes are written; the rest keep their zeros, so the defaulted ==
  // holds for equal IPv4 addresses.
  std::memcpy(a.ip_.data(), ip.data(), 4);
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::ipv6(const ByteArray<16>& ip, std::uint16_t port, std::uint32_t scope_id) {
  SocketAddress a;
  a.family_ = Family::V6;
  a.ip_ = ip;
  a.port_ = port;
  a.scope_id_ = scope_id;
  return a;
}

SocketAddress SocketAddress::ipv6_loopback(std::uint16_t port) {
  ByteArray<16> ip{};
  ip[15] = 1;
  return ipv6(ip, port);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // Text without a bracket is read as IPv4: "::1:5" splits into "::1" and "5", and inet_pton
    // then refuses the host.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Five digits reach at most 99999, so the sum below cannot overflow and one range check after it
  // is enough. Leading zeros pass: "00080" is port 80.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string host_z(host);
  if (v6) {
    ByteArray<16> ip;
    if (inet_pton(AF_INET6, host_z.c_str(), ip.data()) != 1) return std::nullopt;
    return ipv6(ip, static_cast<std::uint16_t>(port));
  }
  ByteArray<4> ip;
  if (inet_pton(AF_INET, host_z.c_str(), ip.data()) != 1) return std::nullopt;
  return ipv4(ip, static_cast<std::uint16_t>(port));
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family_ == Family::V4) {
    inet_ntop(AF_INET, ip_.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port_);
  }
  inet_ntop(AF_INET6, ip_.data(), buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(port_);
}

}  // namespace qmar
