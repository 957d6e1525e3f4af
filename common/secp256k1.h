// ECDSA over secp256k1: key checks, key derivation and conversion, RFC 6979 signing and
// verification in the 64-byte compact form. Only crypto_secp256k1.cpp includes the library.
//
// Verification accepts only signatures whose s lies in the lower half of the group order,
// which makes every signature the chain accepts unique (no s / n - s twin). Signing always
// produces that form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/hash.h"

namespace qmar {

using SecpPublicKey = ByteArray<33>;          // compressed point
using SecpPublicKeyUncompressed = ByteArray<65>;
using SecpSignature = ByteArray<64>;          // r then s, 32 bytes each, big-endian

// A 32-byte big-endian secret scalar; wiped when it goes out of scope.
class SecpSecretKey {
 public:
  SecpSecretKey() = default;
  explicit SecpSecretKey(const ByteArray<32>& bytes) : m_bytes(bytes) {}
  SecpSecretKey(const SecpSecretKey&) = default;
  SecpSecretKey& operator=(const SecpSecretKey&) = default;
  ~SecpSecretKey() { secure_wipe(m_bytes.data(), m_bytes.size()); }
  const ByteArray<32>& bytes() const { return m_bytes; }

 private:
  ByteArray<32> m_bytes{};
};

// True when the scalar is in [1, n - 1].
bool secp256k1_secret_key_valid(const SecpSecretKey& key);

// The compressed (33-byte) and uncompressed (65-byte) public key of a valid secret key;
// nothing for an invalid one.
std::optional<SecpPublicKey> secp256k1_public_key(const SecpSecretKey& key);
std::optional<SecpPublicKeyUncompressed> secp256k1_public_key_uncompressed(const SecpSecretKey& key);

// True when the 33 bytes parse as a compressed point on the curve.
bool secp256k1_public_key_valid(const SecpPublicKey& key);

// A compressed key as the library holds it once parsed. Parsing costs about a tenth of a
// verification, so a caller that checks a key's validity and later verifies against it keeps
// the parse.
struct ParsedSecpKey {
  std::array<std::uint8_t, 64> point{};
};
std::optional<ParsedSecpKey> secp256k1_parse_public_key(const SecpPublicKey& key);

// Conversions between the two forms; nothing when the input does not parse.
std::optional<SecpPublicKey> secp256k1_compress(const SecpPublicKeyUncompressed& key);
std::optional<SecpPublicKeyUncompressed> secp256k1_decompress(const SecpPublicKey& key);

// RFC 6979 deterministic ECDSA over a 32-byte digest, lower-half s; nothing for an invalid
// secret key.
std::optional<SecpSignature> ecdsa_sign(const SecpSecretKey& key, const Hash256& digest);

// True when the key parses, the 64 bytes parse as a compact signature with s in the lower
// half, and the signature verifies over the digest.
bool ecdsa_verify(const SecpPublicKey& key, const Hash256& digest, const SecpSignature& signature);
// The same against a key parsed before.
bool ecdsa_verify(const ParsedSecpKey& key, const Hash256& digest, const SecpSignature& signature);

}  // namespace qmar
