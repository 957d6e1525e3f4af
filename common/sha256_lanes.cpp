#include "common/sha256_lanes.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace qmar {

namespace {

// Set while a PortableHashingOnThisThread lives on this thread.
thread_local bool portable_hashing = false;

#if defined(__x86_64__)

bool has_sha_instructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  const bool sha = (b >> 29) & 1;
  return ssse3 && sse41 && sha;
}

#endif

}  // namespace

bool sha256_lanes_on() {
#if defined(__x86_64__)
  static const bool sha = has_sha_instructions();
  return sha && !portable_hashing;
#else
  return false;
#endif
}

PortableHashingOnThisThread::PortableHashingOnThisThread() : m_before(portable_hashing) { portable_hashing = true; }

PortableHashingOnThisThread::~PortableHashingOnThisThread() { portable_hashing = m_before; }

#if defined(__x86_64__)

namespace {

#define QMAR_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#define QMAR_SHA_INLINE __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

constexpr std::uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

alignas(16) constexpr std::array<std::uint32_t, 64> K_WORDS = [] {
  std::array<std::uint32_t, 64> k{};
  for (int i = 0; i < 64; ++i) k[i] = SHA256_K[i];
  return k;
}();

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// A block whose words are all known ahead (the padding block that ends every message of one
// length) has its whole schedule known too: its 64 words with the round constants added, so
// its rounds need no schedule instructions.
struct FixedSchedule {
  alignas(16) std::uint32_t wk[64];
};

FixedSchedule fixed_schedule(const std::uint32_t (&words)[16]) {
  std::uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = words[t];
  for (int t = 16; t < 64; ++t) {
    const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  FixedSchedule f;
  for (int t = 0; t < 64; ++t) f.wk[t] = w[t] + SHA256_K[t];
  return f;
}

// The padding block of a message of `bytes` bytes that fill whole blocks.
FixedSchedule padding_schedule(std::uint64_t bytes) {
  const std::uint64_t bits = bytes * 8;
  std::uint32_t words[16] = {0x80000000u};
  words[14] = static_cast<std::uint32_t>(bits >> 32);
  words[15] = static_cast<std::uint32_t>(bits);
  return fixed_schedule(words);
}

// The state runs as the instructions want it: words A, B, E, F in one register and C, D, G,
// H in the other; the message schedule four words a register. L independent blocks step
// through each group of rounds together, so their chains of rounds overlap.
template <int L>
struct Lanes {
  __m128i abef[L], cdgh[L];
};

QMAR_SHA_INLINE __m128i byte_swap_words() { return _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL); }

template <int L>
QMAR_SHA_INLINE void start_from(Lanes<L>& s, const Sha256State& from) {
  const __m128i abef = _mm_set_epi32(static_cast<int>(from[0]), static_cast<int>(from[1]), static_cast<int>(from[4]),
                                     static_cast<int>(from[5]));
  const __m128i cdgh = _mm_set_epi32(static_cast<int>(from[2]), static_cast<int>(from[3]), static_cast<int>(from[6]),
                                     static_cast<int>(from[7]));
  for (int l = 0; l < L; ++l) {
    s.abef[l] = abef;
    s.cdgh[l] = cdgh;
  }
}

template <int L>
QMAR_SHA_INLINE void add_state(Lanes<L>& s, const Lanes<L>& before) {
  for (int l = 0; l < L; ++l) {
    s.abef[l] = _mm_add_epi32(s.abef[l], before.abef[l]);
    s.cdgh[l] = _mm_add_epi32(s.cdgh[l], before.cdgh[l]);
  }
}

// The 64 rounds of one block whose first sixteen words are w0..w3 (four a register, the
// first in lane 0), the schedule worked out as the rounds go. No feed-forward.
template <int L>
QMAR_SHA_INLINE void block_rounds(Lanes<L>& s, __m128i* w0, __m128i* w1, __m128i* w2, __m128i* w3) {
  // Four rounds with the schedule's words w (rounds 4g to 4g + 3).
#define QMAR_ROUNDS4(g, w)                                                                                 \
  for (int l = 0; l < L; ++l) {                                                                            \
    __m128i m = _mm_add_epi32(w[l], _mm_load_si128(reinterpret_cast<const __m128i*>(K_WORDS.data() + 4 * (g)))); \
    s.cdgh[l] = _mm_sha256rnds2_epu32(s.cdgh[l], s.abef[l], m);                                            \
    m = _mm_shuffle_epi32(m, 0x0E);                                                                        \
    s.abef[l] = _mm_sha256rnds2_epu32(s.abef[l], s.cdgh[l], m);                                            \
  }
  // The first half of the next words from the oldest two registers of the schedule.
#define QMAR_MSG1(a, b) \
  for (int l = 0; l < L; ++l) a[l] = _mm_sha256msg1_epu32(a[l], b[l]);
  // The next four words into `next`, from the newest words `cur` and the ones before, `prev`.
#define QMAR_MSG2(next, cur, prev) \
  for (int l = 0; l < L; ++l)      \
    next[l] = _mm_sha256msg2_epu32(_mm_add_epi32(next[l], _mm_alignr_epi8(cur[l], prev[l], 4)), cur[l]);
  // clang-format off
  QMAR_ROUNDS4(0, w0)
  QMAR_ROUNDS4(1, w1) QMAR_MSG1(w0, w1)
  QMAR_ROUNDS4(2, w2) QMAR_MSG1(w1, w2)
  QMAR_ROUNDS4(3, w3) QMAR_MSG2(w0, w3, w2) QMAR_MSG1(w2, w3)
  QMAR_ROUNDS4(4, w0) QMAR_MSG2(w1, w0, w3) QMAR_MSG1(w3, w0)
  QMAR_ROUNDS4(5, w1) QMAR_MSG2(w2, w1, w0) QMAR_MSG1(w0, w1)
  QMAR_ROUNDS4(6, w2) QMAR_MSG2(w3, w2, w1) QMAR_MSG1(w1, w2)
  QMAR_ROUNDS4(7, w3) QMAR_MSG2(w0, w3, w2) QMAR_MSG1(w2, w3)
  QMAR_ROUNDS4(8, w0) QMAR_MSG2(w1, w0, w3) QMAR_MSG1(w3, w0)
  QMAR_ROUNDS4(9, w1) QMAR_MSG2(w2, w1, w0) QMAR_MSG1(w0, w1)
  QMAR_ROUNDS4(10, w2) QMAR_MSG2(w3, w2, w1) QMAR_MSG1(w1, w2)
  QMAR_ROUNDS4(11, w3) QMAR_MSG2(w0, w3, w2) QMAR_MSG1(w2, w3)
  QMAR_ROUNDS4(12, w0) QMAR_MSG2(w1, w0, w3) QMAR_MSG1(w3, w0)
  QMAR_ROUNDS4(13, w1) QMAR_MSG2(w2, w1, w0)
  QMAR_ROUNDS4(14, w2) QMAR_MSG2(w3, w2, w1)
  QMAR_ROUNDS4(15, w3)
  // clang-format on
#undef QMAR_ROUNDS4
#undef QMAR_MSG1
#undef QMAR_MSG2
}

// The 64 rounds of a block whose schedule is known ahead. No feed-forward.
template <int L>
QMAR_SHA_INLINE void fixed_rounds(Lanes<L>& s, const FixedSchedule& f) {
  for (int g = 0; g < 16; ++g) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(f.wk + 4 * g));
    const __m128i k2 = _mm_shuffle_epi32(k, 0x0E);
    for (int l = 0; l < L; ++l) s.cdgh[l] = _mm_sha256rnds2_epu32(s.cdgh[l], s.abef[l], k);
    for (int l = 0; l < L; ++l) s.abef[l] = _mm_sha256rnds2_epu32(s.abef[l], s.cdgh[l], k2);
  }
}

