#include "common/keccak.h"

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

void keccak_f1600(std::uint64_t st[25]) {
  using std::rotl;
  // Lanes named a<x><y> with index x + 5y; each round is theta, rho + pi, chi, iota, written
  // out in full so that the lanes stay in registers.
  std::uint64_t a00 = st[0], a10 = st[1], a20 = st[2], a30 = st[3], a40 = st[4];
  std::uint64_t a01 = st[5], a11 = st[6], a21 = st[7], a31 = st[8], a41 = st[9];
  std::uint64_t a02 = st[10], a12 = st[11], a22 = st[12], a32 = st[13], a42 = st[14];
  std::uint64_t a03 = st[15], a13 = st[16], a23 = st[17], a33 = st[18], a43 = st[19];
  std::uint64_t a04 = st[20], a14 = st[21], a24 = st[22], a34 = st[23], a44 = st[24];

  for (int round = 0; round < 24; ++round) {
    // theta
    const std::uint64_t c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
    const std::uint64_t c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
    const std::uint64_t c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
    const std::uint64_t c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
    const std::uint64_t c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
    const std::uint64_t d0 = c4 ^ rotl(c1, 1);
    const std::uint64_t d1 = c0 ^ rotl(c2, 1);
    const std::uint64_t d2 = c1 ^ rotl(c3, 1);
    const std::uint64_t d3 = c2 ^ rotl(c4, 1);
    const std::uint64_t d4 = c3 ^ rotl(c0, 1);

    // rho and pi: B[y][2x + 3y] = rotl(A[x][y] ^ D[x], r[x][y])
    const std::uint64_t b00 = a00 ^ d0;
    const std::uint64_t b13 = rotl(a01 ^ d0, 36);
    const std::uint64_t b21 = rotl(a02 ^ d0, 3);
    const std::uint64_t b34 = rotl(a03 ^ d0, 41);
    const std::uint64_t b42 = rotl(a04 ^ d0, 18);
    const std::uint64_t b02 = rotl(a10 ^ d1, 1);
    const std::uint64_t b10 = rotl(a11 ^ d1, 44);
    const std::uint64_t b23 = rotl(a12 ^ d1, 10);
    const std::uint64_t b31 = rotl(a13 ^ d1, 45);
    const std::uint64_t b44 = rotl(a14 ^ d1, 2);
    const std::uint64_t b04 = rotl(a20 ^ d2, 62);
    const std::uint64_t b12 = rotl(a21 ^ d2, 6);
    const std::uint64_t b20 = rotl(a22 ^ d2, 43);
    const std::uint64_t b33 = rotl(a23 ^ d2, 15);
    const std::uint64_t b41 = rotl(a24 ^ d2, 61);
    const std::uint64_t b01 = rotl(a30 ^ d3, 28);
    const std::uint64_t b14 = rotl(a31 ^ d3, 55);
    const std::uint64_t b22 = rotl(a32 ^ d3, 25);
    const std::uint64_t b30 = rotl(a33 ^ d3, 21);
    const std::uint64_t b43 = rotl(a34 ^ d3, 56);
    const std::uint64_t b03 = rotl(a40 ^ d4, 27);
    const std::uint64_t b11 = rotl(a41 ^ d4, 20);
    const std::uint64_t b24 = rotl(a42 ^ d4, 39);
    const std::uint64_t b32 = rotl(a43 ^ d4, 8);
    const std::uint64_t b40 = rotl(a44 ^ d4, 14);

    // chi: A[x][y] = B[x][y] ^ (~B[x+1][y] & B[x+2][y]); then iota on A[0][0].
    a00 = b00 ^ (~b10 & b20) ^ KECCAK_ROUND_CONSTANTS[round];
    a10 = b10 ^ (~b20 & b30);
    a20 = b20 ^ (~b30 & b40);
    a30 = b30 ^ (~b40 & b00);
    a40 = b40 ^ (~b00 & b10);
    a01 = b01 ^ (~b11 & b21);
    a11 = b11 ^ (~b21 & b31);
    a21 = b21 ^ (~b31 & b41);
    a31 = b31 ^ (~b41 & b01);
    a41 = b41 ^ (~b01 & b11);
    a02 = b02 ^ (~b12 & b22);
    a12 = b12 ^ (~b22 & b32);
    a22 = b22 ^ (~b32 & b42);
    a32 = b32 ^ (~b42 & b02);
    a42 = b42 ^ (~b02 & b12);
    a03 = b03 ^ (~b13 & b23);
    a13 = b13 ^ (~b23 & b33);
    a23 = b23 ^ (~b33 & b43);
    a33 = b33 ^ (~b43 & b03);
    a43 = b43 ^ (~b03 & b13);
    a04 = b04 ^ (~b14 & b24);
    a14 = b14 ^ (~b24 & b34);
    a24 = b24 ^ (~b34 & b44);
    a34 = b34 ^ (~b44 & b04);
    a44 = b44 ^ (~b04 & b14);
  }

  st[0] = a00, st[1] = a10, st[2] = a20, st[3] = a30, st[4] = a40;
  st[5] = a01, st[6] = a11, st[7] = a21, st[8] = a31, st[9] = a41;
  st[10] = a02, st[11] = a12, st[12] = a22, st[13] = a32, st[14] = a42;
  st[15] = a03, st[16] = a13, st[17] = a23, st[18] = a33, st[19] = a43;
  st[20] = a04, st[21] = a14, st[22] = a24, st[23] = a34, st[24] = a44;
}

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
