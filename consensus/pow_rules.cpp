/*
 * Holds the arithmetic of the proof-of-work rules: compact bits to targets and back, the next
 * difficulty, the cap on one algorithm's share of blocks, and the work a block adds to its chain.
 * Targets and work are inverse, so a lower target means more work. Difficulty and work both read
 * the per-algorithm windows, whose entries run from oldest to newest. All of it is integer
 * arithmetic that rounds down, and nodes must agree on the result, so the order of
 * multiplications, divisions and roots is part of the rules. Sums saturate or are checked, and
 * impossible parameters stop the process.
 */
#include "consensus/pow_rules.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <optional>

#include "common/arith.h"

namespace qmar {

namespace {

// Arithmetic the rules exclude (they cannot arise from blocks) stops the process.
[[noreturn]] void fault() { std::abort(); }

U256 from_hash(const Hash256& h, bool little_endian) {
  std::span<const std::uint8_t, 32> b(h.bytes);
  return little_endian ? U256::from_le(b) : U256::from_be(b);
}

}  // namespace

std::optional<PowAlgorithm> parse_pow_algorithm(std::string_view text) {
  if (text == "sha256d") return PowAlgorithm::sha256d;
  if (text == "scrypt") return PowAlgorithm::scrypt;
  if (text == "randomx") return PowAlgorithm::randomx;
  if (text == "kawpow") return PowAlgorithm::kawpow;
  return std::nullopt;
}

std::string_view pow_algorithm_name(PowAlgorithm algo) {
  switch (algo) {
    case PowAlgorithm::sha256d: return "sha256d";
    case PowAlgorithm::scrypt: return "scrypt";
    case PowAlgorithm::randomx: return "randomx";
    case PowAlgorithm::kawpow: return "kawpow";
  }
  return "unknown";
}

// The top byte is the target's length in bytes and the low 23 bits are its leading digits:
// 0x1d00ffff has exponent 29 and gives 0xffff << 208. Bit 23 is a sign bit and must be clear.
std::optional<U256> checked_compact_to_target(std::uint32_t bits) {
  const std::uint32_t exponent = bits >> 24;
  const std::uint32_t mantissa = bits & 0x007fffff;
  if ((bits & 0x00800000) != 0 || mantissa == 0) return std::nullopt;
  U256 target;
  if (exponent <= 3) {
    target = U256(mantissa >> (8 * (3 - exponent)));
  } else {
    // Refuses mantissas that would be shifted out of 256 bits. Exponent 34 shifts by 248 and
    // leaves room for 8 bits, exponent 33 shifts by 240 and leaves 16; at 32 all 23 bits fit.
    if (exponent > 34 || (exponent == 34 && mantissa > 0xff) ||
        ((exponent == 33 || exponent == 34) && mantissa > 0xffff))
      return std::nullopt;
    target = U256(mantissa) << (8 * (exponent - 3));
  }
  // A small exponent can shift the whole mantissa away: 0x0100ffff gives 0xffff >> 16, which is 0.
  if (target.is_zero()) return std::nullopt;
  return target;
}

// Keeps the top three bytes and drops the rest, so the encoded target is never above the given
// one. Zero gives bits of 0, which do not decode again; lwma_next_bits handles zero before
// calling.
std::uint32_t target_to_compact(const U256& target) {
  std::uint32_t size = (target.bit_length() + 7) / 8;
  std::uint64_t mantissa = size <= 3 ? target.low_u64() << (8 * (3 - size)) : (target >> (8 * (size - 3))).low_u64();
  // A set bit 23 would read back as the sign, so the mantissa gives up a byte and the size grows
  // by one: target 0x80 becomes 0x02008000, not 0x01800000.
  if ((mantissa & 0x00800000) != 0) {
    mantissa >>= 8;
    ++size;
  }
  return size << 24 | static_cast<std::uint32_t>(mantissa);
}

namespace {

// A work list entry by its target: the work of a target falls as the target rises (bits
// without a target have work 0, the least), so the median of the works is the work of the
// entry at the same place with targets in falling order. That takes one division for the
// median instead of one for every entry of the window.
struct WorkKey {
  std::optional<U256> target;  // none: bits without a target
};

U256 work_of(const WorkKey& key) {
  if (!key.target) return U256{};
  // Adding 1 to the largest target would wrap to zero and divide by it.
  if (*key.target == U256::max()) return U256(1);
  // Equals 2^256 / (target + 1) rounded down, without needing a 257-bit number. Target 3 gives
  // (2^256 - 4) / 4 + 1 = 2^254.
  return (U256::max() - *key.target) / (*key.target + 1) + 1;
}

// A target as one number in the targets' own order, found without building it: a target
// has at most 23 significant bits, so its bit length and those bits, shifted to the top of
// 23, order targets exactly. Bits without a target rank above every target (the least
// work). Each header's work takes the median of four windows of 101 entries, and this is
// what sorting them costs.
constexpr std::uint64_t NO_TARGET_RANK = UINT64_MAX;

// Must refuse exactly the bits that checked_compact_to_target refuses, or the median would pick an
// entry whose work does not match its rank. For 0x1d00ffff the length is 16 + 208 = 224 and the
// significant bits 0xffff move up by 7.
std::uint64_t target_rank(std::uint32_t bits) {
  const std::uint32_t exponent = bits >> 24;
  const std::uint32_t mantissa = bits & 0x007fffff;
  if ((bits & 0x00800000) != 0 || mantissa == 0) return NO_TARGET_RANK;
  std::uint32_t significant = 0;  // the target's significant bits, the highest one set
  std::uint32_t length = 0;       // the target's bit length
  if (exponent <= 3) {
    significant = mantissa >> (8 * (3 - exponent));
    if (significant == 0) return NO_TARGET_RANK;
    length = static_cast<std::uint32_t>(std::bit_width(significant));
  } else {
    if (exponent > 34 || (exponent == 34 && mantissa > 0xff) ||
        ((exponent == 33 || exponent == 34) && mantissa > 0xffff))
      return NO_TARGET_RANK;
    significant = mantissa;
    length = static_cast<std::uint32_t>(std::bit_width(mantissa)) + 8 * (exponent - 3);
  }
  // Aligning the highest set bit gives equal targets equal ranks however they were written:
  // 0x04000100 and 0x03010000 are both 0x10000 and both rank as length 17 with 0x400000.
  const std::uint32_t top = significant << (23 - std::bit_width(significant));
  return static_cast<std::uint64_t>(length) << 23 | top;
}

// A window entry's rank with its bits, from which the median's target is built.
struct RankedBits {
  std::uint64_t rank = NO_TARGET_RANK;
  std::uint32_t bits = 0;
};

}  // namespace

U256 compact_to_work(std::uint32_t bits) { return work_of(WorkKey{checked_compact_to_target(bits)}); }

Result<U256, BlockError> checked_target(std::uint32_t bits, std::uint8_t algo, const NetworkParams& params) {
  // Must come first, as the algorithm indexes the limits below.
  if (algo > MAX_POW_ALGO) return Err{BlockError::bad_algo(algo)};
  auto target = checked_compact_to_target(bits);
  auto limit = checked_compact_to_target(params.pow_limit_bits[algo]);
  // A target equal to the limit passes; a limit that does not decode refuses everything.
  if (!target || !limit || *target > *limit) return Err{BlockError(BlockError::Kind::BadBits)};
  return *target;
}

bool hash_meets_target(const Hash256& hash, bool little_endian, const U256& target) {
  return from_hash(hash, little_endian) <= target;
}

Status<BlockError> check_hash_against_bits(const Hash256& hash, std::uint32_t bits, const NetworkParams& params) {
  auto target = checked_compact_to_target(bits);
  // Uses the genesis bits as the limit, not the per-algorithm limits that checked_target uses.
  auto limit = checked_compact_to_target(params.genesis_bits);
  if (!target || !limit || *target > *limit) return Err{BlockError(BlockError::Kind::BadBits)};
  if (!hash_meets_target(hash, /*little_endian=*/false, *target))
    return Err{BlockError(BlockError::Kind::InsufficientWork)};
  return {};
}

std::uint64_t median_time_past(std::span<const WindowEntry> entries) {
  const std::size_t k = std::min(MEDIAN_TIME_WINDOW, entries.size());
  if (k == 0) return 0;
  std::vector<std::uint64_t> times;
  times.reserve(k);
  for (std::size_t i = entries.size() - k; i < entries.size(); ++i) times.push_back(entries[i].time);
  std::sort(times.begin(), times.end());
  // With an even count this is the later of the two middle times: of four, the third.
  return times[k / 2];
}

// Scales the average target of the window by how slowly its blocks came, the newest weighing most.
// With spacing 240 and solve times 240 and 480, the weighted sum is 1 * 240 + 2 * 480 = 1200
// against an expected 720, so the next target is 5/3 of the average.
std::uint32_t lwma_next_bits(std::span<const WindowEntry> entries, std::uint64_t window, std::uint64_t spacing,
                             std::uint32_t limit_bits) {
  if (window == UINT64_MAX) fault();
  // n solve times need n + 1 entries; the oldest supplies only its time.
  const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(window + 1, entries.size()));
  if (len < 2) return limit_bits;
  std::span<const WindowEntry> w = entries.subspan(entries.size() - len);
  const std::uint64_t n = len - 1;