// Lane l's first sixteen words from the 64 bytes at `in`.
QMAR_SHA_INLINE void load_block(const std::uint8_t* in, __m128i& w0, __m128i& w1, __m128i& w2, __m128i& w3) {
  const __m128i bswap = byte_swap_words();
  w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), bswap);
  w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), bswap);
  w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)), bswap);
  w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48)), bswap);
}

// Lane l's state as the 32 bytes of a digest (the words upward, each from its top byte).
template <int L>
QMAR_SHA_INLINE void store_digest(const Lanes<L>& s, int l, std::uint8_t* out) {
  const __m128i bswap = byte_swap_words();
  const __m128i feba = _mm_shuffle_epi32(s.abef[l], 0x1B);  // lanes F, E, B, A: A, B, E, F upward
  const __m128i dchg = _mm_shuffle_epi32(s.cdgh[l], 0xB1);  // lanes G, H, C, D upward
  const __m128i abcd = _mm_blend_epi16(feba, dchg, 0xF0);
  const __m128i efgh = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(abcd, bswap));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(efgh, bswap));
}

template <int L>
QMAR_SHA_TARGET void last_blocks(const Sha256State& from, const std::uint8_t* const* in, std::uint8_t* const* out) {
  __m128i w0[L], w1[L], w2[L], w3[L];
  for (int l = 0; l < L; ++l) load_block(in[l], w0[l], w1[l], w2[l], w3[l]);
  Lanes<L> start;
  start_from(start, from);
  Lanes<L> s = start;
  block_rounds(s, w0, w1, w2, w3);
  add_state(s, start);
  for (int l = 0; l < L; ++l) store_digest(s, l, out[l]);
}

// L messages of 64 bytes each after the state `from`, then their padding block.
template <int L>
QMAR_SHA_TARGET void after_64s(const Sha256State& from, const FixedSchedule& padding, const std::uint8_t* in,
                               std::uint8_t* out) {
  __m128i w0[L], w1[L], w2[L], w3[L];
  for (int l = 0; l < L; ++l) load_block(in + 64 * l, w0[l], w1[l], w2[l], w3[l]);
  Lanes<L> start;
  start_from(start, from);
  Lanes<L> s = start;
  block_rounds(s, w0, w1, w2, w3);
  add_state(s, start);
  const Lanes<L> middle = s;
  fixed_rounds(s, padding);
  add_state(s, middle);
  for (int l = 0; l < L; ++l) store_digest(s, l, out + 32 * l);
}

