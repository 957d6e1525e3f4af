#include "node/net/kept_peers.h"

#include <algorithm>
#include <limits>
#include <set>
#include <thread>

#include "node/net/listen.h"
#include "platform/thread_name.h"

namespace qmar {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

bool dial_peer(const std::shared_ptr<Node>& node, const SocketAddress& address) {
  {
    MutexLock lock(node->dial_mutex);
    // A note visit to this address is under way; its session would be taken for the visit.
    if (node->note_visits.contains(address)) return false;
    if (!node->dialling.insert(address).second) return false;
  }
  if (node->threads.start("dial", [node, address]() { dial_thread(node, address); })) return true;
  MutexLock lock(node->dial_mutex);
  node->dialling.erase(address);
  return false;
}

void kept_peers_round(const std::shared_ptr<Node>& node, KeptPeers& kept) {
  const std::uint64_t now = node->unix_now();
  std::set<SocketAddress, SocketAddressLess> connected;
  {
    MutexLock lock(node->peers_mutex);
    for (const auto& [id, peer] : node->peers)
      if (!peer->inbound && !peer->client) connected.insert(peer->address);
  }
  for (auto& [address, p] : kept) {
    const std::string shown = node->peer_for_log(address);
    if (connected.contains(address)) {
      if (!p.connected) {
        p.connected = true;
        p.since = now;
        node->log("kept peer " + shown + ": connected\n");
      } else if (now >= p.since && now - p.since >= 300) {
        p.delay = 10;
      }
      continue;
    }
    {
      MutexLock lock(node->dial_mutex);
      if (node->dialling.contains(address)) continue;
    }
    if (is_banned(*node, outbound_peer_key(address))) continue;
    if (p.connected) {
      p.connected = false;
      p.next_try = saturating_add(now, p.delay);
      node->log("kept peer " + shown + ": lost, redialling in " + std::to_string(p.delay) + " s\n");
      continue;
    }
    // A next try further off than the longest pause was set before the wall clock went back:
    // waiting for the clock to reach it again could leave the peer undialled for days.
    if (now < p.next_try && p.next_try - now <= KEPT_PEER_MAX_DELAY) continue;
    const std::uint64_t old_delay = p.delay;
    p.next_try = saturating_add(now, old_delay);
    p.delay = std::min<std::uint64_t>(2 * old_delay, KEPT_PEER_MAX_DELAY);
    if (old_delay > 10)
      node->log("kept peer " + shown + ": dialling again (next try in " + std::to_string(old_delay) + " s if it fails)\n");
    (void)dial_peer(node, address);
  }
}

Status<IoError> start_kept_peers(const std::shared_ptr<Node>& node, const std::vector<SocketAddress>& addresses) {
  if (addresses.empty()) return {};
  auto kept = std::make_shared<KeptPeers>();
  {
    MutexLock lock(node->dial_mutex);
    for (const SocketAddress& a : addresses) {
      node->kept_addresses.insert(a);
      (*kept)[a].next_try = node->unix_now();
    }
  }
  const auto period = node->params.network == Network::regtest ? std::chrono::seconds(1) : std::chrono::seconds(5);
  Status<IoError> started = node->threads.start("kept peers", [node, kept, period]() {
    set_current_thread_name("kept-peers");
    while (!node->is_stopping()) {
      kept_peers_round(node, *kept);
      // In short steps, so that a stop is seen within a quarter of a second.
      const auto until = std::chrono::steady_clock::now() + period;
      while (std::chrono::steady_clock::now() < until && !node->is_stopping())
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  if (!started) return Err{spawn_failure(started.error())};
  return {};
}

}  // namespace qmar
