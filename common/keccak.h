// Keccak-f[1600] and the Keccak-256 / Keccak-512 hashes with the original Keccak padding
// (first padding byte 0x01, last byte of the rate ORed with 0x80), as Ethereum and Monero
// use them. These are not SHA3-256 / SHA3-512, whose padding byte is 0x06.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/hash.h"

namespace qmar {

// The 24-round Keccak-f[1600] permutation over 25 lanes; lane i holds bytes 8i .. 8i + 7
// of the state read little-endian.
void keccak_f1600(std::uint64_t state[25]);

// Keccak-f[800]: the same permutation on 32-bit lanes, 22 rounds (used by KawPow).
void keccak_f800(std::uint32_t state[25]);

// The 24 round constants of Keccak-f[1600] (the low 32 bits of the first 22 are those of
// Keccak-f[800]).
extern const std::uint64_t KECCAK_ROUND_CONSTANTS[24];

// Keccak-256: rate 136 bytes, 32-byte digest.
Hash256 keccak256(ByteSpan data);
// Keccak-512: rate 72 bytes, 64-byte digest.
ByteArray<64> keccak512(ByteSpan data);

// Keccak-512 of exactly 64 bytes given as eight u64 words (little-endian lanes), written to
// out (which may be the same array as in). The shape of the Ethash cache and dataset items.
void keccak512_64(const std::uint64_t in[8], std::uint64_t out[8]);
// Keccak-256 of exactly 32 bytes given as four u64 words, written to out (may alias in).
void keccak256_32(const std::uint64_t in[4], std::uint64_t out[4]);

namespace detail {
// The sponge behind keccak256 / keccak512: `rate` bytes per block (a multiple of 8, at most
// 200), `delimiter` the first padding byte (0x01 for Keccak, 0x06 for SHA-3), `out_len` at
// most `rate`. Exposed so that tests can check it against SHA-3 vectors as well.
void keccak_sponge(ByteSpan data, std::size_t rate, std::uint8_t delimiter, std::uint8_t* out,
                   std::size_t out_len);
}  // namespace detail

}  // namespace qmar