  if (spacing > UINT64_MAX / 6) fault();
  const std::uint64_t max_solve = 6 * spacing;
  std::uint64_t prev = w[0].time;
  std::uint64_t weighted = 0;
  U512 sum;
  for (std::uint64_t j = 1; j <= n; ++j) {
    const WindowEntry& e = w[j];
    // A time at or before the previous one counts as one second after it, so the subtraction
    // cannot wrap. Times 100, 90, 340 give solve times 1 and 239.
    const std::uint64_t t = std::max(e.time, saturating_add(prev, 1));
    // Caps one slow block at six spacings, which limits how far a single time can ease the target.
    const std::uint64_t solve = std::min(max_solve, t - prev);
    prev = t;
    weighted = saturating_add(weighted, saturating_mul(j, solve));
    // Bits without a target add nothing to the sum, though the block still counts in n.
    if (auto target = checked_compact_to_target(e.bits)) sum += U512(*target);
  }

  const std::optional<std::uint64_t> pairs = checked_mul(n, n + 1);
  if (!pairs) fault();
  // The weighted sum if each block had taken exactly the spacing: the spacing times 1 + 2 + ... +
  // n.
  const std::uint64_t k = saturating_mul(spacing, *pairs / 2);
  const U512 denominator = U512(n) * U512(k);
  // Happens when the spacing is zero.
  if (denominator.is_zero()) return limit_bits;

