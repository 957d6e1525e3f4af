// The POSIX (Linux) form of the UDP socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/udp_socket.h"

namespace qmar {

namespace {

// Reads errno, so it has to run straight after the failing call, before another call can overwrite
// it.
IoError last_error() { return IoError::from_os(errno); }

// The address must be IPv4, as four bytes are copied out of it; callers taking an address from
// outside check this first. The port is swapped to network order, while the address bytes are
// copied as they stand.
sockaddr_in to_sockaddr_v4(const SocketAddress& a) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(a.port());
  std::memcpy(&in.sin_addr, a.ip_bytes().data(), 4);
  return in;
}

// The family stored in the structure picks its layout, and whatever isn't AF_INET6 is read as
// IPv4.
SocketAddress from_sockaddr_storage(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
    ByteArray<16> ip;
    std::memcpy(ip.data(), &in6->sin6_addr, 16);
    return SocketAddress::ipv6(ip, ntohs(in6->sin6_port), in6->sin6_scope_id);
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
  ByteArray<4> ip;
  std::memcpy(ip.data(), &in->sin_addr, 4);
  return SocketAddress::ipv4(ip, ntohs(in->sin_port));
}

IoError not_ipv4() { return IoError(IoError::Kind::InvalidInput, "not an IPv4 address"); }

}  // namespace

UdpSocket::~UdpSocket() {
  if (m_handle != INVALID) ::close(static_cast<int>(m_handle));
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // Without this check, moving a socket onto itself would close its handle and then keep the
  // closed number.
  if (this != &other) {
    if (m_handle != INVALID) ::close(static_cast<int>(m_handle));
    m_handle = std::exchange(other.m_handle, INVALID);
  }
  return *this;
}

IoResult<UdpSocket> UdpSocket::bind(const SocketAddress& local) {
  if (!local.is_ipv4()) return Err{not_ipv4()};
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err{last_error()};
  // Ownership is taken before binding, so a failed bind closes the descriptor on return. The error
  // is built from errno before that close runs.
  UdpSocket socket(fd);
  const sockaddr_in in = to_sockaddr_v4(local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) return Err{last_error()};
  return socket;
}

Status<IoError> UdpSocket::set_multicast_interface(const SocketAddress& local) {
  if (!local.is_ipv4()) return Err{not_ipv4()};
  in_addr interface{};
  std::memcpy(&interface, local.ip_bytes().data(), 4);
  if (::setsockopt(static_cast<int>(m_handle), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0)
    return Err{last_error()};
  return {};
}

Status<IoError> UdpSocket::set_read_timeout(std::optional<Timeout> timeout) {
  timeval tv{};
  if (timeout) {
    // A zero timeval means waiting without limit, which is what an absent timeout leaves here. A
    // given timeout of zero or less is therefore raised to 1 microsecond. For example, 1,500,000
    // microseconds become 1 s and 500,000 microseconds.
    const auto us = std::max<std::int64_t>(timeout->count(), 1);
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  }
  if (::setsockopt(static_cast<int>(m_handle), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Err{last_error()};
  return {};
}

IoResult<std::size_t> UdpSocket::send_to(ByteSpan bytes, const SocketAddress& target) {
  if (!target.is_ipv4()) return Err{not_ipv4()};
  const sockaddr_in in = to_sockaddr_v4(target);
  const ssize_t n = ::sendto(static_cast<int>(m_handle), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&in), sizeof in);
  if (n < 0) return Err{last_error()};
  return static_cast<std::size_t>(n);
}

IoResult<Datagram> UdpSocket::recv_from(std::span<std::uint8_t> buffer) {
  sockaddr_storage from{};
  // Goes in as the room available for the sender's address and comes back as the length written.
  socklen_t length = sizeof from;
  const ssize_t n = ::recvfrom(static_cast<int>(m_handle), buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 0) return Err{last_error()};
  // The size counts the bytes put in the buffer: 5 bytes sent into a buffer of 3 give 3, and the
  // rest are lost. An empty datagram gives size 0 and is no error.
  return Datagram{static_cast<std::size_t>(n), from_sockaddr_storage(from)};
}

// After binding to port 0, this tells which port the system picked.
IoResult<SocketAddress> UdpSocket::local_address() const {
  sockaddr_storage s{};
  socklen_t length = sizeof s;
  if (::getsockname(static_cast<int>(m_handle), reinterpret_cast<sockaddr*>(&s), &length) != 0)
    return Err{last_error()};
  return from_sockaddr_storage(s);
}

std::optional<SocketAddress> local_outbound_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  UdpSocket owner(fd);  // closes it on every way out
  const sockaddr_in any = to_sockaddr_v4(SocketAddress::ipv4({0, 0, 0, 0}, 0));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // Connecting a UDP socket only picks the route and the source address; nothing is sent.
  const sockaddr_in documentation = to_sockaddr_v4(SocketAddress::ipv4({198, 51, 100, 1}, 9));
  // With no route to the target, connect fails and there is no address to give.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&documentation), sizeof documentation) != 0) return std::nullopt;
  IoResult<SocketAddress> local = owner.local_address();
  if (!local) return std::nullopt;
  return *local;
}

}  // namespace qmar
