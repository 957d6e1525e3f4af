/*
 * Keeps a bounded book of peer addresses in two hashed tables: table 0 for addresses merely heard
 * of, table 1 for those that have proved reachable. Reports enter through insert_addresses, and a
 * successful contact moves an address to table 1 or, if its slot there is held, queues it until
 * resolve_tried_collisions decides. The entries, the slot map and the collision queue are changed
 * together, so that an entry's slot points back at its address. Slots depend on a secret-keyed
 * hash of the address and, in table 0, of the reporter's group. The caller supplies the time and
 * the random numbers.
 */
#include "node/addrbook/addr_book.h"

#include <algorithm>
#include <tuple>

#include "common/hash.h"
#include "common/tags.h"

namespace qmar {
namespace {

constexpr std::uint8_t MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_mapped(const SocketAddress& a) {
  return !a.is_ipv4() && std::equal(std::begin(MAPPED_PREFIX), std::end(MAPPED_PREFIX), a.ip_bytes().begin());
}

// The four IPv4 bytes of an IPv4 or mapped address.
ByteArray<4> ipv4_bytes(const SocketAddress& a) {
  // A mapped address carries its IPv4 bytes after the 12-byte prefix, a plain one at the front.
  const auto& ip = a.ip_bytes();
  std::size_t at = a.is_ipv4() ? 0 : 12;
  return {ip[at], ip[at + 1], ip[at + 2], ip[at + 3]};
}

ByteArray<8> le64(std::uint64_t v) {
  ByteArray<8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// A time later than now counts as age 0 instead of wrapping to a huge unsigned value.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

ByteSpan tag(const char* text) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(text), std::char_traits<char>::length(text));
}

}  // namespace

// Two addresses are equivalent only when family, bytes, port and scope id all agree, so a mapped
// address and its plain IPv4 form are different keys.
bool AddressOrder::operator()(const SocketAddress& a, const SocketAddress& b) const {
  // IPv4 first: Family::V4 sorts below V6.
  if (a.family() != b.family()) return a.family() == SocketAddress::Family::V4;
  if (a.ip_bytes() != b.ip_bytes()) return a.ip_bytes() < b.ip_bytes();
  if (a.port() != b.port()) return a.port() < b.port();
  return a.scope_id() < b.scope_id();
}

bool is_plain_ipv6(const SocketAddress& address) { return !address.is_ipv4() && !is_mapped(address); }

Bytes address_group(const SocketAddress& address) {
  if (!is_plain_ipv6(address)) {
    ByteArray<4> ip = ipv4_bytes(address);
    return {4, ip[0], ip[1]};
  }
  const auto& ip = address.ip_bytes();
  return {6, ip[0], ip[1], ip[2], ip[3]};
}

// The port goes in low byte first, so port 258 adds the bytes 2, 1. A mapped address keeps all 16
// bytes and thus hashes differently from its IPv4 form, although they share a group.
Bytes addr_key_bytes(const SocketAddress& address) {
  const auto& ip = address.ip_bytes();
  Bytes out(ip.begin(), ip.begin() + (address.is_ipv4() ? 4 : 16));
  out.push_back(static_cast<std::uint8_t>(address.port()));
  out.push_back(static_cast<std::uint8_t>(address.port() >> 8));
  return out;
}

bool is_routable(const SocketAddress& address) {
  if (address.port() == 0) return false;
  if (!is_plain_ipv6(address)) {
    ByteArray<4> ip = ipv4_bytes(address);
    std::uint8_t a = ip[0], b = ip[1], c = ip[2];
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    // The mask keeps the top two bits of the second byte, which covers 100.64 to 100.127.
    if (a == 100 && (b & 0xc0) == 64) return false;
    if (a == 169 && b == 254) return false;
    // Covers 172.16 to 172.31.
    if (a == 172 && (b & 0xf0) == 16) return false;
    if (a == 192 && b == 0 && c == 2) return false;
    if (a == 192 && b == 168) return false;
    if (a == 198 && b == 51 && c == 100) return false;
    if (a == 203 && b == 0 && c == 113) return false;
    return true;
  }
  const auto& ip = address.ip_bytes();
  // With the first 15 bytes zero, a last byte of 0 is the unspecified address and 1 is loopback.
  bool zero_head = std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (zero_head && (ip[15] == 0 || ip[15] == 1)) return false;
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x0d && ip[3] == 0xb8) return false;
  // Unique local addresses, fc00::/7: the mask ignores the lowest bit, so both fc and fd match.
  if ((ip[0] & 0xfe) == 0xfc) return false;
  // Link-local addresses, fe80::/10.
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;
  if (ip[0] == 0xff) return false;
  return true;
}

