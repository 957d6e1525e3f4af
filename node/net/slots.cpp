/*
 * Hands out and takes back connection slots, and decides whether a peer whose role is known may
 * join. reserve_inbound or reserve_outbound gives a connection its SlotReservation, which finds
 * its way back to the table through release and end, the latter also run by the destructor.
 * Counters and pending sockets change under m_mutex, while the settled hooks run outside it.
 * Admission keeps no state: admit_by_group judges the summaries it is given and only names a peer
 * to evict, leaving the removal to its caller.
 */
#include "node/net/slots.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace qmar {

// ---- Reservations ----

SlotReservation::~SlotReservation() { end(); }

// The source is left with no table, no pending flag and no hook, so its destructor gives nothing
// back. The hook is exchanged because a moved-from std::function may still hold its target and
// would then run twice.
SlotReservation::SlotReservation(SlotReservation&& other) noexcept
    : m_table(std::move(other.m_table)),
      m_is_pending(std::exchange(other.m_is_pending, false)),
      m_slot_id(other.m_slot_id),
      m_key(other.m_key),
      m_inbound(other.m_inbound),
      m_settled(std::exchange(other.m_settled, {})) {}

SlotReservation& SlotReservation::operator=(SlotReservation&& other) noexcept {
  if (this != &other) {
    // Gives back the slot held here first; overwriting m_table would leave it counted for good.
    end();
    m_table = std::move(other.m_table);
    m_is_pending = std::exchange(other.m_is_pending, false);
    m_slot_id = other.m_slot_id;
    m_key = other.m_key;
    m_inbound = other.m_inbound;
    m_settled = std::exchange(other.m_settled, {});
  }
  return *this;
}

// Keeps m_table, so a later end still gives back the address count. The hook is taken out before
// it is called, so end won't run it again.
void SlotReservation::release() {
  if (m_table) m_table->release(*this);
  if (std::function<void()> hook = std::exchange(m_settled, {})) hook();
}

void SlotReservation::end() {
  if (m_table) {
    // Emptying m_table makes a second end harmless, and the local pointer keeps the table alive
    // during the call.
    std::shared_ptr<SlotTable> table = std::move(m_table);
    table->end(*this);
  }
  if (std::function<void()> hook = std::exchange(m_settled, {})) hook();
}

std::optional<SlotReservation> SlotTable::reserve_outbound() {
  MutexLock lock(m_mutex);
  if (m_outbound_count >= MAX_OUTBOUND_RESERVATIONS) return std::nullopt;
  ++m_outbound_count;
  SlotReservation r;
  // Requires the table to be owned by a shared_ptr. m_inbound stays false, which later tells end
  // to lower the outbound count.
  r.m_table = shared_from_this();
  return r;
}

std::optional<SlotReservation> SlotTable::reserve_inbound(const SocketAddress& peer, const TcpStream& socket) {
  const AddressKey key = connection_key(peer);
  const AddressKey group = connection_group(peer);
  std::optional<TcpStream> evicted;  // closed after the lock is released
  SlotReservation r;
  {
    MutexLock lock(m_mutex);
    // Registered connections count here too, since release leaves the address counts alone.
    std::uint64_t total = 0;
    for (const auto& [k, n] : m_inbound_counts) total += n;
    if (total >= m_inbound_cap) return std::nullopt;
    if (auto it = m_inbound_counts.find(key); it != m_inbound_counts.end() && it->second >= MAX_INBOUND_PER_ADDRESS)
      return std::nullopt;
    std::uint64_t in_group = 0;
    for (const auto& [id, slot] : m_pending) in_group += slot.group == group;
    if (in_group > MAX_PENDING_PER_GROUP) return std::nullopt;
    // Duplicated before any eviction, so a failure here costs no other handshake its slot.
    IoResult<TcpStream> kept = socket.try_clone();
    if (!kept) return std::nullopt;

    if (m_pending.size() >= PENDING_BEFORE_EVICTION) {
      // The most crowded group loses its oldest pending handshake; on equal counts the
      // group whose oldest slot is older.
      std::map<AddressKey, std::pair<std::uint64_t, std::uint64_t>> per_group;  // count, smallest id
      for (const auto& [id, slot] : m_pending) {
        auto [it, fresh] = per_group.try_emplace(slot.group, 0, id);
        ++it->second.first;
        it->second.second = std::min(it->second.second, id);
      }
      auto victim = per_group.begin();
      for (auto it = per_group.begin(); it != per_group.end(); ++it) {
        // If two groups have 3 pending each, with oldest ids 12 and 9, the second group loses slot
        // 9.
        if (it->second.first > victim->second.first ||
            (it->second.first == victim->second.first && it->second.second < victim->second.second))
          victim = it;
      }
      auto slot = m_pending.find(victim->second.second);
      (void)slot->second.socket.shutdown(ShutdownHow::Both);
      // The address count stays as it is: the evicted connection's own reservation lowers it when
      // it ends.
      evicted = std::move(slot->second.socket);
      m_pending.erase(slot);
    }
    // Ids only rise, so the smallest id in a group marks its oldest handshake.
    const std::uint64_t id = m_next_slot_id++;
    m_pending.emplace(id, PendingSlot{std::move(kept).value(), group});
    ++m_inbound_counts[key];
    r.m_table = shared_from_this();
    r.m_is_pending = true;
    r.m_slot_id = id;
    r.m_key = key;
    r.m_inbound = true;
  }
  return r;
}

