// Per-peer meters, strikes and bans.
//
// A PeerLimits record belongs to a PeerKey, not to a connection: it stays in the node's
// limits map across reconnects, so a peer cannot refill its buckets or clear its strikes by
// dialling again. The ban map keys the same way.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/thread_safety.h"
#include "node/net/address_keys.h"
#include "platform/clock.h"

namespace qmar {

inline constexpr std::uint64_t NANO_TOKENS = 1'000'000'000;
inline constexpr std::size_t BUCKET_KINDS = 5;
inline constexpr std::size_t LIMITS_MAP_TARGET = 4'095;
inline constexpr std::uint64_t BAN_SECONDS = 600;
inline constexpr std::uint64_t BAD_WORK_BAN_SECONDS = 86'400;

// A token bucket with its level in nano-tokens, so refills never lose part of a token.
struct RateBucket {
  unsigned __int128 level = 0;
  std::uint64_t rate = 0;
  std::uint64_t capacity = 0;
  MonotonicTime last_refill{};

  static RateBucket full(std::uint64_t rate, std::uint64_t capacity, MonotonicTime now);
  // Refills for the time since the last refill, then takes one token when there is one.
  bool take(MonotonicTime now);
};

// A byte budget per 60-second window.
struct CostWindow {
  std::uint64_t start = 0;
  std::uint64_t used = 0;
  std::uint64_t budget = 0;
  // Charges `cost`; true while the window's total stays within the budget. A refused charge
  // still counts.
  bool charge(std::uint64_t now, std::uint64_t cost);
  // Whether the window has room left, without charging: a window 60 s or more old restarts
  // empty at `now` first.
  bool has_room(std::uint64_t now);
};

class PeerLimits {
 public:
  PeerLimits(std::uint64_t now_unix, MonotonicTime now);

  bool take_token(std::size_t kind, MonotonicTime now) EXCLUDES(m_mutex);
  bool charge_window(std::uint64_t now, std::uint64_t cost) EXCLUDES(m_mutex);
  bool charge_tx_window(std::uint64_t now, std::uint64_t size) EXCLUDES(m_mutex);
  // The serving window's test between the items of a long answer: true while bytes are
  // left; it charges nothing and leaves last_seen alone.
  bool serve_window_has_room(std::uint64_t now) EXCLUDES(m_mutex);
  // True on every 11th call.
  bool strike_transactions() EXCLUDES(m_mutex);
  // True on every 21st call.
  bool strike_votes() EXCLUDES(m_mutex);
  // True while at most 6 events fell in the current hour window.
  bool allow_hourly_request(std::uint64_t now) EXCLUDES(m_mutex);

  std::uint64_t last_seen() const EXCLUDES(m_mutex);
  void touch(std::uint64_t now) EXCLUDES(m_mutex);

 private:
  mutable Mutex m_mutex;
  RateBucket m_buckets[BUCKET_KINDS] GUARDED_BY(m_mutex);
  std::uint32_t m_hourly_count GUARDED_BY(m_mutex) = 0;
  std::uint64_t m_hourly_start GUARDED_BY(m_mutex);
  CostWindow m_serve_window GUARDED_BY(m_mutex);
  CostWindow m_tx_window GUARDED_BY(m_mutex);
  std::uint64_t m_last_seen GUARDED_BY(m_mutex);
  std::uint32_t m_vote_strikes GUARDED_BY(m_mutex) = 0;
  std::uint32_t m_tx_strikes GUARDED_BY(m_mutex) = 0;
};

// The node's limits map: one shared record per key, pruned near 4,096 records; records a
// live session holds are never pruned.
class LimitsMap {
 public:
  std::shared_ptr<PeerLimits> for_key(const PeerKey& key, std::uint64_t now_unix, MonotonicTime now)
      EXCLUDES(m_mutex);
  std::size_t size() const EXCLUDES(m_mutex);