// A port rule of 0 admits any nonzero port and also unroutable addresses; any other value demands
// exactly that port and a routable address.
AddrBook::AddrBook(const ByteArray<32>& key, std::uint16_t port_rule)
    : m_key(key), m_port_rule(port_rule), m_allow_private(port_rule == 0) {}

// Each part is preceded by its length, so the parts "ab", "c" and "a", "bc" hash differently. The
// result is the first eight digest bytes read as a little-endian number.
std::uint64_t AddrBook::hash(std::initializer_list<ByteSpan> parts) const {
  Sha256 h;
  h.update(as_bytes(tags::ADDRBOOK_V1().name()));
  h.update(ByteSpan(m_key));
  for (ByteSpan part : parts) {
    ByteArray<4> len{};
    for (int i = 0; i < 4; ++i) len[i] = static_cast<std::uint8_t>(part.size() >> (8 * i));
    h.update(ByteSpan(len));
    h.update(part);
  }
  Hash256 d = h.finalize();
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | d.bytes[i];
  return v;
}

AddrSlot AddrBook::new_slot_of(const SocketAddress& address, ByteSpan source) const {
  Bytes group = address_group(address);
  // The address's group reaches the bucket only through g, which has 32 values, so one source can
  // fill at most 32 buckets however many groups it reports.
  std::uint64_t g = hash({tag("new1"), group, source}) % 32;
  auto bucket = static_cast<std::uint16_t>(hash({tag("new2"), source, le64(g)}) % ADDR_NEW_BUCKETS);
  std::uint8_t table = 0;
  Bytes key = addr_key_bytes(address);
  auto position = static_cast<std::uint8_t>(
      hash({tag("pos"), ByteSpan(&table, 1), le64(bucket), key}) % ADDR_BUCKET_SIZE);
  return {0, bucket, position};
}

AddrSlot AddrBook::tried_slot(const SocketAddress& address) const {
  Bytes key = addr_key_bytes(address);
  // Here g comes from the full address and has 8 values, so all addresses of one group share at
  // most 8 buckets of this table.
  std::uint64_t g = hash({tag("tried1"), key}) % 8;
  auto bucket =
      static_cast<std::uint16_t>(hash({tag("tried2"), address_group(address), le64(g)}) % ADDR_TRIED_BUCKETS);
  std::uint8_t table = 1;
  auto position = static_cast<std::uint8_t>(
      hash({tag("pos"), ByteSpan(&table, 1), le64(bucket), key}) % ADDR_BUCKET_SIZE);
  return {1, bucket, position};
}

const AddrEntry* AddrBook::find(const SocketAddress& address) const {
  auto it = m_entries.find(address);
  return it == m_entries.end() ? nullptr : &it->second;
}

bool AddrBook::acceptable(const SocketAddress& address) const {
  if (address.port() == 0) return false;
  if (m_port_rule != 0 && address.port() != m_port_rule) return false;
  if (!m_allow_private && !is_routable(address)) return false;
  return true;
}

// Overwrites whatever the slot held without touching the former occupant's entry, so callers must
// have freed the slot first.
void AddrBook::take_slot(const SocketAddress& address, AddrEntry entry, AddrSlot slot) {
  entry.slot = slot;
  entry.tried = slot.table == 1 && entry.tried;
  m_slots[slot] = address;
  m_entries[address] = std::move(entry);
}

// Places an address that is not yet in the entries, since an older slot of the same address would
// not be released here. If the present occupant is worth keeping, nothing changes; otherwise the
// evicted entry is handed back so the caller can correct its counts.
AddrBook::Placement AddrBook::new_slot(const SocketAddress& address, AddrEntry entry, std::uint64_t now) {
  AddrSlot slot = new_slot_of(address, entry.source);
  Placement out;
  auto held = m_slots.find(slot);
  if (held != m_slots.end()) {
    // A copy is needed because remove_address erases the map node that holds the original while
    // still using its argument.
    SocketAddress occupant_address = held->second;
    auto occupant = m_entries.find(occupant_address);
    if (occupant != m_entries.end()) {
      const AddrEntry& o = occupant->second;
      bool fresh = age(now, o.time) <= ADDR_MAX_AGE;
      // A recently heard occupant that never answered gives way from its third attempt on, one
      // that has answered from its tenth.
      bool worth_keeping = o.tried || (fresh && ((o.last_success == 0 && o.attempts <= 2) ||
                                                 (o.last_success != 0 && o.attempts < 10)));
      if (worth_keeping) return out;
      auto removed = remove_address(occupant_address);
      out.evicted = std::pair{occupant_address, std::move(*removed)};
      out.kind = Placement::Kind::PlacedAfterEviction;
    } else {
      // The slot named an address that has no entry, so it counts as free.
      m_slots.erase(held);
      out.kind = Placement::Kind::Placed;
    }
  } else {
    out.kind = Placement::Kind::Placed;
  }
  entry.tried = false;
  take_slot(address, std::move(entry), slot);
  return out;
}

