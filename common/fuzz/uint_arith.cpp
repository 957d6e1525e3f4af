// Checks the defining identities of U256/U512 division, multiplication, shifts and the
// integer square root on operands taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/uint256.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <std::size_t N>
qmar::BigUint<N> take(const std::uint8_t*& p, std::size_t& left) {
  // Bytes the input cannot supply stay zero, and these are the high ones in little-endian order.
  // With 40 bytes left, two calls of take<4> use 32 and then 8.
  std::uint8_t buf[N * 8] = {};
  const std::size_t n = left < N * 8 ? left : N * 8;
  std::memcpy(buf, p, n);
  p += n;
  left -= n;
  return qmar::BigUint<N>::from_le(std::span<const std::uint8_t, N * 8>(buf, N * 8));
}

template <std::size_t N>
void check_all(const qmar::BigUint<N>& a, const qmar::BigUint<N>& b, unsigned shift) {
  using V = qmar::BigUint<N>;
  using W = qmar::BigUint<2 * N>;
  if (auto dm = V::checked_divmod(a, b)) {
    check(dm->rem < b);
    // The sum is formed at double width, so a wrong quotient cannot wrap round to a. Together with
    // rem < b this admits only one quotient and remainder.
    auto [sum, carry] = W::overflowing_add(V::widening_mul(dm->quot, b), W(dm->rem));
    check(!carry && sum == W(a));
  } else {
    check(b.is_zero());
  }
  check(V::widening_mul(a, b).template truncate<N>() == a * b);
  check(checked_mul(a, b).has_value() == V::widening_mul(a, b).template checked_narrow<N>().has_value());
  check(((a << shift) >> shift) == (a & (V::max() >> shift)));
  const V r = isqrt(a);
  check(W(r) * W(r) <= W(a));
  // For the largest a, r + 1 is 2^(32N) and its square 2^(64N), which fits only in the wider type.
  check((W(r) + 1) * (W(r) + 1) > W(a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned shift = data[0];
  const std::uint8_t* p = data + 1;
  std::size_t left = size - 1;
  if (left <= 64) {
    const auto a = take<4>(p, left);
    const auto b = take<4>(p, left);
    check_all<4>(a, b, shift % 256);
  } else {
    const auto a = take<8>(p, left);
    const auto b = take<8>(p, left);
    // The shift comes from one byte, so only 0 is replaced here, by 1.
    check_all<8>(a, b, shift % 512 == 0 ? 1 : shift);
  }
  return 0;
}
