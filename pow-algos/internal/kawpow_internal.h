// Building blocks of the KawPow verifier, shared with its tests and benchmark.
#pragma once

#include <array>
#include <cstdint>

#include "common/hash.h"
#include "pow-algos/kawpow.h"

namespace qmar::kawpow_internal {

inline constexpr int LANES = 16;
inline constexpr int REGS = 32;
inline constexpr int DAG_LOADS = 4;
inline constexpr int ROUNDS = 64;
inline constexpr int CACHE_OPS = 11;
inline constexpr int MATH_OPS = 18;
inline constexpr int L1_WORDS = 4096;
inline constexpr int LIGHT_CACHE_ROUNDS = 3;
// Parents per dataset item: KawPow doubles Ethash's 256, so a 256-parent item is not a KawPow
// item and a verifier using it would split from the network.
inline constexpr int DATASET_PARENTS = 512;

inline constexpr std::uint32_t FNV_PRIME = 0x01000193;
inline constexpr std::uint32_t FNV_OFFSET_BASIS = 0x811c9dc5;

// FNV-1 as Ethash uses it, and FNV-1a as ProgPoW uses it.
inline std::uint32_t fnv1(std::uint32_t a, std::uint32_t b) { return (a * FNV_PRIME) ^ b; }
inline std::uint32_t fnv1a(std::uint32_t a, std::uint32_t b) { return (a ^ b) * FNV_PRIME; }

// Marsaglia's KISS99 generator.
struct Kiss99 {
  std::uint32_t z, w, jsr, jcong;
  std::uint32_t next() {
    z = 36969 * (z & 0xffff) + (z >> 16);
    w = 18000 * (w & 0xffff) + (w >> 16);
    jcong = 69069 * jcong + 1234567;
    jsr ^= jsr << 17;
    jsr ^= jsr >> 13;
    jsr ^= jsr << 5;
    return (((z << 16) + w) ^ jcong) + jsr;
  }
  friend bool operator==(const Kiss99&, const Kiss99&) = default;
};


// Epoch seed: 32 zero bytes hashed with Keccak-256 `epoch` times.
Hash256 epoch_seed(std::int32_t epoch);

// Largest prime not above n (n ≥ 2).
std::uint32_t largest_prime_at_most(std::uint32_t n);

// One round's program of a period, the same for all 64 rounds: eleven cache reads and
// eighteen math steps interleaved (cache read i before math step i), then the four merges of
// the dataset words.
struct CacheOp {
  std::uint8_t src, dst;
  std::uint32_t sel;
  friend bool operator==(const CacheOp&, const CacheOp&) = default;
};
struct MathOp {
  std::uint8_t src1, src2, dst;
  std::uint32_t sel1, sel2;
  friend bool operator==(const MathOp&, const MathOp&) = default;
};
struct PeriodProgram {
  std::array<CacheOp, CACHE_OPS> cache;
  std::array<MathOp, MATH_OPS> math;
  std::array<std::uint8_t, DAG_LOADS> dag_dst;
  std::array<std::uint32_t, DAG_LOADS> dag_sel;
  friend bool operator==(const PeriodProgram&, const PeriodProgram&) = default;
};

// The program of the period floor(height / 3).
PeriodProgram period_program(std::uint64_t period);

// The 2048-bit dataset item `index` (the four 512-bit items 4 index .. 4 index + 3) as 64 words.
void dataset_item_2048(const KawPowLightContext& context, std::uint32_t index, std::uint32_t out[64]);

// The 512-bit dataset item `index` computed on its own (the plain Ethash definition), for tests.
void dataset_item_512(const KawPowLightContext& context, std::uint32_t index, std::uint32_t out[16]);

}  // namespace qmar::kawpow_internal