// L messages of 32 bytes each after the state `from`, each ended in its own block: the
// block's second half (the end mark and the length) is the same for all.
template <int L>
QMAR_SHA_TARGET void after_32s(const Sha256State& from, std::uint64_t bits, const std::uint8_t* in, std::uint8_t* out) {
  const __m128i bswap = byte_swap_words();
  const __m128i mark = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
  const __m128i length = _mm_set_epi32(static_cast<int>(static_cast<std::uint32_t>(bits)),
                                       static_cast<int>(static_cast<std::uint32_t>(bits >> 32)), 0, 0);
  __m128i w0[L], w1[L], w2[L], w3[L];
  for (int l = 0; l < L; ++l) {
    w0[l] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32 * l)), bswap);
    w1[l] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32 * l + 16)), bswap);
    w2[l] = mark;
    w3[l] = length;
  }
  Lanes<L> start;
  start_from(start, from);
  Lanes<L> s = start;
  block_rounds(s, w0, w1, w2, w3);
  add_state(s, start);
  for (int l = 0; l < L; ++l) store_digest(s, l, out + 32 * l);
}

#undef QMAR_SHA_TARGET
#undef QMAR_SHA_INLINE

// Two blocks at a time. A lane holds six registers (two of state, four of schedule) of the
// sixteen: three or four lanes spill to memory, and 10,000 pairs and 10,000 single blocks
// took 0.91-1.2 ms at three or four lanes against 0.57-0.60 ms at two (0.83-0.89 at one).
constexpr std::size_t LANES = 2;

}  // namespace

Sha256State sha256_state_after(const Sha256State& from, const std::uint8_t* block) {
  std::uint8_t digest[32];
  const std::uint8_t* in[1] = {block};
  std::uint8_t* out[1] = {digest};
  last_blocks<1>(from, in, out);
  Sha256State s;
  for (int i = 0; i < 8; ++i)
    s[i] = (std::uint32_t{digest[4 * i]} << 24) | (std::uint32_t{digest[4 * i + 1]} << 16) |
           (std::uint32_t{digest[4 * i + 2]} << 8) | std::uint32_t{digest[4 * i + 3]};
  return s;
}

void sha256_last_block_pair(const Sha256State& from, const std::uint8_t* in0, const std::uint8_t* in1,
                            std::uint8_t* out0, std::uint8_t* out1) {
  const std::uint8_t* in[2] = {in0, in1};
  std::uint8_t* out[2] = {out0, out1};
  last_blocks<2>(from, in, out);
}

void sha256_last_block(const Sha256State& from, const std::uint8_t* in, std::uint8_t* out) {
  const std::uint8_t* ins[1] = {in};
  std::uint8_t* outs[1] = {out};
  last_blocks<1>(from, ins, outs);
}

void sha256_after_64s(const Sha256State& from, std::uint64_t blocks_before, const std::uint8_t* in,
                      std::uint8_t* out, std::size_t n) {
  const FixedSchedule padding = padding_schedule(64 * (blocks_before + 1));
  std::size_t i = 0;
  for (; i + LANES <= n; i += LANES) after_64s<LANES>(from, padding, in + 64 * i, out + 32 * i);
  for (; i < n; ++i) after_64s<1>(from, padding, in + 64 * i, out + 32 * i);
}

void sha256_after_32s(const Sha256State& from, std::uint64_t blocks_before, const std::uint8_t* in,
                      std::uint8_t* out, std::size_t n) {
  const std::uint64_t bits = (64 * blocks_before + 32) * 8;
  std::size_t i = 0;
  for (; i + LANES <= n; i += LANES) after_32s<LANES>(from, bits, in + 32 * i, out + 32 * i);
  for (; i < n; ++i) after_32s<1>(from, bits, in + 32 * i, out + 32 * i);
}

#else

// Nothing calls these without sha256_lanes_on(), which is never true here.
Sha256State sha256_state_after(const Sha256State&, const std::uint8_t*) { std::abort(); }
void sha256_last_block_pair(const Sha256State&, const std::uint8_t*, const std::uint8_t*, std::uint8_t*,
                            std::uint8_t*) {
  std::abort();
}
void sha256_last_block(const Sha256State&, const std::uint8_t*, std::uint8_t*) { std::abort(); }
void sha256_after_64s(const Sha256State&, std::uint64_t, const std::uint8_t*, std::uint8_t*, std::size_t) {
  std::abort();
}
void sha256_after_32s(const Sha256State&, std::uint64_t, const std::uint8_t*, std::uint8_t*, std::size_t) {
  std::abort();
}

#endif

}  // namespace qmar
