// The relay's load and fullness: deposits per minute over the last day, and the rules that
// turn the load of the last ten minutes and the store's fullness into stamp bits. Kept in
// memory only, under the store's lock; a restart begins with an empty ring.
#pragma once

#include <array>
#include <cstdint>

namespace qmar {

inline constexpr std::uint64_t RING_MINUTES = 1'440;
// The minutes whose deposits make "the load of the last ten minutes".
inline constexpr std::uint64_t LOAD_MINUTES = 10;
// Ten-minute spans in a day: total / this is the day's average per ten minutes.
inline constexpr std::uint64_t LOAD_SPANS_PER_DAY = RING_MINUTES / LOAD_MINUTES;

struct DepositRing {
  std::array<std::uint32_t, RING_MINUTES> slots{};  // Unix minute m in slot m mod 1440
  std::uint64_t current_minute = 0;                 // the minute last rolled to
  std::uint64_t total = 0;                          // the sum of the slots
};

DepositRing new_deposit_ring(std::uint64_t now);
// Advances the ring to the minute of `now`, clearing the minutes passed over; a clock that
// stepped back changes nothing.
void roll_ring(DepositRing& ring, std::uint64_t now);
// One deposit in the current minute (saturating).
void count_deposit(DepositRing& ring);
// 0 to 4: how far the last ten minutes run above the larger of the baseline and the day's
// average per ten minutes (below 2x, 4x, 8x, 16x).
std::uint32_t required_load_bits(const DepositRing& ring, std::uint64_t baseline_deposits);

// 4 at 75 % of either capacity, 2 at 50 %, else 0.
std::uint32_t fullness_bits(std::uint64_t stored_items, std::uint64_t stored_bytes,
                            std::uint64_t max_total_items, std::uint64_t max_total_bytes);
// load + fullness + configured, at most 24.
std::uint32_t base_stamp_bits(std::uint32_t load_bits, std::uint32_t fullness_bits, std::uint32_t stamp_bits);

}  // namespace qmar