std::vector<PeerAddressEntry> AddrBook::insert_addresses(const std::vector<PeerAddressEntry>& list,
                                                         const SocketAddress& reporter, std::uint64_t now) {
  Bytes src = address_group(reporter);
  std::map<Bytes, std::size_t> per_group;
  std::size_t from_src = 0;
  // The limits are counted afresh from the entries on each call. The group count includes both
  // tables, while the source count covers only entries not yet tried.
  for (const auto& [address, entry] : m_entries) {
    ++per_group[address_group(address)];
    if (!entry.tried && entry.source == src) ++from_src;
  }
  std::vector<PeerAddressEntry> added;
  for (const PeerAddressEntry& item : list) {
    const SocketAddress& a = item.address;
    if (!acceptable(a)) continue;
    // Clamping to now stops a reported future time from keeping an entry fresh for longer, and
    // keeps the subtraction below from wrapping.
    std::uint64_t t = std::min(item.time, now);
    if (now - t > ADDR_MAX_AGE) continue;
    auto known = m_entries.find(a);
    if (known != m_entries.end()) {
      // A repeated report can only move the time forward; the source and slot stay as first
      // recorded, and the address is not returned as added.
      known->second.time = std::max(known->second.time, t);
      continue;
    }
    Bytes group = address_group(a);
    if (per_group[group] >= ADDR_MAX_PER_GROUP || from_src >= ADDR_MAX_NEW_PER_SOURCE) continue;
    AddrEntry e;
    e.source = src;
    e.time = t;
    Placement p = new_slot(a, std::move(e), now);
    if (p.kind == Placement::Kind::Refused) continue;
    if (p.evicted) {
      // The counts follow the eviction so that later items of the same list are judged against the
      // current state.
      auto& count = per_group[address_group(p.evicted->first)];
      if (count > 0) --count;
      if (!p.evicted->second.tried && p.evicted->second.source == src && from_src > 0) --from_src;
    }
    ++per_group[group];
    ++from_src;
    added.push_back({a, t});
  }
  return added;
}

std::vector<PeerAddressEntry> AddrBook::add_peer_addresses(const std::vector<PeerAddressEntry>& list,
                                                           const SocketAddress& peer, std::uint64_t now) {
  std::vector<PeerAddressEntry> aged = list;
  for (auto& item : aged) {
    std::uint64_t t = std::min(item.time, now);
    // The penalty is applied before the age limit is checked, so a report close to that limit is
    // dropped. Times smaller than the penalty become 0 instead of wrapping.
    item.time = t > ADDR_PEER_REPORT_PENALTY ? t - ADDR_PEER_REPORT_PENALTY : 0;
  }
  return insert_addresses(aged, peer, now);
}

void AddrBook::mark_address_good(const SocketAddress& address, std::uint64_t now) {
  if (!acceptable(address)) return;
  if (m_entries.find(address) == m_entries.end()) {
    AddrEntry e;
    // An address learned by direct contact has no reporter, so its own group serves as the source.
    e.source = address_group(address);
    e.time = e.last_try = e.last_success = now;
    Placement p = new_slot(address, e, now);
    if (p.kind == Placement::Kind::Refused) {
      AddrSlot t = tried_slot(address);
      // With both its new slot and its tried slot taken, an unknown address is not recorded at
      // all.
      if (m_slots.count(t)) return;
      // The flag is set by move_to_tried below.
      e.tried = false;
      e.slot = t;
      m_slots[t] = address;
      m_entries[address] = std::move(e);
    }
  }
  AddrEntry& e = m_entries.at(address);
  e.attempts = 0;
  e.time = e.last_try = e.last_success = now;
  if (e.tried) return;
  AddrSlot t = tried_slot(address);
  auto held = m_slots.find(t);
  // The slot can already belong to this address when the fallback above put it there.
  if (held == m_slots.end() || held->second == address) {
    move_to_tried(address, t);
    return;
  }
  // With the queue full, the address simply stays in table 0 with its refreshed times and may be
  // queued at a later success.
  if (m_collisions.size() >= ADDR_MAX_COLLISIONS) return;
  m_collisions.emplace(address, now);
}

