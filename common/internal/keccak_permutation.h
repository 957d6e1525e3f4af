// The Keccak-f permutation on lanes of 64 bits (Keccak-f[1600]) or 32 bits (Keccak-f[800]):
// the same round structure, with rotation offsets taken modulo the lane width and the round
// constants cut to its low bits. Lanes are named a<x><y> with index x + 5y; each round is
// theta, rho + pi, chi, iota, written out in full so that the lanes stay in registers.
#pragma once

#include <bit>
#include <cstdint>

#include "common/keccak.h"

namespace qmar::keccak_internal {

// Always inlined, so that each caller compiles it for the instructions its own target allows
// (keccak.cpp builds one form for processors with BMI1).
template <class Lane, int Rounds>
[[gnu::always_inline]] inline void keccak_permute(Lane st[25]) {
  using std::rotl;
  constexpr int W = static_cast<int>(sizeof(Lane) * 8);

  Lane a00 = st[0], a10 = st[1], a20 = st[2], a30 = st[3], a40 = st[4];
  Lane a01 = st[5], a11 = st[6], a21 = st[7], a31 = st[8], a41 = st[9];
  Lane a02 = st[10], a12 = st[11], a22 = st[12], a32 = st[13], a42 = st[14];
  Lane a03 = st[15], a13 = st[16], a23 = st[17], a33 = st[18], a43 = st[19];
  Lane a04 = st[20], a14 = st[21], a24 = st[22], a34 = st[23], a44 = st[24];

  for (int round = 0; round < Rounds; ++round) {
    // theta
    const Lane c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
    const Lane c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
    const Lane c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
    const Lane c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
    const Lane c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
    const Lane d0 = c4 ^ rotl(c1, 1 % W);
    const Lane d1 = c0 ^ rotl(c2, 1 % W);
    const Lane d2 = c1 ^ rotl(c3, 1 % W);
    const Lane d3 = c2 ^ rotl(c4, 1 % W);
    const Lane d4 = c3 ^ rotl(c0, 1 % W);

    // rho and pi: B[y][2x + 3y] = rotl(A[x][y] ^ D[x], r[x][y])
    const Lane b00 = a00 ^ d0;
    const Lane b13 = rotl(a01 ^ d0, 36 % W);
    const Lane b21 = rotl(a02 ^ d0, 3 % W);
    const Lane b34 = rotl(a03 ^ d0, 41 % W);
    const Lane b42 = rotl(a04 ^ d0, 18 % W);
    const Lane b02 = rotl(a10 ^ d1, 1 % W);
    const Lane b10 = rotl(a11 ^ d1, 44 % W);
    const Lane b23 = rotl(a12 ^ d1, 10 % W);
    const Lane b31 = rotl(a13 ^ d1, 45 % W);
    const Lane b44 = rotl(a14 ^ d1, 2 % W);
    const Lane b04 = rotl(a20 ^ d2, 62 % W);
    const Lane b12 = rotl(a21 ^ d2, 6 % W);
    const Lane b20 = rotl(a22 ^ d2, 43 % W);
    const Lane b33 = rotl(a23 ^ d2, 15 % W);
    const Lane b41 = rotl(a24 ^ d2, 61 % W);
    const Lane b01 = rotl(a30 ^ d3, 28 % W);
    const Lane b14 = rotl(a31 ^ d3, 55 % W);
    const Lane b22 = rotl(a32 ^ d3, 25 % W);
    const Lane b30 = rotl(a33 ^ d3, 21 % W);
    const Lane b43 = rotl(a34 ^ d3, 56 % W);
    const Lane b03 = rotl(a40 ^ d4, 27 % W);
    const Lane b11 = rotl(a41 ^ d4, 20 % W);
    const Lane b24 = rotl(a42 ^ d4, 39 % W);
    const Lane b32 = rotl(a43 ^ d4, 8 % W);
    const Lane b40 = rotl(a44 ^ d4, 14 % W);

    // chi: A[x][y] = B[x][y] ^ (~B[x+1][y] & B[x+2][y]); then iota on A[0][0].
    a00 = b00 ^ (~b10 & b20) ^ static_cast<Lane>(KECCAK_ROUND_CONSTANTS[round]);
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

}  // namespace qmar::keccak_internal
