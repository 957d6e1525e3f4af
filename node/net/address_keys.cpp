/*
 * Turns socket addresses into fixed-size keys that compare by value. The prefix keys go through
 * one helper, which first maps ::ffff:a.b.c.d to IPv4, so a host seen in either form gets one key.
 * The outbound key skips that step and keeps the address as dialled, with its port; its form value
 * of 1 sets it apart from the prefix keys.
 */
#include "node/net/address_keys.h"

#include <algorithm>
#include <tuple>

namespace qmar {

bool is_ipv4_mapped(const SocketAddress& address) {
  if (address.is_ipv4()) return false;
  const auto& ip = address.ip_bytes();
  return std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) && ip[10] == 0xff &&
         ip[11] == 0xff;
}

bool is_real_ipv6(const SocketAddress& address) { return !address.is_ipv4() && !is_ipv4_mapped(address); }

SocketAddress normalize_address(const SocketAddress& address) {
  if (!is_ipv4_mapped(address)) return address;
  const auto& ip = address.ip_bytes();
  return SocketAddress::ipv4({ip[12], ip[13], ip[14], ip[15]}, address.port());
}

namespace {

AddressKey address_prefix(const SocketAddress& address, std::size_t v4_bytes, std::size_t v6_bytes) {
  const SocketAddress a = normalize_address(address);
  AddressKey key;
  key.family = a.is_ipv4() ? 4 : 6;
  const std::size_t n = a.is_ipv4() ? v4_bytes : v6_bytes;
  std::copy_n(a.ip_bytes().begin(), n, key.bytes.begin());
  return key;
}

}  // namespace

PeerKey inbound_peer_key(const SocketAddress& address) { return address_prefix(address, 4, 8); }

PeerKey outbound_peer_key(const SocketAddress& address) {
  PeerKey key;
  key.form = 1;
  key.family = address.is_ipv4() ? 4 : 6;
  key.bytes = address.ip_bytes();
  // Bytes behind an IPv4 address are cleared, or leftovers there could split one address into two
  // keys.
  if (address.is_ipv4()) std::fill(key.bytes.begin() + 4, key.bytes.end(), 0);
  key.port = address.port();
  return key;
}

PeerKey peer_key_for(const SocketAddress& address, bool inbound) {
  return inbound ? inbound_peer_key(address) : outbound_peer_key(address);
}

AddressKey connection_key(const SocketAddress& address) { return address_prefix(address, 4, 8); }

AddressKey connection_group(const SocketAddress& address) { return address_prefix(address, 2, 6); }

Bytes group_bytes(const AddressKey& group) {
  const std::size_t n = group.family == 4 ? 4 : 16;
  return Bytes(group.bytes.begin(), group.bytes.begin() + n);
}

bool SocketAddressLess::operator()(const SocketAddress& a, const SocketAddress& b) const {
  return std::make_tuple(a.family(), a.ip_bytes(), a.port(), a.scope_id()) <
         std::make_tuple(b.family(), b.ip_bytes(), b.port(), b.scope_id());
}

}  // namespace qmar
