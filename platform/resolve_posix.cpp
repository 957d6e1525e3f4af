/*
 * Turns the list from getaddrinfo into SocketAddress values without sorting or removing
 * duplicates; entries of other families are skipped, and a failed lookup gives the same empty
 * result as one without usable entries.
 */
#include "platform/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace qmar {

std::vector<SocketAddress> resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver lists an address once for each type it knows, and the
  // result would hold repeats.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<SocketAddress> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ByteArray<4> ip{};
      std::memcpy(ip.data(), &in->sin_addr, 4);
      out.push_back(SocketAddress::ipv4(ip, port));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ByteArray<16> ip{};
      std::memcpy(ip.data(), &in6->sin6_addr, 16);
      // A link-local address is only usable together with its interface, which the scope id
      // carries.
      out.push_back(SocketAddress::ipv6(ip, port, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace qmar
