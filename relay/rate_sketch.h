// Approximate deposit counts per sender: count-min tables keyed by the sender's address, its
// network prefix and (IPv6) its wider prefix, in fixed 60-second windows. An estimate never
// undercounts; two senders whose counters collide in every row share one budget. Kept in
// memory only, under the store's lock.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/siphash.h"
#include "platform/ip_address.h"

namespace qmar {

inline constexpr std::size_t SKETCH_ROWS = 4;
inline constexpr std::size_t SKETCH_COLUMNS = 4'096;
inline constexpr std::uint64_t SKETCH_WINDOW_SECS = 60;
// How many times the per-address limit a prefix, and an IPv6 /32, may deposit.
inline constexpr std::uint32_t PREFIX_LIMIT_FACTOR = 16;
inline constexpr std::uint32_t WIDE_PREFIX_LIMIT_FACTOR = 64;

// One count-min table: SKETCH_ROWS rows of SKETCH_COLUMNS counters, row-major.
using SketchTable = std::vector<std::uint32_t>;

struct RateSketch {
  SketchTable by_address;
  SketchTable by_prefix;
  SketchTable by_wide_prefix;  // IPv6 senders only
  std::uint64_t window_start = 0;
  SipKey hash_keys;
};

// A sender's counter in each row of each table.
struct SketchIndices {
  std::array<std::uint16_t, SKETCH_ROWS> address{};
  std::array<std::uint16_t, SKETCH_ROWS> prefix{};
  std::array<std::uint16_t, SKETCH_ROWS> wide_prefix{};
  bool ipv6 = false;  // whether the wide prefix is in use
};

// Zeroed tables, no window yet, and the given hash keys (drawn at random by the store).
RateSketch new_rate_sketch(const SipKey& hash_keys);

// The hash that picks a sender key's counter in `row`: SipHash-1-3 over the row and the
// family (u64 little-endian each) and the key bytes (4 for IPv4, 16 for IPv6).
std::uint64_t sender_key_hash(const SipKey& keys, std::uint64_t row, bool ipv6, ByteSpan key);

// Starts a new window when `now` is before the current one or 60 s or more after its
// start, then gives the sender's counters. An IPv4-mapped IPv6 address counts as IPv4.
SketchIndices sketch_indices(RateSketch& sketch, const IpAddress& sender, std::uint64_t now);
// Whether the sender is below `limit` by address, 16 x limit by prefix and, for IPv6,
// 64 x limit by /32.
bool sketch_allows(const RateSketch& sketch, const SketchIndices& indices, std::uint32_t limit);
// Counts one deposit (conservative update: only the smallest counters of each table rise).
void sketch_add(RateSketch& sketch, const SketchIndices& indices);

}  // namespace qmar