void SlotTable::release(SlotReservation& r) {
  if (!std::exchange(r.m_is_pending, false)) return;
  // Declared before the lock and so destroyed after it: the socket closes once the mutex is free.
  std::optional<TcpStream> kept;
  MutexLock lock(m_mutex);
  // The slot may already be gone, evicted by a later reserve_inbound.
  if (auto it = m_pending.find(r.m_slot_id); it != m_pending.end()) {
    kept = std::move(it->second.socket);
    m_pending.erase(it);
  }
}

void SlotTable::end(SlotReservation& r) {
  std::optional<TcpStream> kept;
  MutexLock lock(m_mutex);
  if (std::exchange(r.m_is_pending, false)) {
    if (auto it = m_pending.find(r.m_slot_id); it != m_pending.end()) {
      kept = std::move(it->second.socket);
      m_pending.erase(it);
    }
  }
  if (r.m_inbound) {
    if (auto it = m_inbound_counts.find(r.m_key); it != m_inbound_counts.end()) {
      // The last reservation removes the entry, so the map holds only addresses in use.
      if (it->second <= 1)
        m_inbound_counts.erase(it);
      else
        --it->second;
    }
  } else if (m_outbound_count > 0) {
    --m_outbound_count;
  }
}

SlotCounts SlotTable::counts() const {
  MutexLock lock(m_mutex);
  SlotCounts c;
  for (const auto& [k, n] : m_inbound_counts) c.inbound += n;
  c.outbound = m_outbound_count;
  c.pending = m_pending.size();
  return c;
}

// ---- Admission ----

PeerSummary make_summary(const SocketAddress& address, bool inbound, bool client, bool chat,
                         std::uint64_t peer_id, std::uint64_t last_useful) {
  PeerSummary s;
  s.client = client;
  s.chat = chat;
  s.inbound = inbound;
  s.ip = normalize_address(address).with_port(0);
  s.group = connection_group(address);
  s.peer_id = peer_id;
  s.last_useful = last_useful;
  return s;
}

namespace {

std::size_t same_ip_clients(const std::vector<PeerSummary>& peers, const PeerSummary& c) {
  return static_cast<std::size_t>(std::count_if(peers.begin(), peers.end(), [&](const PeerSummary& p) {
    return p.client && p.chat == c.chat && p.ip == c.ip;
  }));
}

// Chat clients and other clients are counted apart, so one address can hold 8 of the first and 4
// of the second.
std::size_t client_ip_limit(const PeerSummary& c) { return c.chat ? 8 : 4; }

}  // namespace

bool has_room(const std::vector<PeerSummary>& peers, const PeerSummary& candidate) {
  if (candidate.client) {
    const auto clients = std::count_if(peers.begin(), peers.end(), [](const PeerSummary& p) { return p.client; });
    return clients < 64 && same_ip_clients(peers, candidate) < client_ip_limit(candidate);
  }
  const auto nodes = std::count_if(peers.begin(), peers.end(), [](const PeerSummary& p) { return !p.client; });
  // Inbound nodes stop at 24 of the 32, so they alone can't fill the last 8 places.
  const auto inbound_nodes =
      std::count_if(peers.begin(), peers.end(), [](const PeerSummary& p) { return !p.client && p.inbound; });
  return nodes < 32 && (!candidate.inbound || inbound_nodes < 24);
}

