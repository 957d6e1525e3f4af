/*
 * Computes the hashes that name chat destinations and measure proof-of-work stamps, and checks
 * owner proofs. Room ids, mailbox addresses and relay ids each start from their own tag, so equal
 * fields under different tags give unrelated ids. A stamp is counted over the destination, the
 * envelope's hash and a nonce, and the required_ functions give the number of bits to compare it
 * with. An owner proof leads from a key to its mailbox address and on to its relay id. Nothing
 * here keeps state between calls.
 */
#include "wire/envelope.h"

#include <algorithm>
#include <bit>
#include <cassert>

#include "common/codec.h"
#include "common/tags.h"
#include "wire/ed25519_strict.h"

namespace qmar {

namespace {

// Chat and swap rooms share this layout, so only the tag tells apart two rooms with the same
// network and index. Each sum is cut to one byte: 255 would wrap to 0.
Hash256 room_id(std::string_view tag, std::uint8_t network, std::uint8_t index) {
  const std::uint8_t tail[2] = {static_cast<std::uint8_t>(network + 1),
                                static_cast<std::uint8_t>(index + 1)};
  return Sha256().update(as_bytes(tag)).update(ByteSpan(tail)).finalize();
}

}  // namespace

std::uint32_t leading_zero_bits(const Hash256& digest) {
  std::uint32_t bits = 0;
  for (std::uint8_t b : digest.bytes) {
    // The first nonzero byte ends the count. A digest starting 00 00 1f gives 8 + 8 + 3 = 19.
    if (b != 0) return bits + static_cast<std::uint32_t>(std::countl_zero(b));
    bits += 8;
  }
  return bits;
}

std::uint32_t count_stamp_bits(const Hash256& destination, const Hash256& envelope_hash,
                               std::uint64_t nonce) {
  std::uint8_t nonce_le[8];
  // Writes the lowest byte first whatever the host's byte order, so 0x0102 becomes 02 01 and six
  // zero bytes. Another order would give other stamps.
  for (int i = 0; i < 8; ++i) nonce_le[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  Hash256 digest = Sha256()
                       .update(as_bytes(tags::CHAT_STAMP_V1().name()))
                       .update(destination)
                       .update(envelope_hash)
                       .update(ByteSpan(nonce_le))
                       .finalize();
  return leading_zero_bits(digest);
}

// Hashes the envelope on every call; a search over many nonces can hash it once and call
// count_stamp_bits.
std::uint32_t count_message_stamp_bits(const Hash256& destination, ByteSpan envelope,
                                       std::uint64_t nonce) {
  return count_stamp_bits(destination, hash_envelope(envelope), nonce);
}

std::uint32_t required_room_stamp_bits(std::uint32_t base_bits) {
  // The test comes before the addition because a wrapped sum would ask for almost nothing:
  // 4294967293 + 4 would become 1. A base of 18 gives 22, and 22 gives 24 through the cap.
  std::uint32_t raised = base_bits > UINT32_MAX - 4 ? UINT32_MAX : base_bits + 4;
  return std::min(raised, MAX_STAMP_BITS);
}

std::uint32_t required_mailbox_stamp_bits(std::uint32_t base_bits, ByteSpan envelope) {
  // The size test must come first, as a shorter envelope has no second byte to read.
  bool marked = envelope.size() >= 2 && envelope[0] == 0x01 && envelope[1] == 0x00;
  std::uint32_t raised = base_bits;
  if (marked) raised = base_bits > UINT32_MAX - 2 ? UINT32_MAX : base_bits + 2;
  return std::min(raised, MAX_STAMP_BITS);
}

Hash256 hash_tag_and_values(std::string_view tag, std::initializer_list<Hash256> values) {
  Sha256 h;
  h.update(as_bytes(tag));
  for (const Hash256& v : values) h.update(v);
  return h.finalize();
}

Hash256 derive_mailbox_address(const Ed25519Public& owner_key) {
  return Sha256()
      .update(as_bytes(tags::CHAT_MAILBOX_ADDRESS_V1().name()))
      .update(ByteSpan(owner_key))
      .finalize();
}

// The salt goes in first, and the order counts. The same mailbox has a different id under another
// salt.
Hash256 derive_relay_id(const Hash256& relay_salt, const Hash256& mailbox_address) {
  return hash_tag_and_values(tags::CHAT_RELAY_V1().name(), {relay_salt, mailbox_address});
}

Hash256 derive_chat_room_id(std::uint8_t network, std::uint8_t channel_index) {
  return room_id(tags::CHAT_ROOM_V1().name(), network, channel_index);
}

Hash256 derive_swap_room_id(std::uint8_t network, std::uint8_t room_index) {
  return room_id(tags::SWAP_ROOM_V1().name(), network, room_index);
}

std::uint8_t find_chat_room(std::uint8_t network, const Hash256& id) {
  // An id can't be turned back into an index, so each room's id is computed and compared.
  for (std::uint8_t i = 0; i < CHAT_ROOM_COUNT; ++i)
    if (derive_chat_room_id(network, i) == id) return i;
  return NO_ROOM;
}

std::uint8_t find_swap_room(std::uint8_t network, const Hash256& id) {
  for (std::uint8_t i = 0; i < SWAP_ROOM_COUNT; ++i)
    if (derive_swap_room_id(network, i) == id) return i;
  return NO_ROOM;
}

ByteArray<RELAY_OPEN_MESSAGE_BYTES> build_relay_open_message(const Hash256& relay_salt,
                                                             const Hash256& session_value,
                                                             const Ed25519Public& owner_key) {
  const std::string& tag = tags::CHAT_RELAY_OPEN_V1().name();
  static_assert(RELAY_OPEN_MESSAGE_BYTES == 23 + 32 + 32 + 32);
  // The copies below follow one another with no bounds check. 23 + 3 * 32 fills the 119 bytes
  // exactly; a longer tag would run past the end.
  assert(tag.size() == 23);
  ByteArray<RELAY_OPEN_MESSAGE_BYTES> out{};
  auto it = std::copy(tag.begin(), tag.end(), out.begin());
  it = std::copy(relay_salt.bytes.begin(), relay_salt.bytes.end(), it);
  it = std::copy(session_value.bytes.begin(), session_value.bytes.end(), it);
  std::copy(owner_key.begin(), owner_key.end(), it);
  return out;
}

Hash256 hash_envelope(ByteSpan envelope) { return sha256(envelope); }

std::optional<Hash256> owner_proof_relay_id(const OwnerProof& proof, const Hash256& relay_salt,
                                            const Hash256& session_value) {
  // The message is rebuilt from the caller's salt and session value, so a signature made over
  // other values doesn't verify.
  auto message = build_relay_open_message(relay_salt, session_value, proof.key);
  if (!ed25519_verify_strict(proof.key, message, proof.signature)) return std::nullopt;
  return derive_relay_id(relay_salt, derive_mailbox_address(proof.key));
}

}  // namespace qmar
