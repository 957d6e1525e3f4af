// The keys the connection code derives from a peer's address: the ban and limits key, the
// per-address connection key, the network group, and the group bytes of the eviction hash.
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) counts as the IPv4 address everywhere.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/socket_address.h"

namespace qmar {

// The address with an IPv4-mapped IPv6 address turned into IPv4 (port kept).
SocketAddress normalize_address(const SocketAddress& address);
bool is_ipv4_mapped(const SocketAddress& address);
// An IPv6 address that is not IPv4-mapped.
bool is_real_ipv6(const SocketAddress& address);

// A key made of an address family and up to 16 address bytes (the unused ones zero), with a
// port for the socket form. Keys of different families, or of different forms, never
// compare equal; the order is total.
struct AddressKey {
  std::uint8_t form = 0;    // 0: an address key without port; 1: a socket address
  std::uint8_t family = 4;  // 4 or 6
  ByteArray<16> bytes{};
  std::uint16_t port = 0;
  friend auto operator<=>(const AddressKey&, const AddressKey&) = default;
};

// The key of the ban map and the limits map. Inbound peers: the IP alone (IPv6 cut to its
// /64); outbound peers: the socket address as dialled.
using PeerKey = AddressKey;
PeerKey inbound_peer_key(const SocketAddress& address);
PeerKey outbound_peer_key(const SocketAddress& address);
PeerKey peer_key_for(const SocketAddress& address, bool inbound);

// The per-address inbound count key: the IPv4 address, or the IPv6 /64.
AddressKey connection_key(const SocketAddress& address);
// The network group: the IPv4 /16 or the IPv6 /48.
AddressKey connection_group(const SocketAddress& address);
// The input of the eviction hash: 4 bytes (the /16 and two zeros) or 16 (the /48 and ten zeros).
Bytes group_bytes(const AddressKey& group);

// An ordering of socket addresses for the node's address sets.
struct SocketAddressLess {
  bool operator()(const SocketAddress& a, const SocketAddress& b) const;
};

}  // namespace qmar
