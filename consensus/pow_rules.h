// Proof-of-work arithmetic shared by the four algorithms: compact difficulty bits and their
// 256-bit targets, the work a block adds, the per-algorithm retarget (a linearly weighted
// moving average over the algorithm's own last 60 blocks), median time past, the share cap
// that keeps one algorithm from holding more than 40 of the last 100 blocks, and the
// normalised multi-algorithm work that the chain sums into chain work.
//
// Everything here is pure and exact: targets and work are 256-bit, sums and products that
// could pass 256 bits are 512-bit, and u64 quantities saturate where the rules say so.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "common/uint256.h"
#include "consensus/errors.h"
#include "consensus/merged_seeds.h"
#include "consensus/params.h"

namespace qmar {

// The header's algorithm byte. Bytes above 3 are refused everywhere with BadAlgo.
enum class PowAlgorithm : std::uint8_t { sha256d = 0, scrypt = 1, randomx = 2, kawpow = 3 };
inline constexpr std::uint8_t MAX_POW_ALGO = 3;

// Exactly "sha256d", "scrypt", "randomx" or "kawpow" (case-sensitive); nothing otherwise.
std::optional<PowAlgorithm> parse_pow_algorithm(std::string_view text);
std::string_view pow_algorithm_name(PowAlgorithm algo);

// ---- Compact bits, targets and work ----

// The target of compact bits: none for a set sign bit (0x00800000), a zero mantissa, a value
// past 256 bits or a zero target.
std::optional<U256> checked_compact_to_target(std::uint32_t bits);
// The canonical compact form of a target (never with the sign bit).
std::uint32_t target_to_compact(const U256& target);
// floor(2^256 / (target + 1)); zero for bits without a target.
U256 compact_to_work(std::uint32_t bits);

// The header's target: BadAlgo for an algorithm byte above 3, BadBits for bits without a
// target or easier than the algorithm's network limit.
Result<U256, BlockError> checked_target(std::uint32_t bits, std::uint8_t algo, const NetworkParams& params);
// Whether the hash, read in that byte order, is at most the target.
bool hash_meets_target(const Hash256& hash, bool little_endian, const U256& target);
// A big-endian hash against bits no easier than the genesis bits: BadBits or InsufficientWork.
Status<BlockError> check_hash_against_bits(const Hash256& hash, std::uint32_t bits, const NetworkParams& params);

// ---- History of the chain before a block ----

struct WindowEntry {
  std::uint64_t time = 0;
  std::uint32_t bits = 0;
  std::uint8_t algo = 0;
  friend bool operator==(const WindowEntry&, const WindowEntry&) = default;
};

inline constexpr std::size_t MAX_WINDOW_ENTRIES = 101;
inline constexpr std::size_t MAX_RECENT_ALGOS = 100;

// Median time past: the median of the last 11 block times, whatever their algorithms.
inline constexpr std::size_t MEDIAN_TIME_WINDOW = 11;

// The share cap: over the last SHARE_CAP_WINDOW blocks, while at least SHARE_CAP_BUSY_ALGOS
// algorithms have SHARE_CAP_BUSY_BLOCKS or more, no algorithm may reach SHARE_CAP_LIMIT.
inline constexpr std::size_t SHARE_CAP_WINDOW = MAX_RECENT_ALGOS;
inline constexpr std::size_t SHARE_CAP_BUSY_BLOCKS = 10;
inline constexpr std::size_t SHARE_CAP_BUSY_ALGOS = 3;
inline constexpr std::size_t SHARE_CAP_LIMIT = 41;

// Multi-algorithm work: each algorithm's typical work is the median of its last
// MAX_WINDOW_ENTRIES blocks (padded with the limit), cut by 1/75 for each block past the
// first 25 that the algorithm has been idle, down to the limit after 100 idle blocks.
inline constexpr std::size_t WORK_MEDIAN_INDEX = MAX_WINDOW_ENTRIES / 2;
inline constexpr std::uint64_t WORK_IDLE_GRACE = 25;
inline constexpr std::uint64_t WORK_IDLE_DECAY_STEPS = 75;

struct AlgoWindow {
  bool has_block = false;        // some block of this algorithm lies in the history
  std::uint64_t last_height = 0;  // height of the algorithm's latest block
  std::vector<WindowEntry> entries;  // at most 101, oldest first
  friend bool operator==(const AlgoWindow&, const AlgoWindow&) = default;
};

// The per-algorithm history up to and including the parent of the block being checked.
struct PowWindows {
  std::array<AlgoWindow, POW_ALGORITHM_COUNT> algos;
  std::vector<std::uint8_t> recent_algos;  // at most 100, oldest first, ending with the parent
  MergedSeedState seeds;                   // merged RandomX seeds at the parent
  std::uint64_t height = 0;                // of the block being checked
  friend bool operator==(const PowWindows&, const PowWindows&) = default;
};

// What the contextual header check is handed for one header.
struct HeaderCheckContext {
  std::vector<WindowEntry> recent;  // the last MEDIAN_TIME_WINDOW blocks of all algorithms, ending with the parent
  PowWindows windows;
  Hash256 expected_seed;  // the native RandomX seed for the block's height
};

// ---- Time and retarget ----

// The median of the last (up to) 11 times; the upper middle for an even count; 0 when empty.
std::uint64_t median_time_past(std::span<const WindowEntry> entries);

inline constexpr std::uint64_t LWMA_WINDOW = 60;

// The next bits from one algorithm's entries (oldest first): a linearly weighted average of
// solve times (each clamped to 1 .. 6T seconds) against the sum of targets, clamped to the limit.
std::uint32_t lwma_next_bits(std::span<const WindowEntry> entries, std::uint64_t window,
                             std::uint64_t spacing, std::uint32_t limit_bits);
// The bits a block of the algorithm must carry (the template's bits): BadAlgo above 3.
Result<std::uint32_t, BlockError> next_required_bits(std::uint8_t algo,
                                                     const std::array<AlgoWindow, POW_ALGORITHM_COUNT>& algos,
                                                     const NetworkParams& params);

// ---- Share cap ----

// Whether one more block of `algo` would make 41 or more of the last 100, while the cap is in
// force (at least three algorithms with 10 or more of the last 100). The contextual check
// refuses only while the header's time is under the parent's time + algo_cap_lapse.
bool algorithm_cap_exceeded(std::uint8_t algo, const PowWindows& windows);

// The share-cap rule of the contextual header check: CapExceeded when the cap is exceeded and
// the header's time is below the parent's time (the last of `recent`, 0 when empty) plus
// algo_cap_lapse (saturating).
Status<BlockError> check_algorithm_cap(std::uint8_t algo, std::uint64_t time, std::span<const WindowEntry> recent,
                                       const PowWindows& windows, const NetworkParams& params);

// ---- Work ----

// What a block adds to chain work: zero for a block 600 s or more after its parent (or, while
// block voting is active, committee_growth_cap seconds or more), else multi_algo_work.
Result<U256, BlockError> normalized_work(std::uint8_t algo, std::uint32_t bits, std::uint64_t time,
                                         std::uint64_t parent_time, std::uint64_t parent_height,
                                         const PowWindows& windows, const NetworkParams& params);
// The block's work scaled into the geometric mean of the four algorithms' typical work.
Result<U256, BlockError> multi_algo_work(std::uint8_t algo, std::uint32_t bits, const PowWindows& windows,
                                         const NetworkParams& params);
U256 geometric_mean_of_four(const U256& a, const U256& b, const U256& c, const U256& d);
// The floor square root.
U256 integer_sqrt_u512(const U512& x);

// ---- Unstaking ----

// The largest fee an unstaking transaction may pay: min(1000 * size, 250,000 * stake inputs).
std::uint64_t unstake_fee_cap(std::uint64_t encoded_size, std::uint64_t stake_inputs);

}  // namespace qmar
