// One SSDP reply from a device on the local network: whatever location is taken names the
// sender, is a private address, and reads as a URL again.
#include <cstdlib>

#include "node/upnp/upnp_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar;
  if (size < 1) return 0;
  // The first byte picks the sender among a few private and public addresses.
  static const SocketAddress senders[] = {
      SocketAddress::ipv4({192, 168, 1, 1}, 1900), SocketAddress::ipv4({10, 0, 0, 1}, 1900),
      SocketAddress::ipv4({8, 8, 8, 8}, 1900), SocketAddress::ipv6({0xfe, 0x80}, 1900)};
  const SocketAddress& sender = senders[data[0] % 4];
  auto location = upnp::parse_ssdp_location(ByteSpan(data + 1, size - 1), sender);
  if (!location) return 0;
  auto url = upnp::parse_http_url(*location);
  if (!url || !upnp::is_private_ipv4(url->host) || !sender.is_ipv4()) std::abort();
  const auto& s = sender.ip_bytes();
  if (url->host != ByteArray<4>{s[0], s[1], s[2], s[3]}) std::abort();
  return 0;
}
