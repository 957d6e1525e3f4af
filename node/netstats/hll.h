// HyperLogLog sketches of note ids: the same id added twice changes nothing, so a seed
// server counts distinct nodes without keeping any id.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace qmar::netstats {

inline constexpr std::size_t HLL_REGISTERS = 4096;  // precision 12
inline constexpr std::uint8_t HLL_MAX_RANK = 53;

// Every register holds 0 to HLL_MAX_RANK; a new sketch is all zero.
struct HllSketch {
  std::array<std::uint8_t, HLL_REGISTERS> registers{};
  friend bool operator==(const HllSketch&, const HllSketch&) = default;
};

// Adds `item` (a note id) to the sketch.
void hll_add(HllSketch& sketch, ByteSpan item);

// Folds `other` into `into`: the result is the sketch of the union of both item sets.
void hll_merge(HllSketch& into, const HllSketch& other);

}  // namespace qmar::netstats
