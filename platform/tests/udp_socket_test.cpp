#include "platform/udp_socket.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qmar {
namespace {

TEST(UdpSocket, ADatagramComesWithItsSenderAndSilenceTimesOut) {
  UdpSocket a = UdpSocket::bind(SocketAddress::ipv4_loopback(0)).value();
  UdpSocket b = UdpSocket::bind(SocketAddress::ipv4_loopback(0)).value();
  const SocketAddress a_at = a.local_address().value();
  const SocketAddress b_at = b.local_address().value();
  ASSERT_TRUE(b.set_read_timeout(std::chrono::milliseconds(200)).ok());
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(a.send_to(hello, b_at).value(), 5u);
  std::vector<std::uint8_t> buffer(3);  // a datagram longer than the buffer is cut
  auto got = b.recv_from(buffer);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->size, 3u);
  EXPECT_EQ(got->sender, a_at);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.recv_from(buffer).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  // The multicast interface is an IPv4 address's; IPv6 is refused before the system is asked.
  EXPECT_TRUE(a.set_multicast_interface(SocketAddress::ipv4_loopback(0)).ok());
  EXPECT_FALSE(a.set_multicast_interface(SocketAddress::ipv6_loopback(0)).ok());
  EXPECT_FALSE(UdpSocket::bind(SocketAddress::ipv6_loopback(0)).ok());
}

TEST(UdpSocket, TheOutboundAddressIsNeverTheUnspecifiedOne) {
  // Without a route there is none; with one it is a real IPv4 address. Nothing is sent.
  if (std::optional<SocketAddress> local = local_outbound_address()) {
    EXPECT_TRUE(local->is_ipv4());
    EXPECT_NE(local->ip_bytes()[0], 0);
  }
}

}  // namespace
}  // namespace qmar
