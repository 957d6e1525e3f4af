// BLS12-381 signatures in the minimal-public-key-size proof-of-possession scheme: 48-byte
// compressed G1 public keys, 96-byte compressed G2 signatures. Messages are signed under
// "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_", proofs of possession (a signature over the
// signer's own 48-byte key) under "BLS_POP_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_". Only
// crypto_blst.cpp includes the library.
//
// Every key and signature taken from outside is decompressed with the identity and
// subgroup checks; a point that fails them makes a verification false, never an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.h"

namespace qmar {

using BlsPublicKey = ByteArray<48>;
using BlsSignature = ByteArray<96>;

// A 32-byte big-endian secret scalar, wiped when it goes out of scope.
class BlsSecretKey {
 public:
  BlsSecretKey() = default;
  explicit BlsSecretKey(const ByteArray<32>& bytes) : m_bytes(bytes) {}
  BlsSecretKey(const BlsSecretKey&) = default;
  BlsSecretKey& operator=(const BlsSecretKey&) = default;
  ~BlsSecretKey() { secure_wipe(m_bytes.data(), m_bytes.size()); }
  const ByteArray<32>& bytes() const { return m_bytes; }

 private:
  ByteArray<32> m_bytes{};
};

// The key-generation function of the scheme over at least 32 bytes of key material;
// nothing for shorter material.
std::optional<BlsSecretKey> bls_keygen(ByteSpan ikm);

// The EIP-2333 master key of a seed of at least 32 bytes; nothing for a shorter seed.
std::optional<BlsSecretKey> bls_derive_master_eip2333(ByteSpan seed);
// The EIP-2333 child key at `index` (the Lamport step and HKDF_mod_r over the parent).
BlsSecretKey bls_derive_child_eip2333(const BlsSecretKey& parent, std::uint32_t index);

// True when the scalar is in [1, r - 1].
bool bls_secret_key_valid(const BlsSecretKey& key);

// The compressed public key; nothing for an invalid secret key.
std::optional<BlsPublicKey> bls_public_key(const BlsSecretKey& key);

// True when the bytes decompress to a G1 point that is not the identity and lies in the
// prime-order subgroup.
bool bls_public_key_valid(const BlsPublicKey& key);
// The same for a G2 signature.
bool bls_signature_valid(const BlsSignature& sig);

// Signs a message under the signature ciphersuite; nothing for an invalid secret key.
std::optional<BlsSignature> bls_sign(const BlsSecretKey& key, ByteSpan message);

// Verifies one signature under one key.
bool bls_verify(const BlsPublicKey& key, ByteSpan message, const BlsSignature& sig);

// One message under many keys: false for an empty key list or any bad key; the keys are
// summed and one pairing check decides. Callers must hold a proof of possession for every
// key, which is what makes summing safe against rogue keys.
bool bls_fast_aggregate_verify(std::span<const BlsPublicKey> keys, ByteSpan message,
                               const BlsSignature& sig);

// One message per key under one aggregate signature; false for an empty or mismatched
// list or any bad key. With proofs of possession the messages need not be distinct.
bool bls_aggregate_verify(std::span<const BlsPublicKey> keys, std::span<const ByteSpan> messages,
                          const BlsSignature& sig);

// The sum of signatures; nothing for an empty list or a signature that fails to
// decompress or lies outside the subgroup.
std::optional<BlsSignature> bls_aggregate_signatures(std::span<const BlsSignature> sigs);

// A signature decompressed and subgroup-checked once, for pools that sum the same
// signatures again and again: adding two points costs a small part of decompressing one.
// The bytes are blst's affine G2 point; only crypto_blst.cpp reads them.
struct BlsSignaturePoint {
  alignas(8) std::array<std::uint8_t, 192> affine{};
};

// The point of a signature as bls_aggregate_signatures takes it (the identity allowed);
// nothing when it fails to decompress or lies outside the subgroup.
std::optional<BlsSignaturePoint> bls_signature_point(const BlsSignature& sig);

// The compressed sum of the points, in the given order: what bls_aggregate_signatures gives
// for their signatures. Nothing for an empty list.
std::optional<BlsSignature> bls_sum_signature_points(std::span<const BlsSignaturePoint* const> points);

// A proof of possession: the signature of the key's own compressed bytes under the
// proof-of-possession ciphersuite.
std::optional<BlsSignature> bls_pop_prove(const BlsSecretKey& key);
bool bls_pop_verify(const BlsPublicKey& key, const BlsSignature& proof);

}  // namespace qmar
