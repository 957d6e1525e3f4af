// Envelope deposit: a peer's post of one envelope to a relay id, checked for size, stamp,
// the sender's rate, for room posts the room's rules, then the mailbox's quota or the
// room's budget and the store's capacity, and stored. Every refusal has its own outcome.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/hash.h"
#include "common/result.h"
#include "platform/ip_address.h"
#include "relay/relay_store.h"

namespace qmar {

enum class RelayOutcome : std::uint8_t {
  Stored = 0,
  Duplicate = 1,     // the relay id already holds this envelope (a tombstone counts)
  MailboxFull = 2,
  RelayFull = 3,     // the store's capacity or the room's budget
  StampTooWeak = 4,
  BadSize = 5,
  RateLimited = 6,
  NoRelay = 7,       // said by the session loop when the node keeps no store
  StoreFailure = 8,  // a database step failed; nothing was stored
  Rejected = 9,      // the room's rules refuse the post
};

// Lifetimes (expires - received) of the rooms whose lifetime is fixed.
inline constexpr std::uint64_t ANNOUNCEMENT_ROOM_LIFETIME = 31'536'000;
inline constexpr std::uint64_t SWAP_ROOM_LIFETIMES[3] = {608'400, 86'400, 900};

// What a relay id names on the store's network.
struct RelayIdKind {
  enum class Kind : std::uint8_t { Mailbox, ChatRoom, SwapRoom };
  Kind kind = Kind::Mailbox;
  std::uint8_t room = 0;  // the room number of a chat or swap room
};
RelayIdKind classify_relay_id(const RelayLimits& limits, const Hash256& relay_id);

// Deposits one envelope from `sender` (the peer's address) with its stamp nonce at `now`.
// Database failures come back as StoreFailure; nothing else fails.
RelayOutcome deposit_envelope(RelayStore& store, const IpAddress& sender, const Hash256& relay_id,
                              ByteSpan envelope, std::uint64_t nonce, std::uint64_t now);

// Stores a room post that passed its checks, evicting the room's oldest posts while the
// room is over its item count or byte budget (the caller holds the store's lock).
Result<RelayOutcome, RelayError> insert_room_envelope(RelayState& state, const RelayLimits& limits,
                                                      const Hash256& room_id, ByteSpan envelope, std::uint64_t now,
                                                      std::uint64_t lifetime);

}  // namespace qmar
