// The Scrypt proof-of-work hash.
#pragma once

#include "common/bytes.h"
#include "common/hash.h"

namespace qmar {

// scrypt (RFC 7914) with the input as both password and salt, N = 1024, r = 1, p = 1 and
// 32 bytes of output: the 217-byte header encoding of native Scrypt blocks, the 80-byte
// parent header of Scrypt merged-mining proofs. The parameters are fixed and valid, so
// it cannot fail.
Hash256 scrypt_hash(ByteSpan input);

}  // namespace qmar
