/*
 * Checks the 256-bit and 512-bit integers against known answers, at the edges where results wrap
 * or are refused, and against identities on seeded random operands. Table constants are hex text
 * that passes through one parsing helper, so the tables rely on from_hex being right. The random
 * tests let operations check one another: a quotient is multiplied back in double width, and a
 * root is squared again. The last test runs the same arithmetic in constant expressions, where a
 * wrong result stops the build instead of failing at run time.
 */
#include "common/uint256.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/bytes.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

// Parses a test constant. ASSERT macros cannot be used in a function that returns a value, so a
// bad constant is recorded as a failure and zero is returned to let the caller carry on.
template <std::size_t N>
BigUint<N> H(std::string_view hex) {
  auto v = BigUint<N>::from_hex(hex);
  EXPECT_TRUE(v.has_value()) << hex;
  return v.value_or(BigUint<N>{});
}
U256 H256(std::string_view hex) { return H<4>(hex); }
U512 H512(std::string_view hex) { return H<8>(hex); }

// Values below were computed independently with arbitrary-precision integers.

TEST(Uint256, ByteOrderConversions) {
  Bytes seq(32);
  // Byte i holds the value i, so any misplaced byte shows up in the limbs. Read big-endian, bytes
  // 00 to 07 form the top limb, limbs[3]; read little-endian, they form limbs[0] with 07 as its
  // highest byte.
  for (std::size_t i = 0; i < 32; ++i) seq[i] = static_cast<std::uint8_t>(i);
  U256 be = *U256::from_be(seq);
  U256 le = *U256::from_le(seq);
  EXPECT_EQ(be.limbs[3], 0x0001020304050607u);
  EXPECT_EQ(be.limbs[0], 0x18191a1b1c1d1e1fu);
  EXPECT_EQ(le.limbs[0], 0x0706050403020100u);
  EXPECT_EQ(le.limbs[3], 0x1f1e1d1c1b1a1918u);
  EXPECT_EQ(be.to_hex(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto be_bytes = be.to_be();
  const auto le_bytes = le.to_le();
  EXPECT_EQ(Bytes(be_bytes.begin(), be_bytes.end()), seq);
  EXPECT_EQ(Bytes(le_bytes.begin(), le_bytes.end()), seq);
  std::array<std::uint8_t, 32> arr{};
  std::copy(seq.begin(), seq.end(), arr.begin());
  // A fixed-size array selects the overload that returns a plain value, so unlike the Bytes calls
  // above there is no optional to dereference.
  EXPECT_EQ(U256::from_be(arr), be);
  EXPECT_EQ(U256::from_le(arr), le);
  // The two orders are each other's reversal.
  Bytes rev(seq.rbegin(), seq.rend());
  EXPECT_EQ(*U256::from_le(rev), be);

  // 64-byte forms of U512: a single 1 in the first byte.
  Bytes one(64, 0);
  one[0] = 1;
  EXPECT_EQ(*U512::from_le(one), U512(1));
  // The first big-endian byte is the most significant of 64, so its lowest bit has weight 8 * 63 =
  // 504.
  EXPECT_EQ(*U512::from_be(one), U512::pow2(504));
  EXPECT_EQ(U512::pow2(504).to_be()[0], 1);

  // Wrong lengths are refused.
  EXPECT_FALSE(U256::from_le(Bytes(31)).has_value());
  EXPECT_FALSE(U256::from_be(Bytes(33)).has_value());
  // 32 bytes would suit U256, but a shorter input is not zero-extended to the wider type.
  EXPECT_FALSE(U512::from_le(Bytes(32)).has_value());
}

TEST(Uint256, TextForms) {
  EXPECT_EQ(U256::max().to_decimal(),
            "115792089237316195423570985008687907853269984665640564039457584007913129639935");
  EXPECT_EQ(U256{}.to_decimal(), "0");
  // 10^19 is the chunk to_decimal divides by. The first division leaves quotient 1 and remainder
  // 0, and that zero remainder must still be written as 19 digits before the leading 1.
  EXPECT_EQ(U256(10'000'000'000'000'000'000ull).to_decimal(), "10000000000000000000");
  // 10^38 gives two zero chunks in a row, so the padding has to hold for inner chunks as well.
  EXPECT_EQ((U256(10'000'000'000'000'000'000ull) * U256(10'000'000'000'000'000'000ull)).to_decimal(),
            "100000000000000000000000000000000000000");
  EXPECT_EQ(H256("FfFf"), U256(0xffff));
  for (std::string_view bad : {"", "0x1", "g", " 1", "1-"})
    EXPECT_FALSE(U256::from_hex(bad).has_value()) << bad;
  // The limit is on the digit count, 64 for U256, not on the value.
  EXPECT_FALSE(U256::from_hex(std::string(65, '1')).has_value());
  EXPECT_TRUE(U256::from_hex(std::string(64, 'f')).has_value());
}

TEST(Uint256, ZeroAndMaxEdges) {
  const U256 zero{}, max = U256::max();
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(max.bit_length(), 256u);
  EXPECT_EQ(zero.bit_length(), 0u);
  // The carry has to ripple through all four limbs, and the borrow on the next line does the same
  // in reverse.
  EXPECT_EQ(max + 1, zero);
  EXPECT_EQ(zero - 1, max);
  EXPECT_FALSE(checked_add(max, U256(1)).has_value());
  EXPECT_FALSE(checked_sub(zero, U256(1)).has_value());
  // Comparing an optional with a plain value is true only if it holds a value, so this also checks
  // that the addition was not refused.
  EXPECT_EQ(checked_add(max - 1, U256(1)), max);
  EXPECT_EQ(checked_sub(max, max), zero);
  EXPECT_EQ(saturating_add(max, U256(5)), max);
  EXPECT_EQ(saturating_sub(U256(3), U256(5)), zero);
  // max * max = 2^512 - 2^257 + 1.
  EXPECT_EQ(max * max, U256(1));
  EXPECT_FALSE(checked_mul(max, U256(2)).has_value());
  EXPECT_EQ(checked_mul(max, U256(1)), max);
  // The full product is 2^512 - 2^257 + 1. Since U512::max() is 2^512 - 1, the constant to add
  // back is 2.
  EXPECT_EQ(U256::widening_mul(max, max), U512::max() - U512::pow2(257) + 2);
  // Division by one and by itself, and by zero reported.
  EXPECT_EQ(max / 1, max);
  EXPECT_EQ(max % 1, zero);
  EXPECT_EQ(max / max, U256(1));
  EXPECT_EQ(zero / max, zero);
  EXPECT_FALSE(checked_div(max, zero).has_value());
  EXPECT_FALSE(checked_mod(max, zero).has_value());
  // The plain operators do not report a zero divisor: the quotient becomes max and the remainder
  // is the dividend.
  EXPECT_EQ(U256(7) / zero, max);
  EXPECT_EQ(U256(7) % zero, U256(7));
  EXPECT_EQ(isqrt(zero), zero);
  // The root is 2^128 - 1, because (2^128)^2 = 2^256 is already one more than max.
  EXPECT_EQ(isqrt(max), H256("ffffffffffffffffffffffffffffffff"));
  EXPECT_EQ(U512::max() / 1, U512::max());
  EXPECT_FALSE(checked_add(U512::max(), U512(1)).has_value());
}

TEST(Uint256, OrderingIsNumeric) {
  // The low limb of 2^64 is 0 and that of 1 is 1, so a comparison that began at the low limb would
  // get this wrong.
  EXPECT_LT(U256(1), U256::pow2(64));
  EXPECT_LT(U256::pow2(64) - 1, U256::pow2(64));
  EXPECT_GT(U256::pow2(255), U256::max() >> 1);
  EXPECT_EQ(U256::pow2(255) - 1, U256::max() >> 1);
  EXPECT_LT(U256::max() - 1, U256::max());
}

TEST(Uint256, BlockWorkOfGenesisDifficulty) {
  // 2^256 / (t + 1) for compact 0x1d00ffff (t = 0xffff << 208), computed in 256 bits.
  const U256 target = U256(0xffff) << 208;
  EXPECT_EQ(target, H256("00000000ffff0000000000000000000000000000000000000000000000000000"));
  // 2^256 itself does not fit in 256 bits. ~t equals 2^256 - 1 - t, which is 2^256 - (t + 1), so
  // dividing it by t + 1 gives exactly one less than the wanted quotient, and the final + 1
  // restores it.
  const U256 work = (~target) / (target + 1) + 1;
  EXPECT_EQ(work, U256(0x100010001ull));
}

TEST(Uint256, DivisionKnownAnswers) {
  struct Case { const char *a, *b, *q, *r; };
  // These rows reach the three ways through checked_divmod: a dividend below the divisor (quotient
  // 0), a divisor of one limb, and long division by a divisor of two limbs.
  const Case cases256[] = {
      {"240c5c7fd0a6a3a4506513270e269e0d37f2a74de4", "476c9531985d", "81347e64a11fb8431b32257ad623e4", "e9a9ae8e410"},
      {"3ac36f03675a1600a35a099950d8", "4b9c7bec", "c6f5233c8a639d01c95e", "30eb8430"},
      {"285c2cc39263059f28c105d1fb17c2390c192cfd3ac94af0f21ddb6", "7cf5e0cb1e29c",
       "52aefd4b3c622e5578b2554f82cc7184463b2f32b8", "57010a2608596"},
      {"2885edbc496cb8e81973e0becd7b0", "9221e27a1c08a6a63ec24ede6a4", "46", "90a9cee5c25b56a44abf2dfc6d8"},
      {"269876f82e44158bae97ba94d0eda82f8f6d0558", "b64ce4228c38fb2918f135d2", "3632e60fcdaf1c57",
       "91538b255885c632bf02c2fa"},
      {"1907a70c3", "c6f877186d76b07e881ed162ae2eb154", "0", "1907a70c3"},
      {"15c90a9587403e430ec66a78795e761d17731af10", "63d1b2f14c94", "37df184ac3751a550e5041b2a5256", "4913e3528d58"},
  };
  for (const auto& c : cases256) {
    EXPECT_EQ(H256(c.a) / H256(c.b), H256(c.q)) << c.a << " / " << c.b;
    EXPECT_EQ(H256(c.a) % H256(c.b), H256(c.r)) << c.a << " % " << c.b;
  }
  // The divisors here all have more than 16 hex digits, so they span at least two limbs and go
  // through the long division.
  const Case cases512[] = {
      {"183a7f92a3af4d46b0a18e8830e07bc", "3afd7d2caf82eeeacbe2", "6925029496a", "11e60f2be05b5a802a28"},
      {"2d70820fe119a72d174c9df6acc011cdd9474031b7f26144b98289fcd59a54a7bb1fee08f57124242",
       "52d514f426dcbb394fb36bb2d420f0f88080b10a3d6b2aa05e11ab2715945", "8c6f321ac06455bdf46d",
       "1a6350a954148a4dbe23d02a50927b2d97bf4043d742662be96d682c87be1"},
      {"11e7e62aa0a1df9fd789c6539382b0537e65affb2297631a992f0ce583505c6af0758d5563dab2cd31ee315128862c33a4fb774eb52"
       "48db40af",
       "5bd0561e6211c70cf49952399",
       "31ed10325dda40fbf404cd96f134c8f61ed82b9305b5370c89e556df658696f851e5d331213b3d8c0d33adbd0c",
       "56c7cd4279899ada23130a083"},
  };
  for (const auto& c : cases512) {
    EXPECT_EQ(H512(c.a) / H512(c.b), H512(c.q)) << c.a << " / " << c.b;
    EXPECT_EQ(H512(c.a) % H512(c.b), H512(c.r)) << c.a << " % " << c.b;
  }
}

TEST(Uint256, MultiplicationKnownAnswers) {
  struct Case { const char *a, *b, *p; };
  const Case cases[] = {
      {"f2f2a96fb1a14a0f9e77f1b103cdf1582b0eab477d26415479c", "374b6e36aab0d1bc52d9230d977ee22571594720771f8ca81811",
       "3479b816c8dd5f70515f2acbb18bcb5ad723146062df0a9485e2e9beb88a0e47c3220986cdb70413e4c75776c622f5ef280615c"},
      {"57635bd86d40fc891b4a6a50df4db4d66a3a", "526bb7dbd2d1c9af0153e7c2a26a2c0bd3b1287fff52ddf5d",
       "1c2298b5c712e19aa8f78995f439474802b048156e0e1047c66e6367a5f1d7f8949b6ba4c32e1a69f1d12"},
      {"96d0ccd4c28c2e7c26847f0316909e", "204311d6482c9cbc43435cc5",
       "13019cc24eaacd1ad0a503c43627ba504a1cee9c28cda2afb01196"},
  };
  for (const auto& c : cases) {
    const U512 full = H512(c.p);
    EXPECT_EQ(U256::widening_mul(H256(c.a), H256(c.b)), full);
    EXPECT_EQ(H256(c.a) * H256(c.b), full.truncate<4>());
    // checked_mul must succeed exactly when the upper four limbs of the full product are zero. The
    // third row fits in 256 bits, while the first two do not.
    EXPECT_EQ(checked_mul(H256(c.a), H256(c.b)).has_value(), full.checked_narrow<4>().has_value());
    // Both factors are below 2^256, so the wrapping U512 product loses nothing and must equal the
    // widened one.
    EXPECT_EQ(U512(H256(c.a)) * U512(H256(c.b)), full);
  }
}

TEST(Uint256, SquareRootKnownAnswers) {
  struct Case { const char *x, *root; };
  const Case cases[] = {
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
       "ffffffffffffffffffff",
       "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
      {"10000000000000000000000000000000000000000000000000000000000000000", "100000000000000000000000000000000"},
      {"800000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000",
       "b504f333f9de6484597d89b3754abe9f1d6f60ba893ba84ced17ac8583339915"},
      {"6374b89c5ffca174840f6ce8da80436fed8f0e2c8702bb9", "27e41b3246bec9b16e398115"},  // a perfect square
      {"6374b89c5ffca174840f6ce8da80436fed8f0e2c8702bb8", "27e41b3246bec9b16e398114"},  // one below it
      {"243eef9c1caaf75e8766ed88daf4016b4013ef", "6053c5988456c0c3761"},
      {"f83f73f16dbf4a8b2b0c4312d20203626f3fe39c0", "3f06064ed149ddb417dc4"},
      {"1", "1"},
      {"3", "1"},
      {"4", "2"},
  };
  // The small rows can be followed by hand. For 4 the start is 2^2 = 4, the next value is (1 + 4)
  // >> 1 = 2, and the one after is 2 again, so it stops at 2. For 3 the start is 2, then 1, then
  // (3 + 1) >> 1 = 2, which is no decrease, so the result is 1.
  for (const auto& c : cases) EXPECT_EQ(isqrt(H512(c.x)), H512(c.root)) << c.x;
}

TEST(Uint256, ShiftsAndBits) {
  const U256 one(1);
  EXPECT_EQ(one << 255, U256::pow2(255));
  // A count equal to the width must give zero; it may not reach the built-in limb shift, where a
  // count of 64 is undefined.
  EXPECT_EQ(one << 256, U256{});
  EXPECT_EQ(U256::max() >> 256, U256{});
  EXPECT_EQ(U256::max() >> 255, one);
  // The shifts group from the left: the first drops the top 200 bits and the second brings the
  // remaining 56 ones back down.
  EXPECT_EQ(U256::max() << 200 >> 200, U256::max() >> 200);
  // 68 is one whole limb plus 4 bits, so result limbs are joined from two neighbouring source
  // limbs. The right shift by 73, one limb plus 9 bits, tests the same joining the other way.
  EXPECT_EQ(H256("123456789abcdef0fedcba9876543210") << 68,
            H256("123456789abcdef0fedcba987654321000000000000000000"));
  EXPECT_EQ(H256("123456789abcdef0fedcba987654321000000000000000000") >> 73,
            H256("91a2b3c4d5e6f787f6e5d4c3b2a190"));
  EXPECT_EQ(checked_shl(one, 255), U256::pow2(255));
  EXPECT_FALSE(checked_shl(one, 256).has_value());
  // 3 has two significant bits, and 2 + 255 = 257 exceeds the width, so its upper bit would be
  // lost.
  EXPECT_FALSE(checked_shl(U256(3), 255).has_value());
  // Zero has no set bit to lose, so any count is accepted for it.
  EXPECT_EQ(checked_shl(U256{}, 1000), U256{});
  EXPECT_TRUE(U256::pow2(70).bit(70));
  EXPECT_FALSE(U256::pow2(70).bit(69));
  EXPECT_EQ(U256::pow2(70).bit_length(), 71u);
  // The xor clears bit 3 of an all-ones value, which leaves 0111 in the low four bits.
  EXPECT_EQ((U256::max() ^ U256::pow2(3)) & U256(0xf), U256(0x7));
  EXPECT_EQ(U512(U256::max()).bit_length(), 256u);
  EXPECT_FALSE(U512::pow2(256).checked_narrow<4>().has_value());
  EXPECT_EQ(U512(U256::max()).checked_narrow<4>(), U256::max());
}

// Random operands whose limbs favour 0, 1, the top bit and all-ones (where carries,
// borrows and the quotient-digit correction of long division happen), checked
// against the defining identities of each operation.
template <std::size_t N>
BigUint<N> edgy(std::mt19937_64& rng) {
  BigUint<N> v;
  // Only the lowest 1 to N limbs are filled and the others stay zero, so operands differ in length
  // and division meets many combinations of dividend and divisor size.
  const std::size_t used = 1 + rng() % N;
  for (std::size_t i = 0; i < used; ++i) {
    switch (rng() % 6) {
      case 0: v.limbs[i] = 0; break;
      case 1: v.limbs[i] = ~std::uint64_t{0}; break;
      case 2: v.limbs[i] = std::uint64_t{1} << 63; break;
      case 3: v.limbs[i] = (std::uint64_t{1} << 63) - 1; break;
      case 4: v.limbs[i] = 1; break;
      default: v.limbs[i] = rng(); break;
    }
  }
  return v;
}

template <std::size_t N>
void check_identities(std::uint64_t seed) {
  // The seed is fixed and mt19937_64 has a standardised sequence, so a failing case comes back on
  // the next run.
  std::mt19937_64 rng(seed);
  for (int iter = 0; iter < 20000; ++iter) {
    const BigUint<N> a = edgy<N>(rng), b = edgy<N>(rng);
    // Addition and subtraction are inverse, and overflow exactly when the sum wraps.
    EXPECT_EQ((a + b) - b, a);
    // a + b wraps here, and a wrapped sum is always smaller than either operand: max + 1 gives 0,
    // which is below max.
    EXPECT_EQ(checked_add(a, b).has_value(), a + b >= a);
    EXPECT_EQ(checked_sub(a, b).has_value(), a >= b);
    // edgy can return zero, which has no quotient. The checks above still cover it.
    if (b.is_zero()) continue;
    auto dm = BigUint<N>::checked_divmod(a, b);
    ASSERT_TRUE(dm.has_value());
    ASSERT_LT(dm->rem, b);
    // q * b + r == a exactly, in double width.
    auto prod = BigUint<N>::widening_mul(dm->quot, b);
    // The sum should rebuild a, which fills at most the lower half of the double width, so a carry
    // out of the top means a wrong quotient or remainder.
    auto [sum, carry] = BigUint<2 * N>::overflowing_add(prod, BigUint<2 * N>(dm->rem));
    ASSERT_FALSE(carry);
    ASSERT_EQ(sum, BigUint<2 * N>(a)) << a << " / " << b;
  }
}

// The two widths are separate instantiations, and different seeds give them different operand
// streams.
TEST(Uint256, RandomIdentitiesHold256) { check_identities<4>(1); }
TEST(Uint256, RandomIdentitiesHold512) { check_identities<8>(2); }

TEST(Uint256, SquareRootIsFloorOnRandomValues) {
  std::mt19937_64 rng(3);
  for (int iter = 0; iter < 2000; ++iter) {
    const U512 x = edgy<8>(rng);
    const U512 r = isqrt(x);
    // With the root below 2^256, the plain product r * r on the next line cannot wrap, so
    // comparing it with x is meaningful.
    ASSERT_LE(r.bit_length(), 256u);
    ASSERT_LE(r * r, x);
    const U512 r1 = r + 1;
    // (r + 1)^2 > x, checked without wrapping.
    auto sq = U512::widening_mul(r1, r1);
    ASSERT_GT(sq, BigUint<16>(x)) << x;
  }
  // Exact squares and their predecessors, where a start below the root would show.
  for (int iter = 0; iter < 2000; ++iter) {
    // Roots are drawn from 256 bits so that their squares fit in U512.
    const U512 r = U512(edgy<4>(rng));
    // For r = 0, sq - 1 would wrap to the maximum and r - 1 would not be its root.
    if (r.is_zero()) continue;
    const U512 sq = r * r;
    ASSERT_EQ(isqrt(sq), r) << r;
    ASSERT_EQ(isqrt(sq - 1), r - 1) << r;
  }
  // Compile-time evaluation takes the other start and agrees.
  constexpr U512 big = U512::max() >> 7;
  constexpr U512 ct = isqrt(big);
  EXPECT_EQ(ct, isqrt(big));
}

TEST(Uint256, UsableInConstantExpressions) {
  constexpr U256 t = U256(0xffff) << 208;
  constexpr U256 w = (~t) / (t + 1) + 1;
  static_assert(w == U256(0x100010001ull));
  // Start 2^4 = 16, then (9 + 16) >> 1 = 12, then 12 again, which ends the iteration.
  static_assert(isqrt(U512(144)) == U512(12));
  // Dereferencing an empty optional is not a constant expression, so a refused parse would also
  // stop the build.
  static_assert(U256::from_hex("ff")->low_u64() == 255);
  // The sizes show that the limbs are the only storage, with no padding or extra fields.
  static_assert(std::is_trivially_copyable_v<U256> && sizeof(U256) == 32 && sizeof(U512) == 64);
}

}  // namespace
}  // namespace qmar