// The slot must be free or already hold this address. The old slot is released only if it still
// points here, so another address's slot is not lost.
void AddrBook::move_to_tried(const SocketAddress& address, AddrSlot slot) {
  auto it = m_entries.find(address);
  if (it == m_entries.end()) return;
  AddrEntry& e = it->second;
  auto old = m_slots.find(e.slot);
  if (old != m_slots.end() && old->second == address) m_slots.erase(old);
  e.slot = slot;
  e.tried = true;
  m_slots[slot] = address;
  m_collisions.erase(address);
}

// Clears all three structures together. The argument is used after the entry is erased, so it must
// not refer into the maps being changed.
std::optional<AddrEntry> AddrBook::remove_address(const SocketAddress& address) {
  auto it = m_entries.find(address);
  if (it == m_entries.end()) return std::nullopt;
  AddrEntry e = std::move(it->second);
  m_entries.erase(it);
  auto slot = m_slots.find(e.slot);
  if (slot != m_slots.end() && slot->second == address) m_slots.erase(slot);
  m_collisions.erase(address);
  return e;
}

void AddrBook::resolve_tried_collisions(std::uint64_t now) {
  // Works on a copy because moves and removals below erase from m_collisions.
  auto queued = m_collisions;
  for (const auto& [a, q] : queued) {
    auto it = m_entries.find(a);
    if (it == m_entries.end() || it->second.tried) {
      m_collisions.erase(a);
      continue;
    }
    AddrSlot t = tried_slot(a);
    auto held = m_slots.find(t);
    if (held == m_slots.end()) {
      move_to_tried(a, t);
      continue;
    }
    SocketAddress o_address = held->second;
    auto o = m_entries.find(o_address);
    if (o == m_entries.end()) {
      m_slots.erase(held);
      move_to_tried(a, t);
      continue;
    }
    const AddrEntry& oe = o->second;
    // An occupant that succeeded recently keeps its slot and the challenger leaves the queue,
    // remaining in table 0.
    if (age(now, oe.last_success) <= 14'399) {
      m_collisions.erase(a);
      continue;
    }
    bool replace;
    // An occupant dialled since the challenger was queued gets a short time to answer; a success
    // would have been caught above. With q = 100000, last_try = 100100 and last_success = 80000,
    // it stays at now = 100150 (age 50) and is replaced at 100160 (age 60). Without such a dial,
    // the challenger waits until it has been queued for more than 2399.
    if (oe.last_try >= q && age(now, oe.last_try) <= 2'399) {
      replace = age(now, oe.last_try) > 59;
    } else {
      replace = age(now, q) > 2'399;
    }
    if (!replace) continue;
    // The occupant falls back to table 0 under its original source, and drops out of the book if
    // its slot there is refused. The reference oe is no longer valid after this line.
    AddrEntry moved = std::move(*remove_address(o_address));
    moved.tried = false;
    (void)new_slot(o_address, std::move(moved), now);
    // Placing the old occupant may have pushed `a` out of its own new slot.
    if (m_entries.count(a) == 0) {
      m_collisions.erase(a);
      continue;
    }
    move_to_tried(a, t);
  }
}

void AddrBook::upkeep(std::uint64_t now) {
  // Addresses are collected first because removing entries while walking the map would invalidate
  // the iteration.
  std::vector<SocketAddress> old;
  for (const auto& [a, e] : m_entries)
    if (age(now, e.time) > ADDR_MAX_AGE) old.push_back(a);
  for (const auto& a : old) remove_address(a);
}

void AddrBook::record_dial_attempt(const SocketAddress& address, std::uint64_t now) {
  auto it = m_entries.find(address);
  if (it == m_entries.end()) return;
  AddrEntry& e = it->second;
  if (e.attempts < 255) ++e.attempts;
  e.last_try = now;
  // The count grows at each dial and is reset by mark_address_good, so an untried address is
  // dropped at its fourth attempt without success and a tried one at its eleventh.
  if (e.attempts > (e.tried ? 10 : 3)) remove_address(address);
}

// Leaves the attempt count and the table alone; the fresh last_success also defends a tried slot
// against challengers.
void AddrBook::refresh_connected(const SocketAddress& address, std::uint64_t now) {
  auto it = m_entries.find(address);
  if (it == m_entries.end()) return;
  it->second.time = it->second.last_success = now;
}

bool AddrBook::dialable(const SocketAddress& address, const AddressSet& excluded, bool ipv6_usable) const {
  // Mapped addresses count as IPv4 here and stay dialable without IPv6.
  if (is_plain_ipv6(address) && !ipv6_usable) return false;
  return excluded.count(address) == 0;
}

