#include "consensus/committee.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/codec.h"
#include "common/sha256_lanes.h"
#include "common/tags.h"
#include "consensus/weights.h"

namespace qmar {

namespace {

std::uint64_t round_pivot(const Hash256& seed, std::uint8_t round, std::uint64_t count) {
  std::array<std::uint8_t, 33> msg{};
  std::memcpy(msg.data(), seed.data(), 32);
  msg[32] = round;
  Hash256 h = sha256(ByteSpan(msg));
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | h.bytes[static_cast<std::size_t>(i)];
  return v % count;
}

Hash256 round_block_hash(const Hash256& seed, std::uint8_t round, std::uint64_t block) {
  std::array<std::uint8_t, 37> msg{};
  std::memcpy(msg.data(), seed.data(), 32);
  msg[32] = round;
  std::uint32_t b = static_cast<std::uint32_t>(block);
  for (int i = 0; i < 4; ++i) msg[33 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b >> (8 * i));
  return sha256(ByteSpan(msg));
}

bool round_bit(const Hash256& h, std::uint64_t q) { return (h.bytes[(q % 256) / 8] >> (q % 8)) & 1; }

// Set while a PortableDrawOnThisThread lives on this thread.
thread_local bool portable_draw = false;

// A round's block hashes two at a time where the processor has SHA instructions
// (common/sha256_lanes.h): each message (seed, round, block: 37 bytes) is one padded
// 64-byte block, and a draw of 100,000 validators hashes 35,190 of them.
void round_block_hashes_lanes(const Hash256& seed, std::uint8_t round, std::uint64_t blocks, std::uint8_t* bits) {
  // The padded message: seed, round, the block's number in four bytes upward, the end
  // mark and the length of 37 bytes in bits (296) at the end, upward from the top byte.
  std::uint8_t msg[2][64] = {};
  for (auto& m : msg) {
    std::memcpy(m, seed.data(), 32);
    m[32] = round;
    m[37] = 0x80;
    m[62] = 0x01;
    m[63] = 0x28;
  }
  const auto number = [](std::uint8_t* m, std::uint64_t block) {
    const auto b = static_cast<std::uint32_t>(block);
    for (int i = 0; i < 4; ++i) m[33 + i] = static_cast<std::uint8_t>(b >> (8 * i));
  };
  std::uint64_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    number(msg[0], b);
    number(msg[1], b + 1);
    sha256_last_block_pair(SHA256_INITIAL_STATE, msg[0], msg[1], bits + 32 * b, bits + 32 * (b + 1));
  }
  for (; b < blocks; ++b) {
    number(msg[0], b);
    sha256_last_block(SHA256_INITIAL_STATE, msg[0], bits + 32 * b);
  }
}

// round_block_hash(seed, round, b) for every b < blocks, to bits + 32 x b.
void round_block_hashes(const Hash256& seed, std::uint8_t round, std::uint64_t blocks, std::uint8_t* bits) {
  if (sha256_lanes_on()) return round_block_hashes_lanes(seed, round, blocks, bits);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const Hash256 h = round_block_hash(seed, round, b);
    std::memcpy(bits + 32 * b, h.data(), 32);
  }
}

}  // namespace

PortableDrawOnThisThread::PortableDrawOnThisThread() : m_before(portable_draw) { portable_draw = true; }

PortableDrawOnThisThread::~PortableDrawOnThisThread() { portable_draw = m_before; }

std::optional<Hash256> committee_seed(const NetworkParams& params, std::uint64_t epoch, const BranchView& branch) {
  if (epoch == 0) return std::nullopt;
  const unsigned __int128 height = static_cast<unsigned __int128>(epoch - 1) * params.finality_epoch_blocks;
  if (height > UINT64_MAX) return std::nullopt;
  auto work = branch.branch_work_hash_at(static_cast<std::uint64_t>(height));
  if (!work) return std::nullopt;
  Encoder e;
  e.write_hash(*work);
  e.write_u64(epoch);
  return tagged_hash(tags::FFG_SEED(), e.bytes());
}

std::uint64_t shuffled_index(std::uint64_t position, std::uint64_t count, const Hash256& seed) {
  if (count == 0) return 0;  // outside the contract; never divide by zero
  std::uint64_t p = position;
  for (unsigned r = 0; r < SHUFFLE_ROUNDS; ++r) {
    const auto round = static_cast<std::uint8_t>(r);
    std::uint64_t pivot = round_pivot(seed, round, count);
    std::uint64_t flip = (pivot + count - p) % count;
    std::uint64_t q = std::max(p, flip);
    if (round_bit(round_block_hash(seed, round, q / 256), q)) p = flip;
  }
  return p;
}

