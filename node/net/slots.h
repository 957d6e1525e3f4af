// The two gates that keep connections within bounds.
//
// Slots act at the TCP level, before any handshake: every accepted connection and every
// dial holds a reservation, which caps inbound connections in all and per address, caps
// handshakes pending per network group and outbound connections, and cuts off the oldest
// pending handshake of the most crowded group when too many are pending.
//
// Admission acts after the hello, when the peer's role is known: it caps node, client and
// inbound peers and the inbound peers of one group or address, and may pick one inbound
// peer of the same kind to evict.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/hash.h"
#include "common/socket_address.h"
#include "common/thread_safety.h"
#include "node/net/address_keys.h"
#include "platform/socket.h"

namespace qmar {

inline constexpr std::uint64_t MAX_INBOUND_RESERVATIONS = 152;
inline constexpr std::uint64_t MAX_INBOUND_PER_ADDRESS = 16;
inline constexpr std::uint64_t MAX_PENDING_PER_GROUP = 3;  // a fourth is still taken; a fifth is not
inline constexpr std::size_t PENDING_BEFORE_EVICTION = 32;
inline constexpr std::uint64_t MAX_OUTBOUND_RESERVATIONS = 16;

class SlotTable;

// A held slot; ending it (or dropping it) gives the slot back.
class SlotReservation {
 public:
  SlotReservation() = default;
  ~SlotReservation();
  SlotReservation(SlotReservation&& other) noexcept;
  SlotReservation& operator=(SlotReservation&& other) noexcept;
  SlotReservation(const SlotReservation&) = delete;
  SlotReservation& operator=(const SlotReservation&) = delete;

  bool is_pending() const { return m_is_pending; }
  bool inbound() const { return m_inbound; }
  std::uint64_t slot_id() const { return m_slot_id; }
  bool holds() const { return m_table != nullptr; }

  // The peer is registered: the pending slot is gone, the address count stays.
  void release();
  // The connection ended.
  void end();
  // Runs `hook` once, at the first release or end: when the connection's peer is
  // registered, or when the connection ends without one.
  void when_settled(std::function<void()> hook) { m_settled = std::move(hook); }

 private:
  friend class SlotTable;
  std::shared_ptr<SlotTable> m_table;
  bool m_is_pending = false;
  std::uint64_t m_slot_id = 0;
  AddressKey m_key;
  bool m_inbound = false;
  std::function<void()> m_settled;
};

struct SlotCounts {
  std::uint64_t inbound = 0;  // all inbound reservations
  std::uint64_t outbound = 0;
  std::size_t pending = 0;
};

class SlotTable : public std::enable_shared_from_this<SlotTable> {
 public:
  // `inbound_cap` in place of MAX_INBOUND_RESERVATIONS: lower when the process may not open
  // descriptors enough for them all.
  explicit SlotTable(std::uint64_t inbound_cap = MAX_INBOUND_RESERVATIONS) : m_inbound_cap(inbound_cap) {}
  // An inbound reservation for an accepted socket (a second handle is kept so that a
  // pending handshake can be cut off), or nothing when refused.
  std::optional<SlotReservation> reserve_inbound(const SocketAddress& peer, const TcpStream& socket)
      EXCLUDES(m_mutex);
  std::optional<SlotReservation> reserve_outbound() EXCLUDES(m_mutex);

  SlotCounts counts() const EXCLUDES(m_mutex);

 private:
  friend class SlotReservation;
  struct PendingSlot {
    TcpStream socket;
    AddressKey group;
  };
  void release(SlotReservation& r) EXCLUDES(m_mutex);
  void end(SlotReservation& r) EXCLUDES(m_mutex);

  const std::uint64_t m_inbound_cap;
  mutable Mutex m_mutex;
  std::map<AddressKey, std::uint64_t> m_inbound_counts GUARDED_BY(m_mutex);
  std::uint64_t m_outbound_count GUARDED_BY(m_mutex) = 0;
  std::map<std::uint64_t, PendingSlot> m_pending GUARDED_BY(m_mutex);
  std::uint64_t m_next_slot_id GUARDED_BY(m_mutex) = 0;
};

// ---- Admission ----

struct PeerSummary {
  bool client = false;
  bool chat = false;
  bool inbound = false;
  SocketAddress ip;  // normalised, port ignored
  AddressKey group;
  std::uint64_t peer_id = 0;
  std::uint64_t last_useful = 0;
};

struct Admission {
  enum class Kind : std::uint8_t { Admit, Evict, Refuse };
  Kind kind = Kind::Refuse;
  std::uint64_t evict = 0;  // the peer id, for Evict
  friend bool operator==(const Admission&, const Admission&) = default;
};

PeerSummary make_summary(const SocketAddress& address, bool inbound, bool client, bool chat,
                         std::uint64_t peer_id = 0, std::uint64_t last_useful = 0);

bool has_room(const std::vector<PeerSummary>& peers, const PeerSummary& candidate);
// `peers` are the registered peers (the candidate is not among them).
Admission admit_by_group(const PeerSummary& candidate, const std::vector<PeerSummary>& peers,
                         const ByteArray<32>& eviction_key);
// SHA-256(eviction key || group bytes).
Hash256 eviction_group_hash(const ByteArray<32>& eviction_key, const AddressKey& group);

}  // namespace qmar
