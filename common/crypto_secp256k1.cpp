// The one file that includes libsecp256k1.
#include <secp256k1.h>

#include <cstring>

#include "common/crypto.h"
#include "common/secp256k1.h"

namespace qmar {
namespace {

// One signing context for the process, randomised once for side-channel blinding. After
// creation it is only read, which the library allows from many threads at once.
const secp256k1_context* signing_context() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    ByteArray<32> seed = random_array<32>();
    if (secp256k1_context_randomize(c, seed.data()) != 1) {
      // Only the blinding is lost; signing stays correct.
    }
    secure_wipe(seed.data(), seed.size());
    return c;
  }();
  return ctx;
}

// Verification and parsing need no precomputed signing tables.
const secp256k1_context* verify_context() { return secp256k1_context_static; }

bool parse_compressed(const SecpPublicKey& key, secp256k1_pubkey& out) {
  // At 33 bytes the parser takes only the 02 and 03 prefixes.
  return secp256k1_ec_pubkey_parse(verify_context(), &out, key.data(), key.size()) == 1;
}

template <std::size_t N>
ByteArray<N> serialize(const secp256k1_pubkey& pk, unsigned flags) {
  ByteArray<N> out;
  std::size_t len = N;
  secp256k1_ec_pubkey_serialize(verify_context(), out.data(), &len, &pk, flags);
  return out;
}

bool derive(const SecpSecretKey& key, secp256k1_pubkey& out) {
  return secp256k1_ec_pubkey_create(signing_context(), &out, key.bytes().data()) == 1;
}

}  // namespace

bool secp256k1_secret_key_valid(const SecpSecretKey& key) {
  return secp256k1_ec_seckey_verify(verify_context(), key.bytes().data()) == 1;
}

std::optional<SecpPublicKey> secp256k1_public_key(const SecpSecretKey& key) {
  secp256k1_pubkey pk;
  if (!derive(key, pk)) return std::nullopt;
  return serialize<33>(pk, SECP256K1_EC_COMPRESSED);
}

std::optional<SecpPublicKeyUncompressed> secp256k1_public_key_uncompressed(const SecpSecretKey& key) {
  secp256k1_pubkey pk;
  if (!derive(key, pk)) return std::nullopt;
  return serialize<65>(pk, SECP256K1_EC_UNCOMPRESSED);
}

bool secp256k1_public_key_valid(const SecpPublicKey& key) {
  secp256k1_pubkey pk;
  return parse_compressed(key, pk);
}

std::optional<ParsedSecpKey> secp256k1_parse_public_key(const SecpPublicKey& key) {
  secp256k1_pubkey pk;
  if (!parse_compressed(key, pk)) return std::nullopt;
  static_assert(sizeof(pk.data) == sizeof(ParsedSecpKey::point));
  ParsedSecpKey out;
  std::memcpy(out.point.data(), pk.data, sizeof(pk.data));
  return out;
}

std::optional<SecpPublicKey> secp256k1_compress(const SecpPublicKeyUncompressed& key) {
  if (key[0] != 0x04) return std::nullopt;  // hybrid forms (06, 07) are not public keys here
  secp256k1_pubkey pk;
  if (secp256k1_ec_pubkey_parse(verify_context(), &pk, key.data(), key.size()) != 1) return std::nullopt;
  return serialize<33>(pk, SECP256K1_EC_COMPRESSED);
}

std::optional<SecpPublicKeyUncompressed> secp256k1_decompress(const SecpPublicKey& key) {
  secp256k1_pubkey pk;
  if (!parse_compressed(key, pk)) return std::nullopt;
  return serialize<65>(pk, SECP256K1_EC_UNCOMPRESSED);
}

std::optional<SecpSignature> ecdsa_sign(const SecpSecretKey& key, const Hash256& digest) {
  secp256k1_ecdsa_signature sig;
  // A null nonce function selects RFC 6979; the library always returns lower-half s.
  if (secp256k1_ecdsa_sign(signing_context(), &sig, digest.data(), key.bytes().data(), nullptr,
                           nullptr) != 1) {
    return std::nullopt;
  }
  SecpSignature out;
  secp256k1_ecdsa_signature_serialize_compact(verify_context(), out.data(), &sig);
  return out;
}

bool ecdsa_verify(const SecpPublicKey& key, const Hash256& digest, const SecpSignature& signature) {
  secp256k1_pubkey pk;
  if (!parse_compressed(key, pk)) return false;
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_signature_parse_compact(verify_context(), &sig, signature.data()) != 1) {
    return false;
  }
  // No normalisation: a high-s signature fails here on purpose.
  return secp256k1_ecdsa_verify(verify_context(), &sig, digest.data(), &pk) == 1;
}

bool ecdsa_verify(const ParsedSecpKey& key, const Hash256& digest, const SecpSignature& signature) {
  secp256k1_pubkey pk;
  std::memcpy(pk.data, key.point.data(), sizeof(pk.data));
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_signature_parse_compact(verify_context(), &sig, signature.data()) != 1) {
    return false;
  }
  return secp256k1_ecdsa_verify(verify_context(), &sig, digest.data(), &pk) == 1;
}

}  // namespace qmar
