// Reading the relay: pages of mailbox and room items, the removal of read mailbox items,
// and the relay's status. A room can be read by anyone; a mailbox only with an owner proof
// bound to this relay's salt and to the very connection it arrives on, so a proof seen on
// one connection is worth nothing on another.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "relay/relay_store.h"
#include "wire/envelope.h"
#include "wire/payload_records.h"

namespace qmar {

inline constexpr std::size_t MAX_FETCH_TARGETS = 64;
inline constexpr std::size_t MAX_PAGE_ITEMS = 500;
inline constexpr std::uint64_t MAX_PAGE_BYTES = 524'288;
inline constexpr std::size_t MAX_REMOVE_HASHES = 500;
// A mailbox's fetch record is refreshed at most this often.
inline constexpr std::uint64_t FETCH_RECORD_REFRESH_SECS = 3'600;

struct RelayTarget {
  enum class Kind : std::uint8_t { Mailbox = 0, Room = 1 };
  Hash256 relay_id;
  Kind kind = Kind::Mailbox;
  friend auto operator<=>(const RelayTarget&, const RelayTarget&) = default;
};

struct FetchPage {
  std::vector<RelayItem> items;  // ascending seq
  bool more = false;             // an item was left out for the page's limits
};

// The mailbox relay id an owner proof opens on this connection, or nothing.
std::optional<Hash256> verify_mailbox_owner(const Hash256& salt, const OwnerProof& proof,
                                            const Hash256& handshake_hash);

// The targets of a fetch: the first 64 entries, rooms named by an all-zero signature,
// mailboxes by a valid owner proof, sorted without repeats. Invalid entries are dropped.
std::vector<RelayTarget> fetch_targets(const RelayStore& store, std::span<const OwnerProof> entries,
                                       const Hash256& handshake_hash);

// The items after `cursor` of every target, at most 500 and 524,288 envelope bytes (the
// first item always fits), and a record that the owners of those mailboxes came to fetch.
Result<FetchPage, RelayError> fetch_mailboxes(RelayStore& store, std::span<const OwnerProof> entries,
                                              const Hash256& handshake_hash, std::uint64_t cursor, std::uint64_t now);

// Turns up to 500 live items of the proof's mailbox into tombstones; the number removed.
Result<std::uint64_t, RelayError> remove_relay_items(RelayStore& store, const OwnerProof& proof,
                                                     const Hash256& handshake_hash, std::span<const Hash256> hashes);

// The salt, the connection's handshake hash, the base stamp bits required now (the ring
// as last rolled), the largest envelope and the retention.
RelayStatusRecord relay_status(RelayStore& store, const Hash256& handshake_hash);

}  // namespace qmar
