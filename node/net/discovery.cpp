/*
 * Finds and keeps peers: one background thread waits about five seconds, then calls
 * discovery_round, over and over until the node stops. A round tidies the book and the expired
 * feelers, takes a snapshot of the connections, and from it decides on anchors, a feeler, seeds, a
 * note visit and at most one ordinary dial. DiscoveryState carries the timers from round to round
 * and belongs to that thread, so it needs no lock. The node's maps and book are shared; the
 * round's own lock scopes don't nest, and its dials start outside them.
 */
#include "node/net/discovery.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include "node/addrbook/addr_files.h"
#include "node/net/addr_gossip.h"
#include "node/net/kept_peers.h"
#include "node/net/listen.h"
#include "platform/file.h"
#include "platform/os_random.h"
#include "platform/resolve.h"

namespace qmar {

namespace {

using AddrSet = std::set<SocketAddress, SocketAddressLess>;

ByteArray<32> fresh_key() {
  ByteArray<32> key{};
  // A failed draw still leaves a usable book; only its slots become guessable.
  if (!os_random_bytes(key.data(), key.size()).ok()) {
    auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The eight bytes of the clock reading are repeated four times to fill the key.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(t >> (8 * (i % 8)));
  }
  return key;
}

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(const std::string& text) {
  // The last colon is the separator, so "[::1]:8080" gives host "::1", without its brackets, and
  // port 8080.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so a long run of digits is refused before the number can overflow:
    // 70000 fails at its fifth digit.
    if (port > 65535) return std::nullopt;
  }
  return std::pair{host, static_cast<std::uint16_t>(port)};
}

// Seconds from `then` to `now`. A `then` after `now` means the wall clock was set back since
// it was taken: that counts as long ago, so that a clock put right (one that read days ahead
// at boot, say) holds up neither the book's save, the seeds, the feelers nor the expiry of a
// dial entry until it reaches the old reading again.
std::uint64_t since(std::uint64_t now, std::uint64_t then) {
  return then > now ? std::numeric_limits<std::uint64_t>::max() : now - then;
}

void feeler_thread(std::shared_ptr<Node> node, SocketAddress target) {
  // After a failed connect no session exists to clear the entry, so it is erased below rather than
  // left to expire.
  if (connect_peer(node, target)) return;  // the session removes its own entry
  MutexLock lock(node->dial_mutex);
  node->feelers.erase(target);
}

// The folder part of a path ("" for a bare name, which join_path then leaves alone).
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  // "data/peers.dat" gives "data", while "/peers.dat" gives "/" so that the root isn't lost.
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

void note_visit_thread(std::shared_ptr<Node> node, SocketAddress target) {
  if (connect_peer(node, target)) return;  // the session removes its own entry
  MutexLock lock(node->dial_mutex);
  node->note_visits.erase(target);
}

}  // namespace

std::vector<std::string> builtin_seed_texts(Network network) {
  // The testnet seed servers' host texts are settings of a release; none are built in yet.
  (void)network;
  return {};
}

std::vector<SocketAddress> resolve_seeds(const std::vector<std::string>& texts) {
  std::vector<SocketAddress> out;
  auto add = [&](const SocketAddress& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const std::string& text : texts) {
    auto hp = split_host_port(text);
    if (!hp) continue;
    std::optional<SocketAddress> v4, v6;
    for (const SocketAddress& a : resolve_host(hp->first, hp->second)) {
      // Mapped IPv4 addresses take the v4 slot. Later addresses of a kind already found are
      // ignored, so one text adds at most two.
      if (!is_plain_ipv6(a)) {
        if (!v4) v4 = a;
      } else if (!v6) {
        v6 = a;
      }
    }
    if (v4) add(*v4);
    if (v6) add(*v6);
  }
  return out;
}

void remember_seed_addresses(Node& node, const std::vector<SocketAddress>& seeds) {
  MutexLock lock(node.seed_mutex);
  node.seed_addresses.insert(seeds.begin(), seeds.end());
}

