#include "common/keccak.h"
#include "common/internal/keccak_permutation.h"

#include <bit>
#include <cstring>

namespace qmar {

static_assert(std::endian::native == std::endian::little,
              "the Keccak lanes are loaded with memcpy and assume a little-endian machine");

const std::uint64_t KECCAK_ROUND_CONSTANTS[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

namespace {

#if defined(__x86_64__)
// The same permutation where the processor has BMI1: chi's ~b & c, 25 of each round's some
// 150 operations, is then one instruction (andn) rather than two. Keccak's rounds keep every
// arithmetic unit busy, so fewer instructions are less time: Keccak-256 of 32 bytes read a
// tenth faster against BLAKE2s (1.65 times its time rather than 1.83).
__attribute__((target("bmi"))) void keccak_f1600_bmi(std::uint64_t st[25]) {
  keccak_internal::keccak_permute<std::uint64_t, 24>(st);
}

bool has_bmi() {
  static const bool bmi = __builtin_cpu_supports("bmi");
  return bmi;
}
#endif

}  // namespace

void keccak_f1600(std::uint64_t st[25]) {
#if defined(__x86_64__)
  if (has_bmi()) {
    keccak_f1600_bmi(st);
    return;
  }
#endif
  keccak_internal::keccak_permute<std::uint64_t, 24>(st);
}

void keccak_f800(std::uint32_t st[25]) { keccak_internal::keccak_permute<std::uint32_t, 22>(st); }

namespace detail {

void keccak_sponge(ByteSpan data, std::size_t rate, std::uint8_t delimiter, std::uint8_t* out,
                   std::size_t out_len) {
  std::uint64_t st[25] = {};
  const std::size_t rate_words = rate / 8;
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left >= rate) {
    for (std::size_t i = 0; i < rate_words; ++i) {
      std::uint64_t w;
      std::memcpy(&w, p + 8 * i, 8);
      st[i] ^= w;
    }
    keccak_f1600(st);
    p += rate;
    left -= rate;
  }
  std::uint8_t block[200] = {};
  if (left != 0) std::memcpy(block, p, left);
  block[left] ^= delimiter;
  block[rate - 1] ^= 0x80;
  for (std::size_t i = 0; i < rate_words; ++i) {
    std::uint64_t w;
    std::memcpy(&w, block + 8 * i, 8);
    st[i] ^= w;
  }
  keccak_f1600(st);
  std::memcpy(out, st, out_len);
}

}  // namespace detail

Hash256 keccak256(ByteSpan data) {
  Hash256 h;
  detail::keccak_sponge(data, 136, 0x01, h.bytes.data(), 32);
  return h;
}

ByteArray<64> keccak512(ByteSpan data) {
  ByteArray<64> h;
  detail::keccak_sponge(data, 72, 0x01, h.data(), 64);
  return h;
}

void keccak512_64(const std::uint64_t in[8], std::uint64_t out[8]) {
  std::uint64_t st[25] = {};
  for (int i = 0; i < 8; ++i) st[i] = in[i];
  st[8] = 0x01;                    // padding starts right after the 64 input bytes
  st[8] |= 0x8000000000000000ULL;  // and ends on the last byte of the 72-byte rate
  keccak_f1600(st);
  for (int i = 0; i < 8; ++i) out[i] = st[i];
}

void keccak256_32(const std::uint64_t in[4], std::uint64_t out[4]) {
  std::uint64_t st[25] = {};
  for (int i = 0; i < 4; ++i) st[i] = in[i];
  st[4] = 0x01;
  st[16] = 0x8000000000000000ULL;  // last byte of the 136-byte rate
  keccak_f1600(st);
  for (int i = 0; i < 4; ++i) out[i] = st[i];
}

}  // namespace qmar
