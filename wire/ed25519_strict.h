// Strict Ed25519 verification for the signed posts and owner proofs of the chat relay.
#pragma once

#include "common/crypto.h"

namespace qmar {

// True only when all of these hold:
//  - the scalar half s of the signature is below the group order L;
//  - the key A is a canonical encoding (y below p) of a curve point that is not of small
//    order;
//  - the R half is a canonical encoding of a curve point that is not of small order;
//  - R == [s]B - [k]A exactly, with no cofactor, where k = SHA-512(R || A || message) mod L.
// A key or R with a small-order component (but of large order) is accepted when the
// equation holds.
bool ed25519_verify_strict(const Ed25519Public& key, ByteSpan message,
                           const Ed25519Signature& signature);

// The byte-level parts of the rule, exposed for tests: whether 32 bytes encode y at or
// above p, and whether they encode one of the eight points of order dividing 8 (in any
// encoding, canonical or not, either sign bit).
bool ed25519_encoding_is_canonical(const ByteArray<32>& point);
bool ed25519_encoding_has_small_order(const ByteArray<32>& point);
bool ed25519_scalar_is_canonical(const std::uint8_t* s32);

}  // namespace qmar