DiscoveryState start_state(std::uint64_t now, std::uint64_t random, std::optional<std::uint64_t> note_check_interval) {
  // last_outbound and last_seed stay 0, which reads as long ago, so a first round without outbound
  // peers can go to the seeds at once. Upkeep and feelers wait a full interval. A random value of
  // 5,000 puts the first note check at 60 + 1,400 seconds from now.
  DiscoveryState s;
  s.last_upkeep = now;
  s.last_feeler = now;
  s.ipv6_due = now + IPV6_SEED_INTERVAL;
  // Spread over half an hour, so that nodes started together don't visit together.
  s.note_due = note_check_interval ? now + *note_check_interval : now + 60 + random % 1'800;
  return s;
}

bool dial_note_visit(const std::shared_ptr<Node>& node, const SocketAddress& address) {
  {
    MutexLock lock(node->dial_mutex);
    // Entered before the thread starts, because the session looks the address up to learn that
    // this is a note visit. If no thread starts, the entry is taken out again.
    node->note_visits[address] = node->unix_now();
  }
  if (node->threads.start("note visit", [node, address]() { note_visit_thread(node, address); })) return true;
  MutexLock lock(node->dial_mutex);
  node->note_visits.erase(address);
  return false;
}

// The address must already be in feelers, as discovery_round arranges; this function only removes
// it when no thread could start.
bool dial_feeler(const std::shared_ptr<Node>& node, const SocketAddress& address) {
  if (node->threads.start("feeler", [node, address]() { feeler_thread(node, address); })) return true;
  MutexLock lock(node->dial_mutex);
  node->feelers.erase(address);
  return false;
}

