#include "node/netstats/hll.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace qmar::netstats {
namespace {

ByteArray<16> id_of(std::uint64_t i, std::uint64_t salt = 0) {
  ByteArray<16> id{};
  for (int k = 0; k < 8; ++k) id[k] = static_cast<std::uint8_t>(i >> (8 * k));
  for (int k = 0; k < 8; ++k) id[8 + k] = static_cast<std::uint8_t>(salt >> (8 * k));
  return id;
}

// The usual HyperLogLog estimate with linear counting for small sets; an analyst's
// computation, kept here to check what the sketches hold.
double estimate(const HllSketch& s) {
  const double m = HLL_REGISTERS;
  double sum = 0;
  int zeros = 0;
  for (std::uint8_t r : s.registers) {
    sum += std::ldexp(1.0, -r);
    zeros += r == 0;
  }
  double alpha = 0.7213 / (1 + 1.079 / m);
  double e = alpha * m * m / sum;
  if (e <= 2.5 * m && zeros > 0) e = m * std::log(m / zeros);
  return e;
}

// Ids 26 and 37 (little-endian counters), hashed independently with Python's hashlib.
TEST(Hll, KnownRegisterAndRank) {
  struct Case { std::uint64_t id; std::size_t index; std::uint8_t rank; };
  for (const Case& c : {Case{26, 809, 9}, Case{37, 1216, 12}}) {
    SCOPED_TRACE(c.id);
    HllSketch s;
    auto id = id_of(c.id);
    hll_add(s, id);
    for (std::size_t i = 0; i < HLL_REGISTERS; ++i) EXPECT_EQ(s.registers[i], i == c.index ? c.rank : 0);
  }
}

TEST(Hll, EstimatesWithinExpectedError) {
  // The standard error at precision 12 is 1.04 / 64, about 1.6 %; three of those is 4.9 %.
  for (std::uint64_t n : {100ull, 1000ull, 10000ull, 100000ull, 400000ull}) {
    SCOPED_TRACE(n);
    HllSketch s;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto id = id_of(i, n);
      hll_add(s, id);
    }
    EXPECT_NEAR(estimate(s), double(n), 0.049 * double(n));
  }
}

TEST(Hll, DuplicatesAddNothing) {
  HllSketch once, twice;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    auto id = id_of(i);
    hll_add(once, id);
    hll_add(twice, id);
    hll_add(twice, id);
  }
  EXPECT_EQ(once, twice);
}

TEST(Hll, MergeIsTheSketchOfTheUnion) {
  HllSketch a, b, both;
  for (std::uint64_t i = 0; i < 30000; ++i) {
    auto id = id_of(i);
    if (i < 20000) hll_add(a, id);
    if (i >= 10000) hll_add(b, id);
    hll_add(both, id);
  }
  HllSketch merged = a;
  hll_merge(merged, b);
  EXPECT_EQ(merged, both);
  HllSketch again = merged;
  hll_merge(again, a);
  EXPECT_EQ(again, merged);  // merging what is already in adds nothing
  EXPECT_NEAR(estimate(merged), 30000.0, 0.049 * 30000);
}

}  // namespace
}  // namespace qmar::netstats
