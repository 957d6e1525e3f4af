// The pools' key order is the bytes' lexicographic order, wherever two keys first differ.
#include "node/finality_pools/key_order.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace qmar::finality_pools {
namespace {

TEST(FinalityKeyLess, AgreesWithTheBytesOrder) {
  std::mt19937_64 rng(5);
  const FinalityKeyLess less;
  const std::less<BlsKey48> bytes;
  // Pairs that first differ at each byte, both ways round and by a high or a low bit, as
  // a comparison of the first eight bytes in the machine's own byte order gets wrong.
  for (std::size_t at = 0; at < 48; ++at) {
    for (const std::uint8_t bit : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      SCOPED_TRACE(at);
      BlsKey48 a;
      for (auto& b : a) b = static_cast<std::uint8_t>(rng());
      BlsKey48 b = a;
      b[at] ^= bit;
      for (std::size_t i = at + 1; i < 48; ++i) b[i] = static_cast<std::uint8_t>(rng());
      EXPECT_EQ(less(a, b), bytes(a, b));
      EXPECT_EQ(less(b, a), bytes(b, a));
      EXPECT_NE(less(a, b), less(b, a));
    }
  }
  BlsKey48 k;
  for (auto& b : k) b = static_cast<std::uint8_t>(rng());
  EXPECT_FALSE(less(k, k));
}

}  // namespace
}  // namespace qmar::finality_pools