  // Multiplying before dividing keeps precision, and 512 bits are enough: the sum stays below
  // 2^320 and the weight below 2^64.
  const U512 next = U512(weighted) * sum / denominator;
  const U256 limit = checked_compact_to_target(limit_bits).value_or(U256::max());
  auto narrow = next.checked_narrow<4>();
  const U256 clamped = (!narrow || *narrow > limit) ? limit : *narrow;
  // Encodes target 1, the hardest there is, since a zero target has no valid bits.
  if (clamped.is_zero()) return 0x01010000;
  return target_to_compact(clamped);
}

Result<std::uint32_t, BlockError> next_required_bits(std::uint8_t algo,
                                                     const std::array<AlgoWindow, POW_ALGORITHM_COUNT>& algos,
                                                     const NetworkParams& params) {
  if (algo > MAX_POW_ALGO) return Err{BlockError::bad_algo(algo)};
  if (params.no_retarget) return params.pow_limit_bits[algo];
  return lwma_next_bits(algos[algo].entries, LWMA_WINDOW, params.algo_target_spacing, params.pow_limit_bits[algo]);
}

bool algorithm_cap_exceeded(std::uint8_t algo, const PowWindows& windows) {
  const auto& recent = windows.recent_algos;
  if (recent.empty()) return false;
  std::array<std::size_t, POW_ALGORITHM_COUNT> counts{};
  for (std::size_t i = recent.size() - std::min(SHARE_CAP_WINDOW, recent.size()); i < recent.size(); ++i)
    if (recent[i] <= MAX_POW_ALGO) ++counts[recent[i]];
  const auto busy =
      std::count_if(counts.begin(), counts.end(), [](std::size_t c) { return c >= SHARE_CAP_BUSY_BLOCKS; });
  // The cap binds only while enough algorithms are active; otherwise a lone miner's algorithm
  // could not go on producing blocks.
  if (static_cast<std::size_t>(busy) < SHARE_CAP_BUSY_ALGOS) return false;
  // The new block is the last of its window: count the algorithm in the blocks before it.
  std::size_t own = 0;
  for (std::size_t i = recent.size() - std::min(SHARE_CAP_WINDOW - 1, recent.size()); i < recent.size(); ++i)
    if (recent[i] == algo) ++own;
  return own + 1 >= SHARE_CAP_LIMIT;
}

