// Slot counting and rate limits of one RPC listener. Every limit holds per listener; a
// count taken and found over its limit is given back at once, so no more slots than the
// limit are ever held and a refusal leaves every count as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "common/socket_address.h"
#include "common/thread_safety.h"
#include "platform/clock.h"
#include "platform/ip_address.h"

namespace qmar::rpc {

inline constexpr std::uint64_t CONNECTION_LIMIT = 64;
inline constexpr std::uint64_t RESERVED_CONNECTION_LIMIT = 8;
inline constexpr std::uint64_t REQUEST_LIMIT = 16;
inline constexpr std::uint64_t CONNECTIONS_PER_ADDRESS = 8;
inline constexpr std::uint64_t REQUESTS_PER_ADDRESS = 2;

// The client's address without its port: an IPv4-mapped IPv6 address becomes the IPv4
// address; everything else (::1 included) is kept as it is.
IpAddress canonical_ip(const SocketAddress& address);
using qmar::canonical_ip;
using qmar::is_loopback_address;

// Slots held per client address; an address is in the map only while it holds one.
class AddressCounts {
 public:
  bool try_take(const IpAddress& address, std::uint64_t limit) EXCLUDES(m_mutex);
  void give_back(const IpAddress& address) EXCLUDES(m_mutex);
  std::uint64_t count(const IpAddress& address) const EXCLUDES(m_mutex);
  std::size_t size() const EXCLUDES(m_mutex);

 private:
  mutable Mutex m_mutex;
  std::map<IpAddress, std::uint64_t> m_counts GUARDED_BY(m_mutex);
};

// One counted slot of a client address, or none; gives its count back when dropped.
class AddressSlot {
 public:
  AddressSlot() = default;
  AddressSlot(std::shared_ptr<AddressCounts> counts, const IpAddress& address)
      : m_counts(std::move(counts)), m_address(address) {}
  ~AddressSlot() { release(); }
  AddressSlot(AddressSlot&& other) noexcept : m_counts(std::move(other.m_counts)), m_address(other.m_address) {}
  AddressSlot& operator=(AddressSlot&& other) noexcept {
    if (this != &other) {
      release();
      m_counts = std::move(other.m_counts);
      m_address = other.m_address;
    }
    return *this;
  }
  AddressSlot(const AddressSlot&) = delete;
  bool held() const { return m_counts != nullptr; }
  void release() {
    if (m_counts) m_counts->give_back(m_address);
    m_counts.reset();
  }

 private:
  std::shared_ptr<AddressCounts> m_counts;
  IpAddress m_address;
};

// A held slot, or none when the address already holds `limit`.
AddressSlot acquire_address_slot(const std::shared_ptr<AddressCounts>& counts, const IpAddress& address,
                                 std::uint64_t limit);

using SlotCounter = std::atomic<std::uint64_t>;

// A held connection or request slot: one count in a counter and perhaps an address slot.
// Dropping it gives back the count, then the address slot.
class RpcSlot {
 public:
  RpcSlot() = default;
  RpcSlot(std::shared_ptr<SlotCounter> counter, AddressSlot address)
      : m_counter(std::move(counter)), m_address(std::move(address)) {}
  ~RpcSlot() { release(); }
  RpcSlot(RpcSlot&& other) noexcept = default;
  RpcSlot& operator=(RpcSlot&& other) noexcept {
    if (this != &other) {
      release();
      m_counter = std::move(other.m_counter);
      m_address = std::move(other.m_address);
    }
    return *this;
  }
  RpcSlot(const RpcSlot&) = delete;
  void release() {
    if (m_counter) m_counter->fetch_sub(1);
    m_counter.reset();
    m_address.release();
  }
  bool held() const { return m_counter != nullptr; }

 private:
  std::shared_ptr<SlotCounter> m_counter;
  AddressSlot m_address;
};

// One count in `counter` when fewer than `limit` are held; nothing otherwise.
bool try_take_count(SlotCounter& counter, std::uint64_t limit);

inline constexpr std::uint64_t NANO_PER_TOKEN = 1'000'000'000;

// A token bucket in nano-tokens; new buckets are full.
struct RateBucket {
  unsigned __int128 level = 0;
  std::uint64_t rate = 0;
  std::uint64_t capacity = 0;
  MonotonicTime refilled_at{};

  static RateBucket full(std::uint64_t capacity, std::uint64_t rate, MonotonicTime now) {
    return RateBucket{static_cast<unsigned __int128>(capacity) * NANO_PER_TOKEN, rate, capacity, now};
  }
};

// Refills by the time passed (saturating) and takes one token when there is one.
bool take_rate_token(RateBucket& bucket, MonotonicTime now);

// The three merge-mining methods, in bucket order.
enum class MergeMiningMethod : std::uint8_t { SubmitSolution = 0, GetAuxBlock = 1, GetChainId = 2 };

struct AddressRateLimits {
  RateBucket buckets[3];
  MonotonicTime last_used{};
};

inline constexpr std::size_t RATE_ADDRESS_LIMIT = 256;

struct MergeMiningLimits {
  RateBucket shared[3];
  std::map<IpAddress, AddressRateLimits> by_address;
  bool local_exempt = false;

  MergeMiningLimits(bool exempt, MonotonicTime now);
};

AddressRateLimits new_address_limits(MonotonicTime now);
// The address used longest ago; among equal times the first in address order.
std::optional<IpAddress> least_recent_rate_entry(const std::map<IpAddress, AddressRateLimits>& by_address);
// The address's record, made (after evicting the least recent entry when 256 or more are
// held and the address is new) when missing; its last use set to `now`.
AddressRateLimits& address_rate_limits(MergeMiningLimits& limits, const IpAddress& address, MonotonicTime now);

}  // namespace qmar::rpc
