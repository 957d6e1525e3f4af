// Address gossip on a session: asking an outbound peer for its addresses, answering an
// inbound peer's request once, taking lists and listening ports into the address book, and
// passing fresh addresses on to two other peers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "node/net/limits.h"
#include "node/net/node.h"
#include "wire/message.h"

namespace qmar {

inline constexpr std::size_t ADDRESSES_ANSWER_MAX = 1'000;
inline constexpr std::size_t UNASKED_ADDRESSES_MAX = 10;
inline constexpr std::uint64_t RELAYED_ADDRESS_MAX_AGE = 600;
inline constexpr std::size_t ADDRESS_ENTRY_BUCKET = 4;
inline constexpr std::uint64_t ADDRESS_REQUEST_COST = 1'024;

struct AddressExchange {
  bool asked = false;
  bool answered = false;
  bool port_heard = false;
};

// What a message did to the book, for tests and relays.
struct AddressIntake {
  std::vector<PeerAddressEntry> added;
  std::vector<PeerAddressEntry> relayed;
};

// The answer to a request, or nothing (outbound peer, second request, budget spent).
std::optional<msg::Addresses> answer_get_addresses(Node& node, const Peer& peer, AddressExchange& exchange,
                                                   PeerLimits& limits, std::uint64_t random)
    EXCLUDES(node.addr_book_mutex);

AddressIntake take_addresses(Node& node, const Peer& peer, std::uint64_t peer_id, AddressExchange& exchange,
                             PeerLimits& limits, const msg::Addresses& message)
    EXCLUDES(node.addr_book_mutex, node.peers_mutex);

AddressIntake take_listen_port(Node& node, const Peer& peer, std::uint64_t peer_id, AddressExchange& exchange,
                               const msg::ListenPort& message) EXCLUDES(node.addr_book_mutex, node.peers_mutex);

// One Addresses message framed once and queued on up to two node peers other than the
// origin, chosen at random.
void relay_addresses(Node& node, const std::vector<PeerAddressEntry>& list, std::uint64_t origin)
    EXCLUDES(node.peers_mutex);

std::uint64_t random_u64(const Node& node);

// IPv6 and not an IPv4-mapped address.
bool is_true_ipv6(const SocketAddress& address);
// The port peers of that address's family are told: the IPv6 port only when the node
// advertises at all.
std::uint16_t port_for_family(const Node& node, const SocketAddress& address);
// Reachable, or unknown for IPv4.
bool should_advertise_address(Node& node, bool ipv6) EXCLUDES(node.reachability_mutex);

}  // namespace qmar
