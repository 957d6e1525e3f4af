// The constructions the chat relay and its clients compute alike: proof-of-work stamps
// and the strength they need, destination ids (mailbox relay ids, chat-room ids,
// swap-room ids), the owner-proof message and the envelope hash. All of them are plain
// SHA-256 over an ASCII tag followed by fixed-size fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "common/crypto.h"
#include "common/hash.h"

namespace qmar {

inline constexpr std::size_t CHAT_ROOM_COUNT = 4;
inline constexpr std::size_t SWAP_ROOM_COUNT = 3;
// The index find_chat_room and find_swap_room return for an id that names no room.
inline constexpr std::uint8_t NO_ROOM = 255;
// No stamp requirement exceeds this many bits.
inline constexpr std::uint32_t MAX_STAMP_BITS = 24;

inline constexpr std::size_t MIN_ENVELOPE_BYTES = 32;
inline constexpr std::size_t MAX_CHAT_ROOM_ENVELOPE_BYTES = 2'112;
inline constexpr std::size_t MAX_SWAP_ROOM_ENVELOPE_BYTES = 512;
// Also the largest envelope any relay message carries.
inline constexpr std::size_t MAX_MAILBOX_ENVELOPE_BYTES = 21'504;

inline constexpr std::size_t RELAY_OPEN_MESSAGE_BYTES = 119;

// Leading zero bits of SHA-256("QMAR/chat-stamp/v1" || destination || envelope hash ||
// u64 nonce), most significant bit of the first byte first; 256 for an all-zero digest.
std::uint32_t count_stamp_bits(const Hash256& destination, const Hash256& envelope_hash,
                               std::uint64_t nonce);
std::uint32_t count_message_stamp_bits(const Hash256& destination, ByteSpan envelope,
                                       std::uint64_t nonce);
// The number of leading zero bits of a digest.
std::uint32_t leading_zero_bits(const Hash256& digest);

// Rooms: min(base + 4, 24), the addition saturating.
std::uint32_t required_room_stamp_bits(std::uint32_t base_bits);
// Mailboxes: min(base + 2, 24) for an envelope beginning 0x01 0x00, else min(base, 24).
std::uint32_t required_mailbox_stamp_bits(std::uint32_t base_bits, ByteSpan envelope);

// SHA-256 of the tag's bytes followed by each value; no lengths.
Hash256 hash_tag_and_values(std::string_view tag, std::initializer_list<Hash256> values);

Hash256 derive_mailbox_address(const Ed25519Public& owner_key);
Hash256 derive_relay_id(const Hash256& relay_salt, const Hash256& mailbox_address);
// `network` is the network byte (0 to 2); the id hashes network + 1 and index + 1.
Hash256 derive_chat_room_id(std::uint8_t network, std::uint8_t channel_index);
Hash256 derive_swap_room_id(std::uint8_t network, std::uint8_t room_index);
// The channel (0 to 3) or swap room (0 to 2) of `network` whose id is `id`; NO_ROOM when
// none is.
std::uint8_t find_chat_room(std::uint8_t network, const Hash256& id);
std::uint8_t find_swap_room(std::uint8_t network, const Hash256& id);

// "QMAR/chat-relay-open/v1" || relay salt || session value || owner key: the message an
// owner proof signs.
ByteArray<RELAY_OPEN_MESSAGE_BYTES> build_relay_open_message(const Hash256& relay_salt,
                                                             const Hash256& session_value,
                                                             const Ed25519Public& owner_key);

Hash256 hash_envelope(ByteSpan envelope);

// A mailbox owner's proof: its Ed25519 key and the signature over the owner-proof message.
struct OwnerProof {
  Ed25519Public key{};
  Ed25519Signature signature{};

  friend bool operator==(const OwnerProof&, const OwnerProof&) = default;
};

// The mailbox relay id an owner proof names, when its signature over the owner-proof
// message of this relay salt and session value verifies strictly; nothing otherwise.
std::optional<Hash256> owner_proof_relay_id(const OwnerProof& proof, const Hash256& relay_salt,
                                            const Hash256& session_value);

}  // namespace qmar
