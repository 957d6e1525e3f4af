// The address book: every peer address the node has heard of, in two fixed tables of
// slots, and the choice of what to dial next.
//
// The new table holds addresses heard of, the tried table addresses the node has connected
// to. An address's slot comes from a hash keyed with the book's own 32 random bytes over the
// address, its network group and the group of the peer that reported it, so no one reporter
// and no one network can fill the book: a reporting group reaches at most 32 new buckets, a
// network group at most 8 tried buckets, and quotas cap what one group may add.
//
// The book is a plain value: no lock, no clock, no I/O. The node keeps it behind the
// address-book lock and passes the time (Unix seconds) and fresh random values into each
// call, so tests drive it exactly.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/bytes.h"
#include "common/socket_address.h"
#include "wire/payload_records.h"

namespace qmar {

inline constexpr std::uint16_t ADDR_NEW_BUCKETS = 256;
inline constexpr std::uint16_t ADDR_TRIED_BUCKETS = 64;
inline constexpr std::uint16_t ADDR_BUCKET_SIZE = 64;
inline constexpr std::uint32_t ADDR_BOOK_CAPACITY =
    (ADDR_NEW_BUCKETS + ADDR_TRIED_BUCKETS) * ADDR_BUCKET_SIZE;  // 20,480
inline constexpr std::uint64_t ADDR_MAX_AGE = 2'592'000;          // 30 days
inline constexpr std::uint64_t ADDR_SAMPLE_MAX_AGE = 604'800;     // 7 days
inline constexpr std::uint64_t ADDR_PEER_REPORT_PENALTY = 7'200;  // 2 hours
inline constexpr std::size_t ADDR_MAX_PER_GROUP = 32;
inline constexpr std::size_t ADDR_MAX_NEW_PER_SOURCE = 512;
inline constexpr std::size_t ADDR_MAX_COLLISIONS = 16;
inline constexpr std::uint64_t ADDR_RETRY_STEP = 600;

struct AddrSlot {
  std::uint8_t table = 0;  // 0 new, 1 tried
  std::uint16_t bucket = 0;
  std::uint8_t position = 0;

  friend auto operator<=>(const AddrSlot&, const AddrSlot&) = default;
  friend bool operator==(const AddrSlot&, const AddrSlot&) = default;
};

struct AddrEntry {
  Bytes source;                    // network group of the reporter
  std::uint64_t time = 0;          // last known to be in use
  std::uint64_t last_try = 0;      // last dial; 0 never
  std::uint64_t last_success = 0;  // last outbound connection; 0 never
  AddrSlot slot;
  bool tried = false;
  std::uint8_t attempts = 0;  // dials since the last success, saturating

  friend bool operator==(const AddrEntry&, const AddrEntry&) = default;
};

// IPv4 before IPv6, then the address bytes, then the port.
struct AddressOrder {
  bool operator()(const SocketAddress& a, const SocketAddress& b) const;
};

using AddressSet = std::set<SocketAddress, AddressOrder>;

// [4, a, b] for IPv4 and IPv4-mapped IPv6, [6, first four bytes] for other IPv6.
Bytes address_group(const SocketAddress& address);
// The 4 or 16 address bytes as they stand (a mapped address is not converted), then the
// port least significant byte first.
Bytes addr_key_bytes(const SocketAddress& address);
// False for port 0 and the reserved, private, loopback, link-local, documentation and
// multicast ranges; a mapped address is judged as its IPv4 address.
bool is_routable(const SocketAddress& address);
// A plain IPv6 address: neither IPv4 nor IPv4-mapped.
bool is_plain_ipv6(const SocketAddress& address);

class AddrBook {
 public:
  using Entries = std::map<SocketAddress, AddrEntry, AddressOrder>;

  // `port_rule` 0 accepts every port and private addresses (regtest); otherwise only that
  // port, and only routable addresses.
  AddrBook(const ByteArray<32>& key, std::uint16_t port_rule);

  struct Placement {
    enum class Kind { Placed, PlacedAfterEviction, Refused };
    Kind kind = Kind::Refused;
    std::optional<std::pair<SocketAddress, AddrEntry>> evicted;
  };

  std::uint64_t hash(std::initializer_list<ByteSpan> parts) const;
  AddrSlot new_slot_of(const SocketAddress& address, ByteSpan source) const;
  AddrSlot tried_slot(const SocketAddress& address) const;

  // Places `entry` at `address`'s new-table slot unless the occupant is worth more.
  Placement new_slot(const SocketAddress& address, AddrEntry entry, std::uint64_t now);
  // Returns the addresses newly added, with the times they were stored under.
  std::vector<PeerAddressEntry> insert_addresses(const std::vector<PeerAddressEntry>& list,
                                                 const SocketAddress& reporter, std::uint64_t now);
  // A peer's list counts two hours older than it claims.
  std::vector<PeerAddressEntry> add_peer_addresses(const std::vector<PeerAddressEntry>& list,
                                                   const SocketAddress& peer, std::uint64_t now);
  void mark_address_good(const SocketAddress& address, std::uint64_t now);
  void move_to_tried(const SocketAddress& address, AddrSlot slot);
  std::optional<AddrEntry> remove_address(const SocketAddress& address);
  void resolve_tried_collisions(std::uint64_t now);
  void upkeep(std::uint64_t now);
  void record_dial_attempt(const SocketAddress& address, std::uint64_t now);
  void refresh_connected(const SocketAddress& address, std::uint64_t now);

  std::optional<SocketAddress> pick_dial_address(const AddressSet& excluded,
                                                 const std::set<Bytes>& excluded_groups,
                                                 std::uint64_t now, std::uint64_t random,
                                                 bool ipv6_usable) const;
  std::optional<SocketAddress> pick_feeler_address(const AddressSet& excluded, std::uint64_t now,
                                                   std::uint64_t random, bool ipv6_usable) const;
  std::vector<PeerAddressEntry> sample_addresses(std::size_t max, std::uint64_t now,
                                                 std::uint64_t random) const;

  // Puts back an entry read from peers.dat: skipped when its port or address breaks the
  // book's rules, when it is older than 30 days or when the address is already in the book;
  // a tried entry keeps its tried slot when that is free, anything else goes through
  // new_slot. Returns whether the address is now in the book.
  bool restore(const SocketAddress& address, AddrEntry entry, std::uint64_t now);

  const Entries& entries() const { return m_entries; }
  const std::map<AddrSlot, SocketAddress>& slots() const { return m_slots; }
  const std::map<SocketAddress, std::uint64_t, AddressOrder>& collisions() const { return m_collisions; }
  const AddrEntry* find(const SocketAddress& address) const;
  const ByteArray<32>& key() const { return m_key; }
  std::uint16_t port_rule() const { return m_port_rule; }
  bool allow_private() const { return m_allow_private; }
  std::size_t size() const { return m_entries.size(); }

 private:
  bool acceptable(const SocketAddress& address) const;
  void take_slot(const SocketAddress& address, AddrEntry entry, AddrSlot slot);
  bool dialable(const SocketAddress& address, const AddressSet& excluded, bool ipv6_usable) const;

  Entries m_entries;
  std::map<AddrSlot, SocketAddress> m_slots;
  std::map<SocketAddress, std::uint64_t, AddressOrder> m_collisions;
  ByteArray<32> m_key;
  std::uint16_t m_port_rule;
  bool m_allow_private;
};

}  // namespace qmar