Status<BlockError> check_algorithm_cap(std::uint8_t algo, std::uint64_t time, std::span<const WindowEntry> recent,
                                       const PowWindows& windows, const NetworkParams& params) {
  // The entries here are the latest headers, newest last, so the back one is the parent.
  const std::uint64_t parent_time = recent.empty() ? 0 : recent.back().time;
  // The cap is lifted once the lapse has passed, so the chain cannot stall on it. With 600
  // seconds, a block 599 seconds after its parent is refused and one at 600 is accepted.
  if (algorithm_cap_exceeded(algo, windows) && time < saturating_add(parent_time, params.algo_cap_lapse))
    return Err{BlockError::cap_exceeded(algo)};
  return {};
}

Result<U256, BlockError> normalized_work(std::uint8_t algo, std::uint32_t bits, std::uint64_t time,
                                         std::uint64_t parent_time, std::uint64_t parent_height,
                                         const PowWindows& windows, const NetworkParams& params) {
  if (params.staking_epoch_blocks == 0 || params.stake_snapshot_interval == 0) fault();
  // The parent height is rounded down to its snapshot before the comparison. On mainnet parent
  // 20159 rounds to 20016, before the start at 20160, while 20303 rounds to 20160 and counts as
  // voting.
  const bool voting = parent_height >= params.staking_epoch_blocks &&
                      parent_height / params.stake_snapshot_interval * params.stake_snapshot_interval >=
                          params.voting_start_height;
  if (voting && saturating_sub(time, parent_time) >= params.committee_growth_cap) return U256{};
  // The same bound as in check_algorithm_cap: a block that passes the cap only because of the
  // lapse adds no work.
  if (time >= saturating_add(parent_time, params.algo_cap_lapse)) return U256{};
  return multi_algo_work(algo, bits, windows, params);
}