void discovery_round(const std::shared_ptr<Node>& node, const DiscoverySettings& settings, DiscoveryState& state,
                     std::uint64_t now) {
  Node& n = *node;
  if (since(now, state.last_upkeep) >= BOOK_SAVE_INTERVAL) {
    // Held through the save, so the file shows one state of the book. A failed save is ignored and
    // tried again after the next interval.
    MutexLock lock(n.addr_book_mutex);
    n.addr_book.upkeep(now);
    (void)save_addr_book(n.addr_book, settings.peers_path);
    state.last_upkeep = now;
  }
  {
    MutexLock lock(n.addr_book_mutex);
    n.addr_book.resolve_tried_collisions(now);
  }
  AddrSet feelers;
  {
    MutexLock lock(n.dial_mutex);
    // An entry is kept at 59 seconds and dropped at 60. This comes before the copy, so a peer
    // whose entry has expired counts as ordinary outbound below.
    for (auto it = n.feelers.begin(); it != n.feelers.end();)
      it = since(now, it->second) > DIAL_ENTRY_LIFETIME ? n.feelers.erase(it) : std::next(it);
    for (const auto& [a, t] : n.feelers) feelers.insert(a);
  }
  // Shared pointers keep these peers alive after peers_mutex is released, even if they leave the
  // map meanwhile.
  std::vector<std::shared_ptr<Peer>> node_peers;
  AddrSet connected;
  {
    MutexLock lock(n.peers_mutex);
    for (const auto& [id, p] : n.peers)
      if (!p->client) {
        node_peers.push_back(p);
        connected.insert(p->address);
      }
  }
  // Feelers and kept addresses are left out, so they neither fill one of the 8 places, nor become
  // anchors, nor block a network group.
  std::vector<SocketAddress> outbound;
  std::set<Bytes> groups;
  {
    MutexLock lock(n.dial_mutex);
    for (const auto& p : node_peers)
      if (!p->inbound && !feelers.contains(p->address) && !n.kept_addresses.contains(p->address)) {
        outbound.push_back(p->address);
        groups.insert(address_group(p->address));
      }
  }
  {
    MutexLock lock(n.addr_book_mutex);
    for (const auto& a : outbound) n.addr_book.refresh_connected(a, now);
  }
  // With no outbound peer the anchors file stays as it is, so a restart after losing the network
  // still has addresses to dial. Otherwise it is written only when the first two peers differ from
  // the last list.
  if (!outbound.empty()) {
    std::vector<SocketAddress> leading(outbound.begin(), outbound.begin() + std::min<std::size_t>(2, outbound.size()));
    if (leading != state.anchors_written) {
      (void)write_addr_list(settings.anchors_path, leading);
      state.anchors_written = leading;
    }
  }
  // Read afresh at each use, because dials can begin and end during a round; connected stays as
  // the snapshot had it.
  auto dialling_now = [&] {
    MutexLock lock(n.dial_mutex);
    return AddrSet(n.dialling.begin(), n.dialling.end());
  };
  const bool ipv6 = n.ipv6_usable.load();
  if (!outbound.empty()) {
    state.last_outbound = now;
    // Feelers run only while an ordinary outbound peer exists.
    if (since(now, state.last_feeler) >= settings.feeler_interval) {
      AddressSet excluded(connected.begin(), connected.end());
      for (const auto& a : dialling_now()) excluded.insert(a);
      std::optional<SocketAddress> pick;
      {
        MutexLock lock(n.addr_book_mutex);
        pick = n.addr_book.pick_feeler_address(excluded, now, random_u64(n), ipv6);
        // Recorded under the same lock as the pick and before the dial, so the attempt counts even
        // if no thread starts.
        if (pick) n.addr_book.record_dial_attempt(*pick, now);
      }
      if (pick) {
        {
          MutexLock lock(n.dial_mutex);
          // Must come before dial_feeler, or the session could open without knowing that it is a
          // feeler.
          n.feelers[*pick] = now;
        }
        (void)dial_feeler(node, *pick);
      }
      // Moved on even when nothing was picked, so the next try waits a full interval.
      state.last_feeler = now;
    }
  }
  const std::vector<std::string>& seed_texts = settings.seed_texts;
  // If the last outbound peer was seen at 1,000, the seeds are tried from 1,060 on, with at least
  // 300 seconds between seed rounds.
  if (settings.seeds_allowed && !seed_texts.empty() && since(now, state.last_outbound) >= SEED_AFTER_NO_OUTBOUND &&
      since(now, state.last_seed) >= SEED_ROUND_INTERVAL) {
    // A name lookup can block, so it runs with no lock held.
    std::vector<SocketAddress> seeds = resolve_seeds(seed_texts);
    remember_seed_addresses(n, seeds);
    for (const auto& seed : seeds) {
      {
        MutexLock lock(n.addr_book_mutex);
        (void)n.addr_book.insert_addresses({{seed, now}}, seed, now);
      }
      if (!connected.contains(seed) && !dialling_now().contains(seed)) (void)dial_peer(node, seed);
    }
    state.last_seed = now;
  }
  // The book's picks are told that IPv6 is unusable; this step still dials one IPv6 seed an hour,
  // the first that is neither connected nor being dialled.
  if (settings.seeds_allowed && !seed_texts.empty() && !ipv6 && now >= state.ipv6_due) {
    AddrSet dialling = dialling_now();
    for (const auto& seed : resolve_seeds(seed_texts)) {
      if (!is_plain_ipv6(seed) || connected.contains(seed) || dialling.contains(seed)) continue;
      remember_seed_addresses(n, {seed});
      (void)dial_peer(node, seed);
      break;
    }
    state.ipv6_due = now + IPV6_SEED_INTERVAL;
  }
  {
    MutexLock lock(n.dial_mutex);
    for (auto it = n.note_visits.begin(); it != n.note_visits.end();)
      it = since(now, it->second) > DIAL_ENTRY_LIFETIME ? n.note_visits.erase(it) : std::next(it);
  }
  // Once today's note is delivered this block is skipped and note_due stays put, so a due time
  // already past lets the visit happen soon after the UTC day changes.
  if (settings.seeds_allowed && now >= state.note_due && n.daily_note.note_pending_today(now)) {
    std::vector<SocketAddress> seeds = resolve_seeds(seed_texts);
    remember_seed_addresses(n, seeds);
    if (!ipv6) std::erase_if(seeds, [](const SocketAddress& a) { return is_plain_ipv6(a); });
    const AddrSet dialling = dialling_now();
    // One connected or dialling seed is enough to skip the visit. note_due moves on all the same,
    // so the next look comes an interval later.
    const bool any_busy = std::any_of(seeds.begin(), seeds.end(), [&](const SocketAddress& a) {
      return connected.contains(a) || dialling.contains(a);
    });
    if (!seeds.empty() && !any_busy) (void)dial_note_visit(node, seeds[random_u64(n) % seeds.size()]);
    state.note_due = now + settings.note_check_interval.value_or(NOTE_CHECK_INTERVAL);
  }
  // Read again, since the steps above may have started dials. Five outbound peers and two dials
  // make 7, so one more is started; with three dials the round adds none.
  AddrSet dialling = dialling_now();
  if (outbound.size() + dialling.size() < OUTBOUND_TARGET) {
    AddressSet excluded(connected.begin(), connected.end());
    std::set<Bytes> excluded_groups;
    {
      MutexLock lock(n.dial_mutex);
      for (const auto& [a, t] : n.feelers) excluded.insert(a);
    }
    for (const auto& a : dialling) excluded.insert(a);
    // On regtest excluded_groups stays empty, so several peers of one network group can be
    // dialled.
    if (n.params.network != Network::regtest) {
      excluded_groups = groups;
      for (const auto& a : dialling) excluded_groups.insert(address_group(a));
    }
    std::optional<SocketAddress> pick;
    {
      MutexLock lock(n.addr_book_mutex);
      pick = n.addr_book.pick_dial_address(excluded, excluded_groups, now, random_u64(n), ipv6);
      if (pick) n.addr_book.record_dial_attempt(*pick, now);
    }
    if (pick) (void)dial_peer(node, *pick);
  }
}

