// What the relay store's fuzz targets share: small limits, so that a short input reaches
// every cap, and a reader of the input that gives zeros once it runs out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "relay/relay_store.h"

namespace qmar::relay_fuzz {

inline RelayLimits fuzz_limits() {
  RelayLimits l;
  l.retention_secs = 86'400;
  l.max_total_bytes = 1'048'576;
  l.max_total_items = 64;
  l.max_mailbox_items = 16;
  l.max_mailbox_bytes = 262'144;
  l.max_idle_mailbox_bytes = 65'536;
  l.fetch_window_secs = 3 * 86'400;
  l.baseline_deposits = 1'000'000;
  l.max_room_items = 8;
  l.room_budget_bytes = 65'536;
  l.stamp_bits = 0;
  l.sender_deposits_per_window = 1'000'000;
  l.sender_room_posts_per_window = 1'000'000;
  l.network = Network::regtest;
  return l;
}

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // Four bytes, little-endian, as a signed 32-bit number.
  std::int64_t i32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{byte()} << (8 * i);
    return static_cast<std::int32_t>(v);
  }
  ByteSpan take(std::size_t k) {
    k = std::min(k, n);
    ByteSpan s(p, k);
    p += k;
    n -= k;
    return s;
  }
};

}  // namespace qmar::relay_fuzz