// The key goes into the hash, so the order of the groups can't be worked out from their addresses
// alone.
Hash256 eviction_group_hash(const ByteArray<32>& eviction_key, const AddressKey& group) {
  Bytes input(eviction_key.begin(), eviction_key.end());
  const Bytes g = group_bytes(group);
  input.insert(input.end(), g.begin(), g.end());
  return sha256(input);
}

Admission admit_by_group(const PeerSummary& candidate, const std::vector<PeerSummary>& peers,
                         const ByteArray<32>& eviction_key) {
  using K = Admission::Kind;
  const std::size_t group_count = static_cast<std::size_t>(std::count_if(peers.begin(), peers.end(), [&](const PeerSummary& p) {
    return p.inbound && p.client == candidate.client && p.group == candidate.group;
  }));
  // Caps the inbound peers of one kind in a group even when there is room: with 6 inbound nodes
  // from a group, a seventh is refused, never swapped for another.
  const std::size_t limit = candidate.client ? 16 : 6;
  if (has_room(peers, candidate)) {
    if (!candidate.inbound || peers.empty() || group_count < limit) return {K::Admit, 0};
    return {K::Refuse, 0};
  }
  // An outbound candidate never displaces a registered peer.
  if (!candidate.inbound) return {K::Refuse, 0};
  if (group_count >= limit) return {K::Refuse, 0};
  if (candidate.client && same_ip_clients(peers, candidate) >= client_ip_limit(candidate)) return {K::Refuse, 0};

  std::vector<PeerSummary> candidates;
  for (const PeerSummary& p : peers)
    if (p.inbound && p.client == candidate.client) candidates.push_back(p);

  // One peer from each of four groups picked by the keyed hash is protected.
  std::set<std::pair<Hash256, Bytes>> groups;
  // The set merges peers of the same group and sorts by hash, so the loop below takes the four
  // lowest hashes. Each group's smallest peer id is then spared.
  for (const PeerSummary& p : candidates) groups.emplace(eviction_group_hash(eviction_key, p.group), group_bytes(p.group));
  std::size_t taken = 0;
  for (const auto& [hash, bytes] : groups) {
    if (taken++ == 4) break;
    auto best = candidates.end();
    for (auto it = candidates.begin(); it != candidates.end(); ++it)
      if (group_bytes(it->group) == bytes && (best == candidates.end() || it->peer_id < best->peer_id)) best = it;
    if (best != candidates.end()) candidates.erase(best);
  }
  // Up to four that recently delivered blocks or transactions.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const PeerSummary& a, const PeerSummary& b) { return a.last_useful > b.last_useful; });
  {
    std::vector<PeerSummary> rest;
    // A last_useful of zero earns no protection: with values 90, 50, 0 and 0, only the first two
    // are spared.
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (i >= 4 || candidates[i].last_useful == 0) rest.push_back(candidates[i]);
    candidates.swap(rest);
  }
  // The older half.
  if (candidates.size() < 2) return {K::Refuse, 0};
  std::sort(candidates.begin(), candidates.end(),
            [](const PeerSummary& a, const PeerSummary& b) { return a.peer_id < b.peer_id; });
  // Drops the lower ids, rounding up: of 5 candidates, 3 go and 2 stay. At least two came in, so
  // at least one is left and per_group below can't be empty.
  candidates.erase(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(candidates.size() - candidates.size() / 2));
  // The newest peer of the most crowded group.
  std::map<AddressKey, std::pair<std::size_t, std::uint64_t>> per_group;
  for (const PeerSummary& p : candidates) {
    auto& [count, newest] = per_group[p.group];
    ++count;
    newest = std::max(newest, p.peer_id);
  }
  auto victim = per_group.begin();
  // Compares the count first, then the newest id: of two groups with 2 peers each and newest ids
  // 40 and 55, peer 55 is evicted.
  for (auto it = per_group.begin(); it != per_group.end(); ++it)
    if (std::tie(it->second.first, it->second.second) > std::tie(victim->second.first, victim->second.second)) victim = it;
  return {K::Evict, victim->second.second};
}

}  // namespace qmar
