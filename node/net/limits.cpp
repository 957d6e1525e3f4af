/*
 * Meters what peers cost the node and remembers which keys and transactions to turn away. A
 * session gets its record from the limits map by key, and each token, charge or strike then runs
 * under that record's own mutex, so sessions sharing a key spend one allowance. The map's mutex is
 * taken before a record's, never the reverse. Buckets run on monotonic time; windows, bans and
 * last-seen times are Unix seconds, with ages clamped at zero in case the clock steps back.
 */
#include "node/net/limits.h"

#include <algorithm>
#include <limits>

namespace qmar {

namespace {

struct BucketSpec {
  std::uint64_t rate;
  std::uint64_t capacity;
};
// block votes, finality votes, evidence, finality-vote checks, address gossip
constexpr BucketSpec BUCKETS[BUCKET_KINDS] = {{100, 1'000}, {2'000, 60'000}, {1, 64}, {100, 60'000}, {1, 100}};

constexpr std::uint64_t SERVE_BUDGET = 268'435'456;
constexpr std::uint64_t TX_BUDGET = 16'777'216;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

RateBucket RateBucket::full(std::uint64_t rate, std::uint64_t capacity, MonotonicTime now) {
  RateBucket b;
  b.rate = rate;
  b.capacity = capacity;
  // A bucket starts full, so a new record can spend its whole capacity at once before the rate
  // matters.
  b.level = static_cast<unsigned __int128>(capacity) * NANO_TOKENS;
  b.last_refill = now;
  return b;
}

bool RateBucket::take(MonotonicTime now) {
  using u128 = unsigned __int128;
  const auto elapsed = now > last_refill ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_refill).count() : 0;
  last_refill = std::max(now, last_refill);
  const u128 max = ~u128{0};
  const u128 e = static_cast<u128>(elapsed);
  // Nanoseconds times tokens per second are nano-tokens: at a rate of 100, 10 ms adds 10,000,000 ×
  // 100 = 1,000,000,000, one whole token. Dividing first tests for overflow, and a zero rate skips
  // the division.
  const u128 added = (rate != 0 && e > max / rate) ? max : e * rate;
  level = added > max - level ? max : level + added;
  level = std::min(level, static_cast<u128>(capacity) * NANO_TOKENS);
  if (level < NANO_TOKENS) return false;
  level -= NANO_TOKENS;
  return true;
}

bool CostWindow::charge(std::uint64_t now, std::uint64_t cost) {
  // A charge at 59 s still joins the window; at 60 s it opens a new one holding only its own cost.
  // The sum saturates because a wrapped total would look like an almost unused window.
  if (saturating_sub(now, start) <= 59) {
    used = cost > std::numeric_limits<std::uint64_t>::max() - used ? std::numeric_limits<std::uint64_t>::max()
                                                                   : used + cost;
  } else {
    start = now;
    used = cost;
  }
  return used <= budget;
}

bool CostWindow::has_room(std::uint64_t now) {
  if (saturating_sub(now, start) >= 60) {
    start = now;
    used = 0;
  }
  // Strict, where `charge` accepts equality: a charge that lands exactly on the budget passes, but
  // leaves no room for another item.
  return used < budget;
}

PeerLimits::PeerLimits(std::uint64_t now_unix, MonotonicTime now)
    : m_hourly_start(now_unix),
      m_serve_window{now_unix, 0, SERVE_BUDGET},
      m_tx_window{now_unix, 0, TX_BUDGET},
      m_last_seen(now_unix) {
  for (std::size_t k = 0; k < BUCKET_KINDS; ++k) m_buckets[k] = RateBucket::full(BUCKETS[k].rate, BUCKETS[k].capacity, now);
}

bool PeerLimits::take_token(std::size_t kind, MonotonicTime now) {
  MutexLock lock(m_mutex);
  if (kind >= BUCKET_KINDS) return false;
  return m_buckets[kind].take(now);
}

bool PeerLimits::charge_window(std::uint64_t now, std::uint64_t cost) {
  MutexLock lock(m_mutex);
  m_last_seen = now;
  return m_serve_window.charge(now, cost);
}

bool PeerLimits::serve_window_has_room(std::uint64_t now) {
  MutexLock lock(m_mutex);
  return m_serve_window.has_room(now);
}

bool PeerLimits::charge_tx_window(std::uint64_t now, std::uint64_t size) {
  MutexLock lock(m_mutex);
  return m_tx_window.charge(now, size);
}

bool PeerLimits::strike_transactions() {
  MutexLock lock(m_mutex);
  // The counter runs 1 to 10 and returns to 0 on the eleventh strike, so the next true takes
  // eleven more.
  m_tx_strikes = (m_tx_strikes + 1) % 11;
  return m_tx_strikes == 0;
}

bool PeerLimits::strike_votes() {
  MutexLock lock(m_mutex);
  m_vote_strikes = (m_vote_strikes + 1) % 21;
  return m_vote_strikes == 0;
}

bool PeerLimits::allow_hourly_request(std::uint64_t now) {
  MutexLock lock(m_mutex);
  if (saturating_sub(now, m_hourly_start) > 3'600) {
    m_hourly_count = 0;
    m_hourly_start = now;
  }
  // The count before this call decides: calls one to six see 0 to 5 and pass, the seventh sees 6.
  // Refused calls count too but don't move the window's start.
  const std::uint32_t before = m_hourly_count;
  if (m_hourly_count != std::numeric_limits<std::uint32_t>::max()) ++m_hourly_count;
  return before < 6;
}

std::uint64_t PeerLimits::last_seen() const {
  MutexLock lock(m_mutex);
  return m_last_seen;
}

void PeerLimits::touch(std::uint64_t now) {
  MutexLock lock(m_mutex);
  m_last_seen = now;
}

std::shared_ptr<PeerLimits> LimitsMap::for_key(const PeerKey& key, std::uint64_t now_unix, MonotonicTime now) {
  MutexLock lock(m_mutex);
  if (auto it = m_records.find(key); it != m_records.end()) {
    it->second->touch(now_unix);
    return it->second;
  }
  if (m_records.size() > LIMITS_MAP_TARGET) {
    for (auto it = m_records.begin(); it != m_records.end();) {
      // A use count of 1 means that only the map holds the record. Copies are handed out under
      // this mutex, so no session can pick one up between the test and the erase.
      if (it->second.use_count() == 1 && saturating_sub(now_unix, it->second->last_seen()) >= 3'600)
        it = m_records.erase(it);
      else
        ++it;
    }
    if (m_records.size() > LIMITS_MAP_TARGET) {
      std::vector<std::pair<std::uint64_t, PeerKey>> idle;
      for (const auto& [k, record] : m_records)
        if (record.use_count() == 1) idle.emplace_back(record->last_seen(), k);
      std::sort(idle.begin(), idle.end());
      // With 4,096 records the excess is 1: the idle record seen longest ago goes, and the insert
      // below brings the map back to 4,096. When sessions hold every record nothing is erased and
      // the map grows past the target.
      const std::size_t excess = m_records.size() - LIMITS_MAP_TARGET;
      for (std::size_t i = 0; i < idle.size() && i < excess; ++i) m_records.erase(idle[i].second);
    }
  }
  auto record = std::make_shared<PeerLimits>(now_unix, now);
  m_records.emplace(key, record);
  return record;
}

std::size_t LimitsMap::size() const {
  MutexLock lock(m_mutex);
  return m_records.size();
}

BanKept BanMap::store(const PeerKey& key, std::uint64_t until, BanEnd how) {
  if (auto it = m_bans.find(key); it != m_bans.end()) {
    std::uint64_t next = until;
    switch (how) {
      case BanEnd::at_least: next = std::max(it->second, until); break;
      case BanEnd::replacing: break;
    }
    if (next == it->second) return BanKept::held;
    // The index entry contains the old end, so it has to be removed before `it->second` changes;
    // both containers must describe the same bans.
    m_by_end.erase({it->second, key});
    m_by_end.emplace(next, key);
    it->second = next;
    return BanKept::held;
  }
  if (m_bans.size() >= m_limit) {
    // Expired entries end first, so they are the first to go.
    const auto soonest = m_by_end.begin();
    if (until <= soonest->first) return BanKept::refused;  // the new ban is the one that ends soonest
    // The map entry goes first, because its key is read through the index iterator that the next
    // erase invalidates. The limit is at least 1, so a full map has a front entry.
    m_bans.erase(soonest->second);
    m_by_end.erase(soonest);
  }
  m_bans.emplace(key, until);
  m_by_end.emplace(until, key);
  return BanKept::held;
}

BanKept BanMap::ban_at_least(const PeerKey& key, std::uint64_t until) {
  MutexLock lock(m_mutex);
  return store(key, until, BanEnd::at_least);
}

BanKept BanMap::ban_replacing(const PeerKey& key, std::uint64_t until) {
  MutexLock lock(m_mutex);
  return store(key, until, BanEnd::replacing);
}

bool BanMap::is_banned(const PeerKey& key, std::uint64_t now) {
  MutexLock lock(m_mutex);
  // The index is sorted by end, so the loop stops at the first ban still running. One ending
  // exactly at `now` has expired.
  while (!m_by_end.empty() && m_by_end.begin()->first <= now) {
    m_bans.erase(m_by_end.begin()->second);
    m_by_end.erase(m_by_end.begin());
  }
  return m_bans.contains(key);
}

std::optional<std::uint64_t> BanMap::until(const PeerKey& key) const {
  MutexLock lock(m_mutex);
  if (auto it = m_bans.find(key); it != m_bans.end()) return it->second;
  return std::nullopt;
}

std::size_t BanMap::size() const {
  MutexLock lock(m_mutex);
  return m_bans.size();
}

void RejectedTxSet::rescope(const Hash256& tip) {
  if (m_scope == tip) return;
  m_order.clear();
  m_members.clear();
  m_scope = tip;
}

bool RejectedTxSet::contains(const Hash256& tip, const Hash256& wtxid) {
  MutexLock lock(m_mutex);
  if (m_scope != tip) {
    rescope(tip);
    return false;
  }
  return m_members.contains(wtxid);
}

void RejectedTxSet::insert(const Hash256& tip, const Hash256& wtxid) {
  // Empties the set if the tip differs, so refusals made at two tips never mix.
  MutexLock lock(m_mutex);
  rescope(tip);
  if (!m_members.insert(wtxid).second) return;
  m_order.push_back(wtxid);
  // The oldest insertion leaves first; a repeated id returned above and keeps its original place.
  while (m_order.size() > m_limit) {
    m_members.erase(m_order.front());
    m_order.pop_front();
  }
}

void RejectedTxSet::clear() {
  MutexLock lock(m_mutex);
  m_order.clear();
  m_members.clear();
}

std::size_t RejectedTxSet::size() {
  MutexLock lock(m_mutex);
  return m_members.size();
}

void DeferredBlocks::remember(const Hash256& id, MonotonicTime now) {
  // At 64 entries a new id pushes out the one due soonest. An id already present evicts nothing
  // and only has its minute restarted.
  if (m_entries.size() > 63 && !m_entries.contains(id)) {
    auto earliest = m_entries.begin();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
      if (it->second < earliest->second) earliest = it;  // on ties the smaller id, met first
    m_entries.erase(earliest);
  }
  m_entries[id] = now + std::chrono::seconds(60);
}

std::vector<Hash256> DeferredBlocks::purge(MonotonicTime now, std::size_t most) {
  std::vector<Hash256> due;
  // The walk follows id order, not due time, so a small `most` yields the lowest due ids rather
  // than the longest waiting.
  for (auto it = m_entries.begin(); it != m_entries.end() && due.size() < most;) {
    if (it->second <= now) {
      due.push_back(it->first);
      it = m_entries.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

void Reachability::record(std::size_t index, bool reachable, std::uint64_t now) {
  ReachabilityEntry& e = family[index & 1];
  if (reachable) {
    e.failures = 0;
    e.state = 1;
  } else {
    // Tested before the increment, so a first failure leaves the state alone and a second in a row
    // sets it to unreachable. The count stops at 255, since wrapping to 0 would make the next
    // failure look like a first one.
    if (e.failures >= 1) e.state = 0;
    if (e.failures != 255) ++e.failures;
  }
  // Zero is the field's initial value, so a recorded time is at least 1.
  e.last_time = now == 0 ? 1 : now;
}

}  // namespace qmar
