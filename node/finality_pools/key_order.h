// The order of finality keys in the pools' per-key maps: the bytes' lexicographic order,
// as std::less of the arrays gives it, with the first eight bytes compared as one number.
// Keys are spread uniformly, so those eight bytes settle nearly every comparison on the way
// down a tree of thousands of keys, where std::less called memcmp out of line for each one:
// filing 50,000 votes under new keys took some 8 % less time in either pool.
#pragma once

#include <cstdint>
#include <cstring>

#include "consensus/transaction.h"

namespace qmar::finality_pools {

struct FinalityKeyLess {
  bool operator()(const BlsKey48& a, const BlsKey48& b) const {
    std::uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    return std::memcmp(a.data() + 8, b.data() + 8, a.size() - 8) < 0;
  }
};

}  // namespace qmar::finality_pools
