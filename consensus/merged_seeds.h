// Merged RandomX seeds: a RandomX block proven by a Monero proof may name the seed of the
// Monero chain it was mined with instead of the native seed. Such seeds are tracked per
// block, with limits on how long they live and how fast a chain may switch between them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/codec.h"
#include "common/hash.h"
#include "common/result.h"
#include "consensus/errors.h"

namespace qmar {

// A merged seed lives at most this many blocks past its introduction (difference <= 6143)...
inline constexpr std::uint64_t MERGED_SEED_MAX_AGE = 6143;
// ...and lapses this many blocks after its last use (difference < 360).
inline constexpr std::uint64_t MERGED_SEED_IDLE_LIMIT = 360;
// A different merged seed may not be introduced within this many blocks of another (< 129).
inline constexpr std::uint64_t MERGED_SEED_SWITCH_WINDOW = 129;
inline constexpr std::size_t MAX_TRACKED_SEEDS = 3;
inline constexpr std::size_t MAX_SEED_INTRODUCTIONS = 64;

struct TrackedSeed {
  Hash256 seed;
  std::uint64_t introduced = 0;  // height of its first use
  std::uint64_t last_seen = 0;   // height of its latest use
  friend bool operator==(const TrackedSeed&, const TrackedSeed&) = default;
};

struct SeedIntroduction {
  std::uint64_t height = 0;
  Hash256 seed;
  friend bool operator==(const SeedIntroduction&, const SeedIntroduction&) = default;
};

struct MergedSeedState {
  std::vector<TrackedSeed> tracked;             // at most 3
  std::vector<SeedIntroduction> introductions;  // at most 64
  friend bool operator==(const MergedSeedState&, const MergedSeedState&) = default;
};

// How check_merged_seed admits a seed.
struct SeedAdmission {
  enum class Kind : std::uint8_t { LiveTracked, New, NewDisplacing };
  Kind kind = Kind::New;
  Hash256 displaced;  // NewDisplacing: the tracked seed the new one replaces
  friend bool operator==(const SeedAdmission&, const SeedAdmission&) = default;
};

bool seed_is_live(const TrackedSeed& t, std::uint64_t h);

// SeedNotAllowed when a different seed was introduced fewer than 129 blocks before h.
Result<SeedAdmission, BlockError> check_merged_seed(const MergedSeedState& state, const Hash256& seed,
                                                    std::uint64_t h);
// The state after a block at height h uses the seed: expired entries dropped, the seed
// refreshed or added (displacing the live seed used longest ago when three are live).
Result<MergedSeedState, BlockError> apply_merged_seed(const MergedSeedState& state,
                                                      const Hash256& seed, std::uint64_t h);
// The live seed used most recently (ties: the greater seed bytes), for new merged-mining
// templates; none when no seed is live.
std::optional<Hash256> select_merged_seed(const MergedSeedState& state, std::uint64_t h);

std::vector<TrackedSeed> collect_recent_seeds(const std::vector<TrackedSeed>& tracked, std::uint64_t h);
std::vector<const TrackedSeed*> collect_recent_seed_refs(const std::vector<TrackedSeed>& tracked,
                                                         std::uint64_t h);
std::vector<SeedIntroduction> collect_seed_window(const std::vector<SeedIntroduction>& introductions,
                                                  std::uint64_t h);

// The native RandomX seed: the block id at each multiple of RANDOMX_SEED_EPOCH, used from
// RANDOMX_SEED_LAG blocks after it.
inline constexpr std::uint64_t RANDOMX_SEED_EPOCH = 2048;
inline constexpr std::uint64_t RANDOMX_SEED_LAG = 64;

// Height of the ancestor whose block id is the native RandomX seed of a block at height n:
// 0 up to 2112, else (n - 65) rounded down to a multiple of 2048 (a 2048-block epoch with
// a 64-block lag).
std::uint64_t native_seed_height(std::uint64_t n);

void encode_merged_seed_state(const MergedSeedState& state, Encoder& e);
DecodeResult<MergedSeedState> decode_merged_seed_state(Decoder& d);

}  // namespace qmar
