#include "relay/relay_limits.h"

#include "wire/envelope.h"

namespace qmar {

Status<std::string> check_relay_limits(const RelayLimits& l) {
  if (l.stamp_bits > MAX_STAMP_BITS) return Err{std::string("the stamp may ask for at most 24 bits")};
  if (l.retention_secs < 1 || l.retention_secs > MAX_RELAY_RETENTION_SECS)
    return Err{std::string("envelopes must be kept between 1 second and 1 year")};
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