 private:
  mutable Mutex m_mutex;
  std::map<PeerKey, std::shared_ptr<PeerLimits>> m_records GUARDED_BY(m_mutex);
};

// The most keys the ban map holds. A ban is cheap to earn (one block with too little work)
// and a peer holding many addresses (an IPv6 prefix holds /64 networks by the million) earns
// one per key, so the map needs a bound. No bound outlasts such a peer, so this one caps the
// cost: 32,768 keys at about 160 bytes each with the index is 5 MiB at the worst, and a
// lookup stays near 15 comparisons. Honest misbehaviour comes nowhere near it: the node dials
// only the 20,480 addresses its address book can hold, and holds at most 152 inbound
// connections at a time.
inline constexpr std::size_t BAN_MAP_LIMIT = 32'768;

// The ban map: key -> until (Unix seconds); a key is banned while now < until.
//
// At its bound, a ban for a new key competes with the ban that ends soonest, and whichever of
// the two ends sooner is the one not kept (on equal ends the one already held stays). So a
// flood of 10-minute bans from fresh addresses can push out only bans ending before its own,
// never a 24-hour ban with more than 10 minutes left; what a full map loses is always the
// least ban time. An index by end time makes both that choice and the dropping of expired
// entries cost no walk over the map.
// What became of a ban: the key is held banned (until the asked end or, for a ban that
// never shortens, a later one), or the map was full of bans ending no sooner and it was not
// kept.
enum class BanKept : std::uint8_t { held, refused };

class BanMap {
 public:
  explicit BanMap(std::size_t limit = BAN_MAP_LIMIT) : m_limit(limit == 0 ? 1 : limit) {}
  // A 10-minute ban never shortens a longer one.
  BanKept ban_at_least(const PeerKey& key, std::uint64_t until) EXCLUDES(m_mutex);
  // A 24-hour ban replaces what was there.
  BanKept ban_replacing(const PeerKey& key, std::uint64_t until) EXCLUDES(m_mutex);
  // Drops expired entries, then tests the key.
  bool is_banned(const PeerKey& key, std::uint64_t now) EXCLUDES(m_mutex);
  std::optional<std::uint64_t> until(const PeerKey& key) const EXCLUDES(m_mutex);
  std::size_t size() const EXCLUDES(m_mutex);

 private:
  // How a ban meets one the key already has.
  enum class BanEnd : std::uint8_t { at_least, replacing };
  // Sets the key's end to `until` (or keeps a later one), keeping the index and the bound.
  BanKept store(const PeerKey& key, std::uint64_t until, BanEnd how) REQUIRES(m_mutex);
  mutable Mutex m_mutex;
  std::map<PeerKey, std::uint64_t> m_bans GUARDED_BY(m_mutex);
  // The same entries as (until, key): the front is the ban that ends first.
  std::set<std::pair<std::uint64_t, PeerKey>> m_by_end GUARDED_BY(m_mutex);
  const std::size_t m_limit;
};

// Transactions (by wtxid) refused at the current tip; a new tip forgets them all.
class RejectedTxSet {
 public:
  explicit RejectedTxSet(std::size_t limit = 50'000) : m_limit(limit) {}
  bool contains(const Hash256& tip, const Hash256& wtxid) EXCLUDES(m_mutex);
  void insert(const Hash256& tip, const Hash256& wtxid) EXCLUDES(m_mutex);
  // Forgets every member (a tip change makes them worth checking again).
  void clear() EXCLUDES(m_mutex);
  std::size_t size() EXCLUDES(m_mutex);

 private:
  void rescope(const Hash256& tip) REQUIRES(m_mutex);
  Mutex m_mutex;
  std::deque<Hash256> m_order GUARDED_BY(m_mutex);
  std::set<Hash256> m_members GUARDED_BY(m_mutex);
  const std::size_t m_limit;
  std::optional<Hash256> m_scope GUARDED_BY(m_mutex);
};

// A session's blocks whose proof could not be checked yet; each waits a minute.
class DeferredBlocks {
 public:
  void remember(const Hash256& id, MonotonicTime now);
  // Removes and returns the ids whose minute is up, at most `most` of them; the others
  // stay due for a later call.
  std::vector<Hash256> purge(MonotonicTime now, std::size_t most = SIZE_MAX);
  bool contains(const Hash256& id) const { return m_entries.contains(id); }
  std::size_t size() const { return m_entries.size(); }

 private:
  std::map<Hash256, MonotonicTime> m_entries;
};

// Whether peers reach our listening port, per family (0 IPv4, 1 IPv6).
struct ReachabilityEntry {
  std::uint64_t last_time = 0;
  std::uint8_t failures = 0;
  std::uint8_t state = 2;  // 2 unknown, 1 reachable, 0 unreachable
  friend bool operator==(const ReachabilityEntry&, const ReachabilityEntry&) = default;
};
struct Reachability {
  ReachabilityEntry family[2];
  void record(std::size_t family_index, bool reachable, std::uint64_t now);
};

}  // namespace qmar
