/*
 * Converts hashes to and from hex and builds the double and tagged forms on plain SHA-256, with
 * both tagged_hash overloads giving the same result for the same tag and message.
 */
#include "common/hash.h"

namespace qmar {

bool Hash256::is_zero() const {
  for (std::uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

std::string format_hash_hex(const Hash256& h) { return to_hex(h.span()); }

std::optional<Hash256> parse_hash_hex(std::string_view text) {
  auto bytes = array_from_hex<32>(text);
  if (!bytes) return std::nullopt;
  return Hash256{*bytes};
}

std::string debug_string(const Hash256& h) { return "Hash256(" + format_hash_hex(h) + ")"; }

std::ostream& operator<<(std::ostream& os, const Hash256& h) { return os << debug_string(h); }

Hash256 sha256d(ByteSpan data) {
  Hash256 once = sha256(data);
  return sha256(once.span());
}

HashTag::HashTag(std::string_view tag) : name_(tag) {
  Hash256 t = sha256(as_bytes(tag));
  // The two 32-byte digests fill exactly one 64-byte block, so each copy of the midstate resumes
  // on a block boundary.
  midstate_.update(t).update(t);
}

Hash256 tagged_hash(const HashTag& tag, ByteSpan message) {
  return tag.begin().update(message).finalize();
}

Hash256 tagged_hash(std::string_view tag, ByteSpan message) {
  Hash256 t = sha256(as_bytes(tag));
  return Sha256().update(t).update(t).update(message).finalize();
}

}  // namespace qmar