namespace {

using V4 = std::uint32_t __attribute__((vector_size(16)));

// Lane k of entry n is all ones when bit 3 - k of n is set: the masks of four positions'
// bits read upward, for their elements turned end for end.
constexpr std::array<V4, 16> REVERSED_LANE_MASKS = [] {
  std::array<V4, 16> t{};
  for (unsigned n = 0; n < 16; ++n) {
    const auto lane = [n](unsigned k) { return ((n >> (3 - k)) & 1) ? 0xffffffffu : 0u; };
    t[n] = V4{lane(0), lane(1), lane(2), lane(3)};
  }
  return t;
}();

// The shuffle with positions of type T (below 2^32 a committee's positions fit in four
// bytes: half the memory to stream through 90 times). Rather than following each position
// through the rounds, it keeps the list of what lies where and swaps pairs: round r pairs
// position j with (pivot - j) mod count and swaps the two when the bit of the larger one is
// set, so one pass over half the positions, reading the list from both ends inward and the
// bits in order, does a round. Applying the rounds to the list from the last to the first
// leaves at position p the image of p through the rounds from the first to the last, which
// is shuffled_index(p).

// The list before any round: position i holds i.
template <class T>
std::vector<T> unshuffled(std::uint64_t count) {
  std::vector<T> list(count);
  for (std::uint64_t i = 0; i < count; ++i) list[i] = static_cast<T>(i);
  return list;
}

// Room for a round's block hashes back to back (the bit of position q is bit q % 8 of byte
// q / 8), and two bytes more, so that two bytes can be read from any bit's byte.
std::size_t round_bits_size(std::uint64_t count) { return count == 0 ? 0 : ((count - 1) / 256 + 1) * 32 + 2; }

#if defined(__x86_64__)

// The pairs of mirror() eight at a time, on the 32-byte lanes of processors that have
// them, while the eight positions from each end stay apart: x[i..i+7] against x[j-7..j]
// turned end for end, lane k of the masks all ones when the bit of j - k is set. Leaves i
// and j at the first pair it didn't swap. Each pair is swapped or not on its own bit, so
// the pairs may go in any grouping: the list comes out as one pair at a time leaves it.
__attribute__((target("avx2"))) void mirror_by_eight(std::uint32_t* const x, const std::uint8_t* const bits,
                                                     std::uint64_t& i_io, std::uint64_t& j_io) {
  std::uint64_t i = i_io, j = j_io;
  const __m256i reverse = _mm256_set_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // Lane k tests bit 7 - k of the byte of bits j - 7 .. j (bit 0 the bit of j - 7).
  const __m256i lane_bits = _mm256_set_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  while (i + 14 < j) {  // i + 7 < j - 7
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const std::uint64_t q = j - 7;
    const __m256i b = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + q)), reverse);
    const unsigned two = static_cast<unsigned>(bits[q >> 3]) | (static_cast<unsigned>(bits[(q >> 3) + 1]) << 8);
    const __m256i byte = _mm256_set1_epi32(static_cast<int>((two >> (q & 7)) & 255));
    const __m256i mask = _mm256_cmpeq_epi32(_mm256_and_si256(byte, lane_bits), lane_bits);
    const __m256i m = _mm256_and_si256(_mm256_xor_si256(a, b), mask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + i), _mm256_xor_si256(a, m));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + q),
                        _mm256_permutevar8x32_epi32(_mm256_xor_si256(b, m), reverse));
    i += 8;
    j -= 8;
  }
  i_io = i;
  j_io = j;
}

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

#endif

// Swaps x[i] and x[j] for every pair i < j with i + j = lo + hi, lo <= i, j <= hi, when
// the bit of j (the larger) is set; without a branch, as half of them go each way.
template <class T>
void mirror(T* const x, const std::uint8_t* const bits, std::uint64_t lo, std::uint64_t hi) {
  std::uint64_t i = lo, j = hi;
  if constexpr (sizeof(T) == 4) {
#if defined(__x86_64__)
    if (has_avx2() && !portable_draw) mirror_by_eight(x, bits, i, j);
#endif
    // Four pairs at a time while the four positions from each end stay apart: x[i..i+3]
    // against x[j-3..j] turned end for end, with the bits of j-3..j as four lanes of
    // masks. One element a step kept the draw of 100,000 validators at some 7 ms beyond its
    // hashes; every processor of the build's target has these 16-byte lanes.
    while (i + 6 < j) {  // i + 3 < j - 3
      V4 a, b;
      std::memcpy(&a, x + i, 16);
      std::memcpy(&b, x + j - 3, 16);
      const std::uint64_t q = j - 3;
      const unsigned two = static_cast<unsigned>(bits[q >> 3]) | (static_cast<unsigned>(bits[(q >> 3) + 1]) << 8);
      const V4 mask = REVERSED_LANE_MASKS[(two >> (q & 7)) & 15];
      b = __builtin_shufflevector(b, b, 3, 2, 1, 0);  // lane k is now x[j - k], the partner of x[i + k]
      const V4 m = (a ^ b) & mask;
      a ^= m;
      const V4 back = b ^ m;
      b = __builtin_shufflevector(back, back, 3, 2, 1, 0);
      std::memcpy(x + i, &a, 16);
      std::memcpy(x + j - 3, &b, 16);
      i += 4;
      j -= 4;
    }
  }
  for (; i < j; ++i, --j) {
    const T bit = static_cast<T>((bits[j >> 3] >> (j & 7)) & 1);
    const T a = x[i], b = x[j];
    const T m = (a ^ b) & static_cast<T>(0 - bit);
    x[i] = a ^ m;
    x[j] = b ^ m;
  }
}