Status<IoError> start_discovery(const std::shared_ptr<Node>& node, DiscoverySettings settings,
                                const std::function<void(const std::string&)>& warn) {
  const std::uint64_t now = node->unix_now();
  // The path comes from the folder of peers.dat. If notes are already off, this call deletes the
  // file.
  node->daily_note.set_note_file(join_path(folder_of(settings.peers_path), "stats-day.dat"));
  // Loaded into a local first, so the shared book is locked for the move only and not for the file
  // read.
  AddrBook loaded = load_addr_book(settings.peers_path, addr_book_port_rule(node->params), now, fresh_key, warn);
  {
    MutexLock lock(node->addr_book_mutex);
    node->addr_book = std::move(loaded);
  }
  // Anchors are dialled before the thread starts, ahead of its first round; banned ones are
  // skipped.
  for (const SocketAddress& anchor : load_anchors(settings.anchors_path, warn))
    if (!is_banned(*node, outbound_peer_key(anchor))) (void)dial_peer(node, anchor);
  // The lambda holds its own node pointer and settings, so both outlive this call.
  return node->threads.start("discovery", [node, settings = std::move(settings)]() {
    DiscoveryState state = start_state(node->unix_now(), random_u64(*node), settings.note_check_interval);
    // Fifty naps of 100 ms make the 5-second gap between rounds, and a stop request during the gap
    // is noticed within about one nap.
    for (;;) {
      // The stop flag is looked at often, so the book is saved well inside the shutdown.
      for (int i = 0; i < 50 && !node->is_stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (node->is_stopping()) {
        // One last save on stopping keeps what the book learned since the last 600-second save.
        MutexLock lock(node->addr_book_mutex);
        (void)save_addr_book(node->addr_book, settings.peers_path);
        return;
      }
      discovery_round(node, settings, state, node->unix_now());
    }
  });
}

}  // namespace qmar
