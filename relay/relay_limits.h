// The chat relay's limits: one record per store, filled by start-up from the command line
// and checked once when the store opens. Every operation of the store reads it unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "consensus/params.h"

namespace qmar {

// The longest an envelope may be kept: one year of 365 days.
inline constexpr std::uint64_t MAX_RELAY_RETENTION_SECS = 31'536'000;

// What a row costs in the file beyond its envelope: its key, hash, times and index entries
// (a tombstone's row is about 190 bytes). The byte cap charges it for every row, tombstones
// included, so that rows without an envelope can't grow the file past the operator's size.
inline constexpr std::uint64_t RELAY_ROW_OVERHEAD = 192;

// What `items` rows holding `bytes` of envelopes are charged against max_total_bytes.
std::uint64_t charged_relay_bytes(std::uint64_t items, std::uint64_t bytes);

struct RelayLimits {
  std::uint64_t retention_secs = 0;          // mailboxes and chat rooms 1 to 3
  std::uint64_t max_total_bytes = 0;         // all rows together, charged_relay_bytes
  std::uint64_t max_total_items = 0;         // all rows together; also the fetch records
  std::uint64_t max_mailbox_items = 0;       // live items of one mailbox
  std::uint64_t max_mailbox_bytes = 0;       // live bytes of one mailbox
  std::uint64_t max_idle_mailbox_bytes = 0;  // a mailbox not fetched within the window
  std::uint64_t fetch_window_secs = 0;
  std::uint64_t baseline_deposits = 0;       // the normal load of ten minutes
  std::uint64_t max_room_items = 0;          // one public room
  std::uint64_t room_budget_bytes = 0;       // one public room
  std::uint32_t stamp_bits = 0;              // the configured stamp work
  std::uint32_t sender_deposits_per_window = 0;    // per sender address, per 60 s
  std::uint32_t sender_room_posts_per_window = 0;  // per sender address, per 60 s
  // None: the relay serves no public rooms and takes every relay id for a mailbox.
  std::optional<Network> network;

  friend bool operator==(const RelayLimits&, const RelayLimits&) = default;
};

// The node's limits: the retention, the total size, the stamp work and the network are the
// operator's; every other limit is fixed.
RelayLimits standard_relay_limits(std::uint64_t retention_secs, std::uint64_t max_total_bytes,
                                  std::uint32_t stamp_bits, std::optional<Network> network);

// The first limit that the store refuses, as the text of its refusal: stamp work above 24
// bits, a retention outside 1 second to 1 year, a zero limit or a room budget below the
// largest chat-room envelope.
Status<std::string> check_relay_limits(const RelayLimits& limits);

}  // namespace qmar
