/*
 * Counts the slots held per client address and in shared counters, and keeps token buckets that
 * refill with time. A slot is taken by trying: success raises a count that the slot object later
 * gives back, and failure leaves nothing to return. AddressCounts guards its map with its own
 * mutex, while the rate functions take no lock, so callers that share those records must serialise
 * their calls.
 */
#include "node/rpc/admission.h"

#include <limits>

namespace qmar::rpc {

IpAddress canonical_ip(const SocketAddress& address) {
  const ByteArray<16>& b = address.ip_bytes();
  if (address.is_ipv4()) return IpAddress::v4({b[0], b[1], b[2], b[3]});
  return canonical_ip(IpAddress::v6(b));
}

bool AddressCounts::try_take(const IpAddress& address, std::uint64_t limit) {
  MutexLock lock(m_mutex);
  // Indexing creates a zero entry for a new address. With a limit of 0 that entry would stay
  // behind, so the refusal path erases it.
  std::uint64_t& n = m_counts[address];
  if (n < limit) {
    ++n;
    return true;
  }
  if (n == 0) m_counts.erase(address);
  return false;
}

// Erases the entry when its last slot goes, so the map does not grow with past clients. An address
// without an entry is ignored, which keeps the unsigned count from wrapping below zero.
void AddressCounts::give_back(const IpAddress& address) {
  MutexLock lock(m_mutex);
  const auto it = m_counts.find(address);
  if (it == m_counts.end()) return;
  if (it->second <= 1)
    m_counts.erase(it);
  else
    --it->second;
}

std::uint64_t AddressCounts::count(const IpAddress& address) const {
  MutexLock lock(m_mutex);
  const auto it = m_counts.find(address);
  return it == m_counts.end() ? 0 : it->second;
}

std::size_t AddressCounts::size() const {
  MutexLock lock(m_mutex);
  return m_counts.size();
}

AddressSlot acquire_address_slot(const std::shared_ptr<AddressCounts>& counts, const IpAddress& address,
                                 std::uint64_t limit) {
  // The slot is built only after the count was taken, because its destructor gives one back.
  if (!counts->try_take(address, limit)) return AddressSlot();
  return AddressSlot(counts, address);
}

bool try_take_count(SlotCounter& counter, std::uint64_t limit) {
  // fetch_add returns the value before the addition: with a limit of 16, a previous 15 is accepted
  // and a previous 16 is undone.
  if (counter.fetch_add(1) >= limit) {
    counter.fetch_sub(1);
    return false;
  }
  return true;
}

bool take_rate_token(RateBucket& b, MonotonicTime now) {
  using u128 = unsigned __int128;
  // A time earlier than the last refill counts as no time passed and leaves refilled_at alone, so
  // the same interval is not credited twice.
  const auto elapsed = now > b.refilled_at ? now - b.refilled_at : MonotonicClock::duration::zero();
  if (now > b.refilled_at) b.refilled_at = now;
  const u128 nanos = static_cast<u128>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  const u128 max = ~static_cast<u128>(0);
  // Nanoseconds times tokens per second gives nano-tokens: 50,000,000 ns at rate 20 is
  // 1,000,000,000, one token. The division tests for overflow before multiplying, and the zero
  // check keeps it from dividing by 0.
  const u128 added = (b.rate != 0 && nanos > max / b.rate) ? max : nanos * b.rate;
  const u128 cap = static_cast<u128>(b.capacity) * NANO_PER_TOKEN;
  const u128 sum = b.level > max - added ? max : b.level + added;
  // Idle time cannot save up more than the capacity: a bucket of 40 holds 40 tokens after an hour.
  b.level = sum < cap ? sum : cap;
  if (b.level >= NANO_PER_TOKEN) {
    b.level -= NANO_PER_TOKEN;
    return true;
  }
  return false;
}

namespace {
// Capacity and rate per method, in bucket order.
constexpr std::uint64_t ADDRESS_SIZES[3][2] = {{40, 20}, {40, 20}, {10, 5}};
constexpr std::uint64_t SHARED_SIZES[3][2] = {{100, 50}, {100, 50}, {40, 20}};
}  // namespace

MergeMiningLimits::MergeMiningLimits(bool exempt, MonotonicTime now) : local_exempt(exempt) {
  for (int i = 0; i < 3; ++i) shared[i] = RateBucket::full(SHARED_SIZES[i][0], SHARED_SIZES[i][1], now);
}

AddressRateLimits new_address_limits(MonotonicTime now) {
  AddressRateLimits a;
  for (int i = 0; i < 3; ++i) a.buckets[i] = RateBucket::full(ADDRESS_SIZES[i][0], ADDRESS_SIZES[i][1], now);
  a.last_used = now;
  return a;
}

std::optional<IpAddress> least_recent_rate_entry(const std::map<IpAddress, AddressRateLimits>& by_address) {
  std::optional<IpAddress> best;
  MonotonicTime best_time{};
  for (const auto& [address, limits] : by_address) {
    // The strict comparison keeps the first of several equal times.
    if (!best || limits.last_used < best_time) {
      best = address;
      best_time = limits.last_used;
    }
  }
  return best;
}

// The reference points into the map and stays valid until that entry is erased, which a later call
// for a new address may do.
AddressRateLimits& address_rate_limits(MergeMiningLimits& limits, const IpAddress& address, MonotonicTime now) {
  auto it = limits.by_address.find(address);
  if (it == limits.by_address.end()) {
    if (limits.by_address.size() >= RATE_ADDRESS_LIMIT) {
      if (std::optional<IpAddress> oldest = least_recent_rate_entry(limits.by_address)) limits.by_address.erase(*oldest);
    }
    it = limits.by_address.emplace(address, new_address_limits(now)).first;
  }
  it->second.last_used = now;
  return it->second;
}

}  // namespace qmar::rpc
