/*
 * Handles peer addresses exchanged between nodes: it answers requests, stores what peers send and
 * passes fresh entries on. The take functions share one path: entries go into the address book
 * under its mutex, and what the book reports as added goes to relay_addresses, except for lists
 * this node asked for. AddressExchange holds the flags that limit a peer to one answer and one
 * heard port, and let one requested list skip the gossip limits. The book's lock is released
 * before relaying, which takes the peers lock.
 */
#include "node/net/addr_gossip.h"

#include <algorithm>

#include "node/net/relay.h"
#include "platform/os_random.h"
#include "wire/frame.h"

namespace qmar {

std::uint64_t random_u64(const Node& node) {
  std::uint64_t value = 0;
  if (!os_random_bytes(reinterpret_cast<std::uint8_t*>(&value), sizeof value).ok()) {
    // Only the spread of picks suffers; nothing secret depends on this value.
    value = static_cast<std::uint64_t>(node.clock.monotonic().time_since_epoch().count()) * 0x9e3779b97f4a7c15ull;
  }
  return value;
}

bool is_true_ipv6(const SocketAddress& address) { return is_plain_ipv6(address); }

// A listen port of 0 gives 0 for both families, whatever the IPv6 port holds.
std::uint16_t port_for_family(const Node& node, const SocketAddress& address) {
  const std::uint16_t v4 = node.listen_port.load();
  if (!is_true_ipv6(address)) return v4;
  return v4 == 0 ? 0 : node.ipv6_port.load();
}

// State 1 allows both families, state 2 only IPv4, and other values neither.
bool should_advertise_address(Node& node, bool ipv6) {
  MutexLock lock(node.reachability_mutex);
  const std::uint8_t state = node.reachability.family[ipv6 ? 1 : 0].state;
  return state == 1 || (state == 2 && !ipv6);
}

std::optional<msg::Addresses> answer_get_addresses(Node& node, const Peer& peer, AddressExchange& exchange,
                                                   PeerLimits& limits, std::uint64_t random) {
  if (!peer.inbound || exchange.answered) return std::nullopt;
  const std::uint64_t now = node.unix_now();
  if (!limits.charge_window(now, ADDRESS_REQUEST_COST)) return std::nullopt;
  msg::Addresses answer;
  {
    MutexLock lock(node.addr_book_mutex);
    answer.entries = node.addr_book.sample_addresses(ADDRESSES_ANSWER_MAX, now, random);
  }
  // Set only once the charge has gone through, so a request refused for its cost does not use up
  // the single answer.
  exchange.answered = true;
  return answer;
}

AddressIntake take_addresses(Node& node, const Peer& peer, std::uint64_t peer_id, AddressExchange& exchange,
                             PeerLimits& limits, const msg::Addresses& message) {
  AddressIntake out;
  if (peer.client) return out;
  const bool asked = exchange.asked;
  // Clearing the flag lets one list through per request; a second one is handled as gossip, with
  // its size limit and token cost.
  exchange.asked = false;
  const std::uint64_t now = node.unix_now();
  if (asked) {
    MutexLock lock(node.addr_book_mutex);
    out.added = node.addr_book.add_peer_addresses(message.entries, peer.address, now);
    return out;
  }
  // An unasked list is gossip: small, paid for entry by entry, and passed on when fresh.
  if (message.entries.size() > UNASKED_ADDRESSES_MAX) return out;
  const MonotonicTime mono = node.clock.monotonic();
  // The list is taken whole or not at all: if the fourth of five takes is refused, nothing is
  // stored, and the three tokens already taken are not returned here.
  for (std::size_t i = 0; i < message.entries.size(); ++i)
    if (!limits.take_token(ADDRESS_ENTRY_BUCKET, mono)) return out;
  {
    MutexLock lock(node.addr_book_mutex);
    out.added = node.addr_book.add_peer_addresses(message.entries, peer.address, now);
  }
  for (const PeerAddressEntry& added : out.added) {
    auto sent = std::find_if(message.entries.begin(), message.entries.end(),
                             [&](const PeerAddressEntry& e) { return e.address == added.address; });
    // Age is judged by the time the peer sent. Capping that time at now keeps the unsigned
    // subtraction from wrapping: with now 1000 and a sent time of 1010, the age is 0.
    if (sent != message.entries.end() && now - std::min(sent->time, now) <= RELAYED_ADDRESS_MAX_AGE)
      out.relayed.push_back(added);
  }
  relay_addresses(node, out.relayed, peer_id);
  return out;
}

AddressIntake take_listen_port(Node& node, const Peer& peer, std::uint64_t peer_id, AddressExchange& exchange,
                               const msg::ListenPort& message) {
  AddressIntake out;
  if (!peer.inbound || peer.client || exchange.port_heard) return out;
  // Set before the insert, so a first message that adds nothing still counts and later ones are
  // ignored.
  exchange.port_heard = true;
  const std::uint64_t now = node.unix_now();
  {
    MutexLock lock(node.addr_book_mutex);
    // Only the port comes from the message; the host is the one the peer is connected from.
    out.added = node.addr_book.insert_addresses({{peer.address.with_port(message.port), now}}, peer.address, now);
  }
  out.relayed = out.added;
  relay_addresses(node, out.relayed, peer_id);
  return out;
}

void relay_addresses(Node& node, const std::vector<PeerAddressEntry>& list, std::uint64_t origin) {
  if (list.empty()) return;
  std::vector<std::shared_ptr<Peer>> targets;
  {
    MutexLock lock(node.peers_mutex);
    // The shared pointers keep the chosen peers alive after the lock is released, so framing and
    // sending run without it.
    targets = select_gossip_peers(node.peers, origin);
  }
  std::uint64_t r = random_u64(node);
  // A partial shuffle: the first two places get random peers.
  for (std::size_t i = 0; i < std::min<std::size_t>(2, targets.size()); ++i) {
    // Picks from the places not yet filled: with 5 targets and r = 13, the first pass swaps places
    // 0 and 3, and the second draws from places 1 to 4.
    std::size_t j = i + static_cast<std::size_t>(r % (targets.size() - i));
    // Steps r to a new value, wrapping modulo 2^64, so the second pick does not reuse the first
    // number.
    r = r * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(targets[i], targets[j]);
  }
  if (targets.size() > 2) targets.resize(2);
  if (targets.empty()) return;
  auto frame = frame_message_current(Message(msg::Addresses{list}), node.magic());
  if (!frame) return;
  // Framed once and shared by both sends; a failed send to one peer does not stop the other.
  auto shared = std::make_shared<const Bytes>(std::move(frame).value());
  for (const auto& p : targets) (void)relay_to_peer(node, *p, shared);
}

}  // namespace qmar