// Round `r` of the shuffle applied to the list `x` of `count` > 0 positions, with `bits`
// of round_bits_size(count) bytes for the round's block hashes.
template <class T>
void shuffle_round(T* const x, std::uint64_t count, std::uint8_t* const bits, const Hash256& seed, unsigned r) {
  const auto round = static_cast<std::uint8_t>(r);
  const std::uint64_t pivot = round_pivot(seed, round, count);
  const std::uint64_t blocks = (count - 1) / 256 + 1;
  round_block_hashes(seed, round, blocks, bits);
  // The partner of j is pivot - j for j <= pivot and pivot + count - j above it.
  mirror(x, bits, 0, pivot);
  if (pivot + 1 < count) mirror(x, bits, pivot + 1, count - 1);
}

template <class T>
std::vector<T> shuffle_positions(std::uint64_t count, const Hash256& seed) {
  std::vector<T> list = unshuffled<T>(count);
  if (count == 0) return list;
  std::vector<std::uint8_t> bits(round_bits_size(count));
  for (unsigned r = SHUFFLE_ROUNDS; r-- > 0;) shuffle_round(list.data(), count, bits.data(), seed, r);
  return list;
}

}  // namespace

std::vector<std::uint64_t> shuffled_indices(std::uint64_t count, const Hash256& seed) {
  return shuffle_positions<std::uint64_t>(count, seed);
}

CommitteeDraw::CommitteeDraw(std::span<const std::uint64_t> weights, const NetworkParams& params, const Hash256& seed)
    : m_seed(seed),
      m_slots(params.finality_epoch_blocks > params.committee_slot_offset
                  ? params.finality_epoch_blocks - params.committee_slot_offset
                  : 0) {
  // Every index written, the next one over it unless it has weight: no branch on weights
  // that come in any pattern.
  m_active.resize(weights.size());
  std::uint32_t* const active = m_active.data();
  std::size_t n = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    active[n] = static_cast<std::uint32_t>(i);
    n += weights[i] > 0;
  }
  m_active.resize(n);
  if (n == 0) return;
  // Validator indices are four bytes, so their count fits positions of four bytes.
  m_order = unshuffled<std::uint32_t>(n);
  m_bits.resize(round_bits_size(n));
  m_rounds_left = SHUFFLE_ROUNDS;
}

void CommitteeDraw::shuffle(unsigned rounds) {
  for (; rounds > 0 && m_rounds_left > 0; --rounds) {
    --m_rounds_left;  // the rounds run from the last to the first
    shuffle_round(m_order.data(), m_order.size(), m_bits.data(), m_seed, m_rounds_left);
  }
}

std::vector<Committee> CommitteeDraw::committees() {
  shuffle(m_rounds_left);
  std::vector<Committee> out(m_slots);
  const std::uint64_t n = m_active.size();
  if (n == 0) return out;
  for (std::uint64_t i = 0; i < m_slots; ++i) {
    // n x i stays far below 2^64: n counts validator records and slots are a handful.
    std::uint64_t lo = static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * i) / m_slots);
    std::uint64_t hi = static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * (i + 1)) / m_slots);
    out[i].resize(hi - lo);
    std::uint32_t* to = out[i].data();
    for (std::uint64_t p = lo; p < hi; ++p) *to++ = m_active[m_order[p]];
  }
  return out;
}

std::vector<Committee> committees_from_weights(std::span<const std::uint64_t> weights, const NetworkParams& params,
                                               const Hash256& seed) {
  return CommitteeDraw(weights, params, seed).committees();
}

std::vector<Committee> epoch_committees(const FinalityState& state, const NetworkParams& params, std::uint64_t epoch,
                                        const Hash256& seed) {
  return committees_from_weights(validator_weights(state, epoch), params, seed);
}

}  // namespace qmar