// Makes the algorithms comparable by dividing a block's work by the usual work of its algorithm
// and multiplying by the geometric mean g of all four. With usual works 8, 2, 4 and 4, g is 4: a
// block of the first algorithm with work 4 adds 4 * 4 / 8 = 2, and one with work 16 is held to g.
Result<U256, BlockError> multi_algo_work(std::uint8_t algo, std::uint32_t bits, const PowWindows& windows,
                                         const NetworkParams& params) {
  if (algo > MAX_POW_ALGO) return Err{BlockError::bad_algo(algo)};
  const U256 own = compact_to_work(bits);
  std::array<U256, POW_ALGORITHM_COUNT> value;
  // The window's entries (and the block's own bits), padded with the limit; more targets
  // (higher ranks) first, so the median place holds the median work.
  std::array<RankedBits, MAX_WINDOW_ENTRIES + 1> list;
  const auto more_target = [](const RankedBits& a, const RankedBits& b) { return a.rank > b.rank; };
  for (std::size_t i = 0; i < POW_ALGORITHM_COUNT; ++i) {
    const std::uint32_t limit_bits = params.pow_limit_bits[i];
    const U256 limit = compact_to_work(limit_bits);
    const AlgoWindow& w = windows.algos[i];
    // The block's own algorithm goes on even without earlier blocks, since its bits are an entry.
    if (i != algo && !w.has_block) {
      value[i] = limit;
      continue;
    }
    std::size_t n = 0;
    const std::size_t take = std::min(MAX_WINDOW_ENTRIES, w.entries.size());
    for (std::size_t j = w.entries.size() - take; j < w.entries.size(); ++j)
      list[n++] = RankedBits{target_rank(w.entries[j].bits), w.entries[j].bits};
    std::uint64_t idle = 0;
    if (i == algo) {
      list[n++] = RankedBits{target_rank(bits), bits};
    } else {
      idle = saturating_sub(windows.height, w.last_height);
    }
    // The newest MAX_WINDOW_ENTRIES count.
    const std::size_t first = n > MAX_WINDOW_ENTRIES ? n - MAX_WINDOW_ENTRIES : 0;
    const RankedBits pad{target_rank(limit_bits), limit_bits};
    // Padding keeps the median at the limit until enough real entries exist, so the first few
    // blocks cannot set an algorithm's value by themselves.
    for (std::size_t k = n; k < first + MAX_WINDOW_ENTRIES; ++k) list[k] = pad;
    const auto begin = list.begin() + static_cast<std::ptrdiff_t>(first);
    // Entries of equal rank have equal work, so it does not matter which of them lands on the
    // median place.
    std::nth_element(begin, begin + WORK_MEDIAN_INDEX, begin + MAX_WINDOW_ENTRIES, more_target);
    const U256 median = compact_to_work(begin[WORK_MEDIAN_INDEX].bits);
    const std::uint64_t decay =
        idle <= WORK_IDLE_GRACE ? 0 : std::min(idle - WORK_IDLE_GRACE, WORK_IDLE_DECAY_STEPS);
    // The value falls in equal steps once the grace is over; after WORK_IDLE_DECAY_STEPS of them
    // the cut is the whole median. It is never more, so the subtraction below cannot wrap.
    const U256 cut = (U256::widening_mul(median, U256(decay)) / U512(WORK_IDLE_DECAY_STEPS)).truncate<4>();
    value[i] = std::max(median - cut, limit);
  }
  const U256 g = geometric_mean_of_four(value[0], value[1], value[2], value[3]);
  // Keeps the division defined when the algorithm's value is zero.
  const U256 v = value[algo].is_zero() ? U256(1) : value[algo];
  const U512 scaled = U256::widening_mul(own, g) / U512(v);
  const U256 quotient = scaled.checked_narrow<4>().value_or(U256::max());
  return std::min(g, quotient);
}

// Takes the fourth root as nested square roots, since the product of four 256-bit values would not
// fit in 512 bits. Each root rounds down, so the pairing matters: 1, 2, 2, 4 gives 1, but 1, 4, 2,
// 2 gives 2.
U256 geometric_mean_of_four(const U256& a, const U256& b, const U256& c, const U256& d) {
  const U256 ab = integer_sqrt_u512(U256::widening_mul(a, b));
  const U256 cd = integer_sqrt_u512(U256::widening_mul(c, d));
  return integer_sqrt_u512(U256::widening_mul(ab, cd));
}

// The root of a 512-bit number is below 2^256, so the narrowing succeeds.
U256 integer_sqrt_u512(const U512& x) { return isqrt(x).checked_narrow<4>().value_or(U256::max()); }

// The lower of 1000 per unit of size and 250,000 per stake input: size 300 with one input gives
// 250,000, size 200 gives 200,000. No inputs give 0, and an overflowing input product leaves the
// size bound alone.
std::uint64_t unstake_fee_cap(std::uint64_t encoded_size, std::uint64_t stake_inputs) {
  const std::uint64_t by_size = saturating_mul(1000, encoded_size);
  const std::optional<std::uint64_t> by_inputs = checked_mul(250'000, stake_inputs);
  if (!by_inputs) return by_size;
  return std::min(by_size, *by_inputs);
}

}  // namespace qmar
