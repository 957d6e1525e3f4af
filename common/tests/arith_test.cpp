/*
 * Holds the 64-bit helpers to their edges: where a result stops fitting, where it clamps, and
 * where a product needs 128 bits. The basic operations run over one table whose rows serve both
 * the checked and the saturating forms. Fee rates have their own table, run in both directions,
 * and the remaining helpers are checked by single calls.
 */
#include "common/arith.h"

#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <optional>

namespace qmar {
namespace {

constexpr std::uint64_t MAX = UINT64_MAX;

// The exact results for a and b, with nullopt where one does not fit in 64 bits; difference is a -
// b, so it is empty when b is larger.
struct BinaryCase {
  std::uint64_t a, b;
  std::optional<std::uint64_t> sum, difference, product;
};

// Each row sits at an edge: zero, one, the largest value, and either side of a wrap.
constexpr BinaryCase binary_cases[] = {
    {0, 0, 0, 0, 0},
    {1, 0, 1, 1, 0},
    {0, 1, 1, std::nullopt, 0},
    {MAX, 0, MAX, MAX, 0},
    {MAX, 1, std::nullopt, MAX - 1, MAX},
    {MAX - 1, 1, MAX, MAX - 2, MAX - 1},
    {MAX, MAX, std::nullopt, 0, std::nullopt},
    {1ull << 32, 1ull << 32, 1ull << 33, 0, std::nullopt},
    {(1ull << 32) - 1, (1ull << 32) + 1, 1ull << 33, std::nullopt, MAX},
    {MAX / 2 + 1, 2, MAX / 2 + 3, MAX / 2 - 1, std::nullopt},
    {MAX / 3, 3, MAX / 3 + 3, MAX / 3 - 3, MAX},
};

// The saturating results come from the same row: a missing sum or product must clamp to MAX and a
// missing difference to 0. The row with 2^32 - 1 and 2^32 + 1 has the product 2^64 - 1, the
// largest that still fits.
TEST(Arith, CheckedAndSaturatingAgreeAtEveryEdge) {
  for (const BinaryCase& c : binary_cases) {
    SCOPED_TRACE(testing::Message() << c.a << " and " << c.b);
    EXPECT_EQ(checked_add(c.a, c.b), c.sum);
    EXPECT_EQ(checked_sub(c.a, c.b), c.difference);
    EXPECT_EQ(checked_mul(c.a, c.b), c.product);
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum.value_or(MAX));
    EXPECT_EQ(saturating_sub(c.a, c.b), c.difference.value_or(0));
    EXPECT_EQ(saturating_mul(c.a, c.b), c.product.value_or(MAX));
  }
}

TEST(Arith, MulAddAndSaturateTo64Bits) {
  EXPECT_EQ(checked_mul_add(MAX, 1, 0), MAX);
  EXPECT_EQ(checked_mul_add(MAX, 1, 1), std::nullopt);
  // 2^32 * (2^32 - 1) + (2^32 - 1) is (2^32 + 1) * (2^32 - 1), which is exactly MAX.
  EXPECT_EQ(checked_mul_add(1ull << 32, (1ull << 32) - 1, (1ull << 32) - 1), MAX);
  EXPECT_EQ(checked_mul_add(1ull << 32, 1ull << 32, 0), std::nullopt);
  EXPECT_EQ(saturate_to_u64(static_cast<u128>(MAX)), MAX);
  // The cast comes before the addition; in 64 bits MAX + 1 would wrap to 0 and the call would
  // never see a value too large.
  EXPECT_EQ(saturate_to_u64(static_cast<u128>(MAX) + 1), MAX);
  EXPECT_EQ(saturate_to_u64(5), 5u);
}

TEST(Arith, SaturatingIncrementStopsAtTheTypesLargestValue) {
  // The type is given explicitly because a bare 254 would be deduced as int, whose limit is not
  // 255.
  EXPECT_EQ(saturating_inc<std::uint8_t>(254), 255);
  EXPECT_EQ(saturating_inc<std::uint8_t>(255), 255);
  EXPECT_EQ(saturating_inc<std::uint32_t>(UINT32_MAX - 1), UINT32_MAX);
  EXPECT_EQ(saturating_inc<std::uint32_t>(UINT32_MAX), UINT32_MAX);
  EXPECT_EQ(saturating_inc<std::uint64_t>(MAX), MAX);
}

TEST(Arith, MulDivIsExactIn128Bits) {
  EXPECT_EQ(mul_div(MAX, MAX, MAX), MAX);      // the product needs 128 bits
  EXPECT_EQ(mul_div(MAX, 3, 2), std::nullopt);  // the quotient does not fit
  EXPECT_EQ(mul_div(7, 3, 2), 10u);             // rounded down
  EXPECT_EQ(mul_div(1, 1, 0), std::nullopt);
  EXPECT_EQ(mul_div(0, 0, 0), std::nullopt);
}

TEST(Arith, FeeRatesCompareByExactCrossProducts) {
  struct Case {
    std::uint64_t fee_a, size_a, fee_b, size_b;
    std::strong_ordering expected;
  };
  // In the row of close rates both divisions round down to 1. The cross products tell them apart:
  // MAX * (MAX - 2) is one less than (MAX - 1) * (MAX - 1), so the first rate is the lower.
  const Case cases[] = {
      {1000, 250, 4, 1, std::strong_ordering::equal},
      {1001, 250, 4, 1, std::strong_ordering::greater},
      {999, 250, 4, 1, std::strong_ordering::less},
      // Rates that one division would round to the same value.
      {MAX, MAX - 1, MAX - 1, MAX - 2, std::strong_ordering::less},
      {MAX, 1, MAX, 1, std::strong_ordering::equal},
      {MAX, 2, MAX - 1, 1, std::strong_ordering::less},
      // A size of 0 counts as 1.
      {5, 0, 5, 1, std::strong_ordering::equal},
      {0, 10, 0, 1, std::strong_ordering::equal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fee_a << "/" << c.size_a << " vs " << c.fee_b << "/" << c.size_b);
    EXPECT_EQ(compare_fee_rates(c.fee_a, c.size_a, c.fee_b, c.size_b), c.expected);
    // Swapping the two sides must turn less into greater and leave equal as it is, so each row
    // also tests the opposite order.
    const std::strong_ordering mirrored =
        c.expected == std::strong_ordering::less      ? std::strong_ordering::greater
        : c.expected == std::strong_ordering::greater ? std::strong_ordering::less
                                                      : std::strong_ordering::equal;
    EXPECT_EQ(compare_fee_rates(c.fee_b, c.size_b, c.fee_a, c.size_a), mirrored);
  }
}

}  // namespace
}  // namespace qmar
