/*
 * Limits senders without keeping a record of each one, by hashing addresses to shared counters.
 * For one deposit, sketch_indices comes first: it alone checks the window and clears the tables,
 * and it gives the counter positions that sketch_allows reads and sketch_add raises. Those two
 * trust the window they find, so indices should be taken afresh for each deposit.
 */
#include "relay/rate_sketch.h"

#include <algorithm>
#include <limits>

#include "common/arith.h"

namespace qmar {
namespace {

void put_u64_le(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The 4 or 16 bytes a table is keyed by: the first `prefix` bytes of the address, the rest
// zero.
std::array<std::uint8_t, 16> table_key(const std::uint8_t* address, std::size_t prefix) {
  std::array<std::uint8_t, 16> key{};
  std::copy(address, address + prefix, key.begin());
  return key;
}

std::array<std::uint16_t, SKETCH_ROWS> row_indices(const SipKey& keys, bool ipv6,
                                                   const std::array<std::uint8_t, 16>& key) {
  std::array<std::uint16_t, SKETCH_ROWS> out{};
  const ByteSpan key_bytes(key.data(), ipv6 ? 16 : 4);
  // Masking works as a remainder only while SKETCH_COLUMNS is a power of two; with 4,096 it keeps
  // the low 12 bits, which fit the 16-bit index.
  for (std::size_t r = 0; r < SKETCH_ROWS; ++r)
    out[r] = static_cast<std::uint16_t>(sender_key_hash(keys, r, ipv6, key_bytes) & (SKETCH_COLUMNS - 1));
  return out;
}

// Collisions can only push a counter up, so the smallest of the rows is the closest to the true
// count.
std::uint32_t estimate(const SketchTable& table, const std::array<std::uint16_t, SKETCH_ROWS>& at) {
  std::uint32_t m = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t r = 0; r < SKETCH_ROWS; ++r) m = std::min(m, table[r * SKETCH_COLUMNS + at[r]]);
  return m;
}

void add(SketchTable& table, const std::array<std::uint16_t, SKETCH_ROWS>& at) {
  const std::uint32_t m = estimate(table, at);
  for (std::size_t r = 0; r < SKETCH_ROWS; ++r) {
    std::uint32_t& c = table[r * SKETCH_COLUMNS + at[r]];
    // With counters 5, 3, 3, 9 the estimate is 3, so the two 3s become 4 while 5 and 9 stay. The
    // larger ones already cover this sender's count.
    if (c == m) c = saturating_inc(c);
  }
}

// Multiplies in 64 bits and caps at the 32-bit maximum, since a wrapped product would turn a huge
// limit into a tiny one.
std::uint32_t times(std::uint32_t factor, std::uint32_t limit) {
  const std::uint64_t p = std::uint64_t{factor} * limit;
  return p > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(p);
}

bool is_ipv4_mapped(const ByteArray<16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

RateSketch new_rate_sketch(const SipKey& hash_keys) {
  RateSketch s;
  s.by_address.assign(SKETCH_ROWS * SKETCH_COLUMNS, 0);
  s.by_prefix.assign(SKETCH_ROWS * SKETCH_COLUMNS, 0);
  s.by_wide_prefix.assign(SKETCH_ROWS * SKETCH_COLUMNS, 0);
  s.hash_keys = hash_keys;
  return s;
}

std::uint64_t sender_key_hash(const SipKey& keys, std::uint64_t row, bool ipv6, ByteSpan key) {
  std::array<std::uint8_t, 32> message{};
  put_u64_le(message.data(), row);
  put_u64_le(message.data() + 8, ipv6 ? 1 : 0);
  // The message has 16 bytes left after row and family, so a longer key is cut rather than written
  // past its end.
  const std::size_t n = std::min<std::size_t>(key.size(), 16);
  std::copy(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(n), message.begin() + 16);
  return siphash13(keys, ByteSpan(message.data(), 16 + n));
}

SketchIndices sketch_indices(RateSketch& sketch, const IpAddress& sender, std::uint64_t now) {
  // The first test also guards the unsigned subtraction, which would wrap if the clock went back.
  // Windows start at the first deposit that finds the old one over, not at whole minutes.
  if (now < sketch.window_start || now - sketch.window_start >= SKETCH_WINDOW_SECS) {
    sketch.window_start = now;
    std::fill(sketch.by_address.begin(), sketch.by_address.end(), 0);
    std::fill(sketch.by_prefix.begin(), sketch.by_prefix.end(), 0);
    std::fill(sketch.by_wide_prefix.begin(), sketch.by_wide_prefix.end(), 0);
  }
  SketchIndices out;
  const bool v4 = sender.family == IpAddress::Family::V4 || is_ipv4_mapped(sender.bytes);
  if (v4) {
    const std::uint8_t* a = sender.family == IpAddress::Family::V4 ? sender.bytes.data() : sender.bytes.data() + 12;
    out.address = row_indices(sketch.hash_keys, false, table_key(a, 4));
    out.prefix = row_indices(sketch.hash_keys, false, table_key(a, 2));
  } else {
    out.ipv6 = true;
    // For IPv6 the "address" is the /64, so changing the lower 64 bits gains a sender nothing; the
    // prefixes are the /48 and the /32.
    out.address = row_indices(sketch.hash_keys, true, table_key(sender.bytes.data(), 8));
    out.prefix = row_indices(sketch.hash_keys, true, table_key(sender.bytes.data(), 6));
    out.wide_prefix = row_indices(sketch.hash_keys, true, table_key(sender.bytes.data(), 4));
  }
  return out;
}

// With a limit of 120 a sender is refused once its estimates reach 120 by address, 1,920 by prefix
// or 7,680 by /32. Nothing is counted here.
bool sketch_allows(const RateSketch& sketch, const SketchIndices& indices, std::uint32_t limit) {
  if (estimate(sketch.by_address, indices.address) >= limit) return false;
  if (estimate(sketch.by_prefix, indices.prefix) >= times(PREFIX_LIMIT_FACTOR, limit)) return false;
  if (indices.ipv6 && estimate(sketch.by_wide_prefix, indices.wide_prefix) >= times(WIDE_PREFIX_LIMIT_FACTOR, limit))
    return false;
  return true;
}

void sketch_add(RateSketch& sketch, const SketchIndices& indices) {
  add(sketch.by_address, indices.address);
  add(sketch.by_prefix, indices.prefix);
  // IPv4 senders leave wide_prefix at zeros, so without this test they would all raise the same
  // counters.
  if (indices.ipv6) add(sketch.by_wide_prefix, indices.wide_prefix);
}

}  // namespace qmar
