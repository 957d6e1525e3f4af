/*
 * Turns text into a SocketAddress and back, without resolving names. A leading bracket selects
 * IPv6, where inet_pton reads the host; other text goes to a strict dotted-quad reader, and both
 * paths meet at one port check. Octets, scope id and port share one decimal reader, so a sign,
 * space or overflow refuses the whole address.
 */
#include "common/platform/socket_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace qmar {
namespace {

template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports a value too big for T, so port "65536" is refused rather than wrapped to 0.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    auto dot = s.find('.');
    // The last octet takes all that remains: "1.2.3.4.5" leaves "4.5", whose dot fails the digit
    // check.
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    auto v = parse_decimal<std::uint16_t>(part);
    if (!v || *v > 255 || part.size() > 3) return std::nullopt;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress addr;
  std::string_view port_text;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    auto percent = inside.find('%');
    if (percent != std::string_view::npos) {
      auto scope = parse_decimal<std::uint32_t>(inside.substr(percent + 1));
      if (!scope) return std::nullopt;
      addr.scope_id = *scope;
      inside = inside.substr(0, percent);
    }
    // inet_pton takes the standard IPv6 forms, the embedded-IPv4 tail included.
    if (inside.empty() || inside.size() > 45) return std::nullopt;
    // inet_pton needs a terminating NUL, which a view into the text lacks.
    std::string host(inside);
    if (::inet_pton(AF_INET6, host.c_str(), addr.ip.data()) != 1) return std::nullopt;
    addr.family = SocketAddress::Family::v6;
  } else {
    // Unbracketed IPv6 also lands here: "::1:80" splits into "::1" and "80", and parse_ipv4
    // refuses "::1" for want of a dot.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto ip = parse_ipv4(text.substr(0, colon));
    if (!ip) return std::nullopt;
    // The other twelve bytes stay zero, which the defaulted operator== relies on.
    std::copy(ip->begin(), ip->end(), addr.ip.begin());
    port_text = text.substr(colon + 1);
  }
  auto port = parse_decimal<std::uint16_t>(port_text);
  if (!port) return std::nullopt;
  addr.port = *port;
  return addr;
}

std::string format_socket_address(const SocketAddress& addr) {
  char buf[INET6_ADDRSTRLEN];
  if (addr.is_v4()) {
    ::inet_ntop(AF_INET, addr.ip.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(addr.port);
  }
  ::inet_ntop(AF_INET6, addr.ip.data(), buf, sizeof buf);
  std::string out = "[" + std::string(buf);
  // Scope 0 means none, so "[fe80::1%0]:1" comes back as "[fe80::1]:1".
  if (addr.scope_id != 0) out += "%" + std::to_string(addr.scope_id);
  return out + "]:" + std::to_string(addr.port);
}

}  // namespace qmar
