// Deterministic secp256k1 keys and signatures for the consensus tests.
#pragma once

#include <algorithm>
#include <vector>

#include "common/secp256k1.h"
#include "consensus/transaction.h"

namespace qmar::test {

inline SecpSecretKey secret(std::uint8_t n) {
  ByteArray<32> b{};
  b[31] = n;
  return SecpSecretKey(b);
}

inline PublicKey33 pubkey(std::uint8_t n) { return *secp256k1_public_key(secret(n)); }

// Public keys of the given scalars, sorted ascending as the form rules want them, and
// the scalars in that same order.
struct KeySet {
  std::vector<PublicKey33> keys;
  std::vector<std::uint8_t> scalars;
};

inline KeySet sorted_keys(std::vector<std::uint8_t> scalars) {
  std::sort(scalars.begin(), scalars.end(),
            [](std::uint8_t a, std::uint8_t b) { return pubkey(a) < pubkey(b); });
  KeySet s;
  for (std::uint8_t n : scalars) s.keys.push_back(pubkey(n));
  s.scalars = scalars;
  return s;
}

// Signatures by the keys at `indexes` of `set` over `digest`.
inline std::vector<KeySignature> sign_with(const KeySet& set, std::vector<std::uint8_t> indexes,
                                           const Hash256& digest) {
  std::vector<KeySignature> out;
  for (std::uint8_t i : indexes) out.push_back({i, *ecdsa_sign(secret(set.scalars[i]), digest)});
  return out;
}

}  // namespace qmar::test