std::optional<SocketAddress> AddrBook::pick_dial_address(const AddressSet& excluded,
                                                         const std::set<Bytes>& excluded_groups,
                                                         std::uint64_t now, std::uint64_t random,
                                                         bool ipv6_usable) const {
  std::vector<SocketAddress> fresh, tried;
  for (const auto& [a, e] : m_entries) {
    if (!dialable(a, excluded, ipv6_usable)) continue;
    if (excluded_groups.count(address_group(a))) continue;
    // The wait grows with each attempt: after 3 attempts an address rests for three steps, and
    // with none it is available at once.
    if (age(now, e.last_try) < std::uint64_t{e.attempts} * ADDR_RETRY_STEP) continue;
    (e.tried ? tried : fresh).push_back(a);
  }
  const std::vector<SocketAddress>* list;
  if (fresh.empty() && tried.empty()) return std::nullopt;
  if (fresh.empty()) {
    list = &tried;
  } else if (tried.empty()) {
    list = &fresh;
  } else {
    // The lowest bit picks the table and the remaining bits the index, so the two choices do not
    // share a bit. For random = 7 and two fresh addresses, the bit is 1 and the index is 3 % 2 =
    // 1.
    list = (random & 1) ? &fresh : &tried;
  }
  return (*list)[(random >> 1) % list->size()];
}

std::optional<SocketAddress> AddrBook::pick_feeler_address(const AddressSet& excluded, std::uint64_t now,
                                                           std::uint64_t random, bool ipv6_usable) const {
  auto rested = [&](const AddrEntry& e) {
    // Unlike pick_dial_address, this asks for at least one step of rest even when no attempts are
    // counted.
    return age(now, e.last_try) >= std::max<std::uint64_t>(e.attempts, 1) * ADDR_RETRY_STEP;
  };
  // Occupants of contested slots come first, since a dial to them gives resolve_tried_collisions
  // the recent attempt or success it decides by.
  for (const auto& [a, q] : m_collisions) {
    (void)q;
    auto held = m_slots.find(tried_slot(a));
    if (held == m_slots.end()) continue;
    auto o = m_entries.find(held->second);
    if (o == m_entries.end()) continue;
    if (dialable(o->first, excluded, ipv6_usable) && rested(o->second)) return o->first;
  }
  std::vector<SocketAddress> candidates;
  for (const auto& [a, e] : m_entries)
    if (!e.tried && dialable(a, excluded, ipv6_usable) && rested(e)) candidates.push_back(a);
  if (candidates.empty()) return std::nullopt;
  return candidates[random % candidates.size()];
}

std::vector<PeerAddressEntry> AddrBook::sample_addresses(std::size_t max, std::uint64_t now,
                                                         std::uint64_t random) const {
  std::vector<PeerAddressEntry> items;
  // Times are rounded down to a multiple of 10800, so 25000 is given out as 21600 and the exact
  // time is not revealed.
  for (const auto& [a, e] : m_entries)
    if (age(now, e.time) <= ADDR_SAMPLE_MAX_AGE) items.push_back({a, e.time - e.time % 10'800});
  if (items.size() >= 2) {
    // Setting the low bit keeps the xorshift state nonzero; from zero it would produce only zeros.
    std::uint64_t s = random | 1;
    // Shuffles from the back, swapping each position with one at or before it. Cutting to max
    // comes afterwards, so the sample is not just the start of the map's order.
    for (std::size_t k = items.size(); k >= 2; --k) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      std::swap(items[k - 1], items[s % k]);
    }
  }
  if (items.size() > max) items.resize(max);
  return items;
}

// Takes back a saved entry under the present rules. Its slot is computed anew, so the one stored
// in the entry is ignored.
bool AddrBook::restore(const SocketAddress& address, AddrEntry entry, std::uint64_t now) {
  if (!acceptable(address)) return false;
  if (age(now, entry.time) > ADDR_MAX_AGE) return false;
  if (m_entries.count(address)) return false;
  entry.time = std::min(entry.time, now);
  // A success time in the future would have age 0 and hold a tried slot until the clock caught up.
  entry.last_success = std::min(entry.last_success, now);
  entry.last_try = 0;
  if (entry.tried) {
    AddrSlot t = tried_slot(address);
    if (m_slots.count(t) == 0) {
      take_slot(address, std::move(entry), t);
      return true;
    }
  }
  // A tried entry whose slot is already taken is offered to table 0 instead of displacing the
  // holder.
  entry.tried = false;
  return new_slot(address, std::move(entry), now).kind != Placement::Kind::Refused;
}

}  // namespace qmar
