/*
 * Fills in the store's limits, checks them, and works out what stored rows cost against the size
 * cap. The checks stop at the first refusal, so a caller sees one reason at a time.
 */
#include "relay/relay_limits.h"

#include "common/arith.h"
#include "wire/envelope.h"

namespace qmar {

// Ten rows holding 1,000 bytes are charged 1,000 + 10 x 192 = 2,920. Saturating steps keep huge
// inputs at the maximum instead of wrapping to a small charge.
std::uint64_t charged_relay_bytes(std::uint64_t items, std::uint64_t bytes) {
  return saturating_add(bytes, saturating_mul(items, RELAY_ROW_OVERHEAD));
}

// Nothing is checked here; check_relay_limits does that when the store opens. The fixed sizes are
// 4 MiB, 1 MiB and 8 MiB, and the fetch window is seven days.
RelayLimits standard_relay_limits(std::uint64_t retention_secs, std::uint64_t max_total_bytes,
                                  std::uint32_t stamp_bits, std::optional<Network> network) {
  RelayLimits l;
  l.retention_secs = retention_secs;
  l.max_total_bytes = max_total_bytes;
  l.max_total_items = 4'000'000;
  l.max_mailbox_items = 1'000;
  l.max_mailbox_bytes = 4'194'304;
  l.max_idle_mailbox_bytes = 1'048'576;
  l.fetch_window_secs = 604'800;
  l.baseline_deposits = 1'000;
  l.max_room_items = 5'000;
  l.room_budget_bytes = 8'388'608;
  l.stamp_bits = stamp_bits;
  l.sender_deposits_per_window = 120;
  l.sender_room_posts_per_window = 6;
  l.network = network;
  return l;
}

Status<std::string> check_relay_limits(const RelayLimits& l) {
  if (l.stamp_bits > MAX_STAMP_BITS) return Err{std::string("the stamp may ask for at most 24 bits")};
  if (l.retention_secs < 1 || l.retention_secs > MAX_RELAY_RETENTION_SECS)
    return Err{std::string("envelopes must be kept between 1 second and 1 year")};
  // Zero stamp bits are allowed, so stamp_bits is not in this list.
  const bool zero = l.max_total_bytes == 0 || l.max_total_items == 0 || l.max_mailbox_items == 0 ||
                    l.max_mailbox_bytes == 0 || l.max_idle_mailbox_bytes == 0 || l.fetch_window_secs == 0 ||
                    l.baseline_deposits == 0 || l.max_room_items == 0 || l.sender_deposits_per_window == 0 ||
                    l.sender_room_posts_per_window == 0;
  // A room must be able to hold at least one post of the largest kind.
  if (zero || l.room_budget_bytes < MAX_CHAT_ROOM_ENVELOPE_BYTES)
    return Err{std::string("relay limits must be above zero")};
  return {};
}

}  // namespace qmar
