// A UDP socket, for the router search of port mapping, and the machine's outbound IPv4
// address found without sending anything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "common/bytes.h"
#include "common/result.h"
#include "common/socket_address.h"
#include "platform/io_error.h"
#include "platform/socket.h"

namespace qmar {

struct Datagram {
  std::size_t size = 0;
  SocketAddress sender;
};

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept : m_handle(std::exchange(other.m_handle, INVALID)) {}
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  static IoResult<UdpSocket> bind(const SocketAddress& local);
  // Multicast datagrams leave through the interface of this IPv4 address.
  Status<IoError> set_multicast_interface(const SocketAddress& local);
  Status<IoError> set_read_timeout(std::optional<Timeout> timeout);
  IoResult<std::size_t> send_to(ByteSpan bytes, const SocketAddress& target);
  // One datagram (cut to the buffer's size); TimedOut or WouldBlock after the read time-out.
  IoResult<Datagram> recv_from(std::span<std::uint8_t> buffer);
  IoResult<SocketAddress> local_address() const;

 private:
  friend std::optional<SocketAddress> local_outbound_address();
  static constexpr std::intptr_t INVALID = -1;
  explicit UdpSocket(std::intptr_t handle) : m_handle(handle) {}
  std::intptr_t m_handle = INVALID;
};

// The IPv4 or IPv6 address this machine would send from toward the Internet: a UDP socket
// "connected" to a documentation address, which sends no packet. Nothing on any failure.
std::optional<SocketAddress> local_outbound_address();

}  // namespace qmar
