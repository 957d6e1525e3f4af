// SHA-256 and the three hash constructions of the system: sha256, sha256d and tagged_hash.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace qmar {

// 32 raw bytes: block ids, transaction ids, roots, locks. Compared and ordered bytewise,
// shown as 64 lower-case hex digits in byte order (never reversed).
struct Hash256 {
  std::array<std::uint8_t, 32> bytes{};

  static constexpr Hash256 zero() { return Hash256{}; }
  bool is_zero() const;
  const std::uint8_t* data() const { return bytes.data(); }
  std::uint8_t* data() { return bytes.data(); }
  static constexpr std::size_t size() { return 32; }
  ByteSpan span() const { return ByteSpan(bytes); }

  friend auto operator<=>(const Hash256&, const Hash256&) = default;
  friend bool operator==(const Hash256&, const Hash256&) = default;
};

// 64 lower-case hex digits.
std::string format_hash_hex(const Hash256& h);
// Exactly 64 hex digits (either case); nothing otherwise. Callers report their own message.
std::optional<Hash256> parse_hash_hex(std::string_view text);
// "Hash256(<64 hex digits>)".
std::string debug_string(const Hash256& h);
std::ostream& operator<<(std::ostream& os, const Hash256& h);

// Incremental SHA-256 (FIPS 180-4). Copying a Sha256 copies its midstate.
class Sha256 {
 public:
  Sha256();
  Sha256& update(ByteSpan data);
  Sha256& update(const Hash256& h) { return update(h.span()); }
  Hash256 finalize();

 private:
  // Opaque storage for the library's context; its size is checked where it is used.
  alignas(8) unsigned char state_[112];
};

Hash256 sha256(ByteSpan data);
Hash256 sha256d(ByteSpan data);
// SHA-256 of exactly 64 bytes, the merkle-node shape.
Hash256 sha256_64(const std::uint8_t* data);

// A tag of tagged_hash, with the midstate after SHA-256(tag) || SHA-256(tag) taken once,
// so each use hashes only the message.
class HashTag {
 public:
  explicit HashTag(std::string_view tag);
  const std::string& name() const { return name_; }
  // A hasher already fed with the tag prefix; update it with the message.
  Sha256 begin() const { return midstate_; }

 private:
  std::string name_;
  Sha256 midstate_;
};

// SHA-256(SHA-256(tag) || SHA-256(tag) || message).
Hash256 tagged_hash(const HashTag& tag, ByteSpan message);
// The same for a tag formed at run time ("QMAR/lock/v" + version, ...).
Hash256 tagged_hash(std::string_view tag, ByteSpan message);

}  // namespace qmar
