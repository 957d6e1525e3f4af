/*
 * Answers a peer's request to be dialled back and reports whether the connection opened. The
 * address is reduced to a network key, which is tested against the recent keys the node keeps
 * under a mutex, then the dial is counted against a cap on simultaneous ones. The mutex is
 * released before dialling, so a slow connection doesn't block other requests on it.
 */
#include "node/net/reachability_check.h"

#include "node/addrbook/addr_book.h"
#include "platform/socket.h"

namespace qmar {

namespace {

constexpr std::uint8_t IPV6_KEY_MARK = 100;

bool real_dial(const Node& node, const SocketAddress& target) {
  // Given up at the stop, like the node's own dials.
  IoResult<TcpStream> stream =
      TcpStream::connect(target, REACHABILITY_DIAL_TIMEOUT, [&node] { return node.is_stopping(); });
  return stream.ok();
}

}  // namespace

Bytes reachability_check_key(const SocketAddress& address) {
  if (!is_plain_ipv6(address)) return address_group(address);
  Bytes key{IPV6_KEY_MARK};
  key.insert(key.end(), address.ip_bytes().begin(), address.ip_bytes().begin() + 8);
  return key;
}

ReachabilityCheck check_peer_reachability(Node& node, const SocketAddress& peer, std::uint16_t port,
                                          std::uint64_t now, const DialBack& dial) {
  if (port == 0) return ReachabilityCheck::NotReachable;
  const Bytes key = reachability_check_key(peer);
  {
    MutexLock lock(node.reachability_checks_mutex);
    auto& checks = node.reachability_checks;
    // The clamp gives an entry stamped later than now an age of zero, where the unsigned
    // subtraction would wrap. An entry from second 100 stays at 159 and goes at 160.
    for (auto it = checks.begin(); it != checks.end();)
      it = now - std::min(it->second, now) > REACHABILITY_KEY_LIFETIME ? checks.erase(it) : std::next(it);
    if (checks.contains(key) || checks.size() >= REACHABILITY_KEYS_MAX) return ReachabilityCheck::Refused;
    if (key[0] == IPV6_KEY_MARK) {
      // Many /64s are cheap to hold: a /48 gets two checks a minute, a /32 sixteen.
      std::size_t in_32 = 0;
      std::size_t in_48 = 0;
      for (const auto& [other, time] : checks) {
        if (other.size() != key.size() || other[0] != IPV6_KEY_MARK) continue;
        if (!std::equal(key.begin() + 1, key.begin() + 5, other.begin() + 1)) continue;
        ++in_32;
        // Bytes 1 to 4 matched as the /32; 5 and 6 complete the /48.
        if (other[5] == key[5] && other[6] == key[6]) ++in_48;
      }
      if (in_32 >= REACHABILITY_PER_32_MAX || in_48 >= REACHABILITY_PER_48_MAX) return ReachabilityCheck::Refused;
    }
    // Recorded before the in-flight cap is tested, so a request refused there still uses up its
    // key's minute.
    checks.emplace(key, now);
  }
  // fetch_add returns the count before this call: 15 admits the sixteenth dial, 16 is undone and
  // refused.
  if (node.reachability_checks_in_flight.fetch_add(1) >= REACHABILITY_CHECKS_IN_FLIGHT_MAX) {
    node.reachability_checks_in_flight.fetch_sub(1);
    return ReachabilityCheck::Refused;
  }
  const SocketAddress target = peer.with_port(port);
  const bool reached = dial ? dial(target) : real_dial(node, target);
  node.reachability_checks_in_flight.fetch_sub(1);
  return reached ? ReachabilityCheck::Reachable : ReachabilityCheck::NotReachable;
}

}  // namespace qmar
