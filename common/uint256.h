// Fixed-width unsigned integers of 256 and 512 bits (targets, work and chain work).
//
// `U256` and `U512` are plain values of 4 and 8 little-endian 64-bit limbs: trivially
// copyable, usable in constant expressions, with no heap use. The operators wrap modulo
// 2^bits like the built-in unsigned types; every operation that can lose information also
// has a `checked_*` form that gives std::nullopt instead. Division by zero is a caller bug
// with a defined result (x / 0 = max, x % 0 = x); `checked_div`/`checked_mod` report it.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qmar {

namespace uint_detail {
__extension__ typedef unsigned __int128 u128;
}  // namespace uint_detail

template <std::size_t N>
struct BigUint {
  static_assert(N >= 1);
  using u128 = uint_detail::u128;
  static constexpr std::size_t LIMBS = N;
  static constexpr std::size_t BITS = N * 64;
  static constexpr std::size_t BYTES = N * 8;

  // limbs[0] is the least significant.
  std::array<std::uint64_t, N> limbs{};

  constexpr BigUint() = default;
  // Implicit, so that `x + 1` and `x == 0` read naturally.
  constexpr BigUint(std::uint64_t v) : limbs{} { limbs[0] = v; }  // NOLINT

  // Widening from a narrower width (zero-extended).
  template <std::size_t M>
    requires(M < N)
  constexpr explicit BigUint(const BigUint<M>& o) : limbs{} {
    for (std::size_t i = 0; i < M; ++i) limbs[i] = o.limbs[i];
  }

  static constexpr BigUint max() {
    BigUint r;
    for (auto& l : r.limbs) l = ~std::uint64_t{0};
    return r;
  }
  // 2^k for k < BITS; zero otherwise.
  static constexpr BigUint pow2(unsigned k) {
    BigUint r;
    if (k < BITS) r.limbs[k / 64] = std::uint64_t{1} << (k % 64);
    return r;
  }

  // ---- bytes --------------------------------------------------------------------------
  static constexpr BigUint from_le(std::span<const std::uint8_t, BYTES> b) {
    BigUint r;
    for (std::size_t i = 0; i < BYTES; ++i)
      r.limbs[i / 8] |= std::uint64_t{b[i]} << (8 * (i % 8));
    return r;
  }
  static constexpr BigUint from_be(std::span<const std::uint8_t, BYTES> b) {
    BigUint r;
    for (std::size_t i = 0; i < BYTES; ++i)
      r.limbs[i / 8] |= std::uint64_t{b[BYTES - 1 - i]} << (8 * (i % 8));
    return r;
  }
  // Plain arrays (Hash256::bytes, ByteArray<BYTES>) without naming a span.
  static constexpr BigUint from_le(const std::array<std::uint8_t, BYTES>& b) {
    return from_le(std::span<const std::uint8_t, BYTES>(b));
  }
  static constexpr BigUint from_be(const std::array<std::uint8_t, BYTES>& b) {
    return from_be(std::span<const std::uint8_t, BYTES>(b));
  }
  // Byte strings of any other length than BYTES give std::nullopt.
  static constexpr std::optional<BigUint> from_le(std::span<const std::uint8_t> b) {
    if (b.size() != BYTES) return std::nullopt;
    return from_le(std::span<const std::uint8_t, BYTES>(b.data(), BYTES));
  }
  static constexpr std::optional<BigUint> from_be(std::span<const std::uint8_t> b) {
    if (b.size() != BYTES) return std::nullopt;
    return from_be(std::span<const std::uint8_t, BYTES>(b.data(), BYTES));
  }
  constexpr std::array<std::uint8_t, BYTES> to_le() const {
    std::array<std::uint8_t, BYTES> out{};
    for (std::size_t i = 0; i < BYTES; ++i)
      out[i] = static_cast<std::uint8_t>(limbs[i / 8] >> (8 * (i % 8)));
    return out;
  }
  constexpr std::array<std::uint8_t, BYTES> to_be() const {
    std::array<std::uint8_t, BYTES> out{};
    for (std::size_t i = 0; i < BYTES; ++i)
      out[BYTES - 1 - i] = static_cast<std::uint8_t>(limbs[i / 8] >> (8 * (i % 8)));
    return out;
  }

  // Limbs least significant first: the form a parameter record writes a constant in.
  static constexpr BigUint from_limbs(const std::array<std::uint64_t, N>& l) {
    BigUint r;
    r.limbs = l;
    return r;
  }

  // ---- text ---------------------------------------------------------------------------
  // 1 to 2*BYTES hex digits (either case), most significant first, no prefix.
  static constexpr std::optional<BigUint> from_hex(std::string_view s) {
    if (s.empty() || s.size() > 2 * BYTES) return std::nullopt;
    BigUint r;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[s.size() - 1 - i];
      unsigned v;
      if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v = static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
      r.limbs[i / 16] |= std::uint64_t{v} << (4 * (i % 16));
    }
    return r;
  }
  // Exactly 2*BYTES lower-case hex digits, most significant first.
  std::string to_hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * BYTES, '0');
    for (std::size_t i = 0; i < 2 * BYTES; ++i)
      out[2 * BYTES - 1 - i] = digits[(limbs[i / 16] >> (4 * (i % 16))) & 0xf];
    return out;
  }
  // Decimal digits without leading zeros ("0" for zero).
  std::string to_decimal() const {
    constexpr std::uint64_t chunk = 10'000'000'000'000'000'000ull;  // 10^19
    std::string out;
    BigUint x = *this;
    do {
      auto [q, r] = divmod_u64(x, chunk);
      std::uint64_t part = r;
      bool last = q.is_zero();
      for (int d = 0; d < 19 && (!last || part != 0); ++d) {
        out.push_back(static_cast<char>('0' + part % 10));
        part /= 10;
      }
      x = q;
    } while (!x.is_zero());
    if (out.empty()) out = "0";
    return std::string(out.rbegin(), out.rend());
  }
  // Nearest double (rounding toward zero in the low limbs; good for display only).
  constexpr double to_double() const {
    double r = 0;
    for (std::size_t i = N; i-- > 0;) r = r * 18446744073709551616.0 + static_cast<double>(limbs[i]);
    return r;
  }

  // ---- queries ------------------------------------------------------------------------
  constexpr bool is_zero() const {
    for (auto l : limbs)
      if (l != 0) return false;
    return true;
  }
  constexpr explicit operator bool() const { return !is_zero(); }
  constexpr std::uint64_t low_u64() const { return limbs[0]; }
  constexpr bool fits_u64() const {
    for (std::size_t i = 1; i < N; ++i)
      if (limbs[i] != 0) return false;
    return true;
  }
  // Number of significant bits (0 for zero).
  constexpr unsigned bit_length() const {
    for (std::size_t i = N; i-- > 0;)
      if (limbs[i] != 0)
        return static_cast<unsigned>(i * 64 + 64 - std::countl_zero(limbs[i]));
    return 0;
  }
  constexpr bool bit(unsigned k) const {
    return k < BITS && ((limbs[k / 64] >> (k % 64)) & 1) != 0;
  }
  // The low M limbs (truncating), and the same only when nothing is cut off.
  template <std::size_t M>
    requires(M <= N)
  constexpr BigUint<M> truncate() const {
    BigUint<M> r;
    for (std::size_t i = 0; i < M; ++i) r.limbs[i] = limbs[i];
    return r;
  }
  template <std::size_t M>
    requires(M <= N)
  constexpr std::optional<BigUint<M>> checked_narrow() const {
    for (std::size_t i = M; i < N; ++i)
      if (limbs[i] != 0) return std::nullopt;
    return truncate<M>();
  }

  // ---- comparison ---------------------------------------------------------------------
  friend constexpr bool operator==(const BigUint&, const BigUint&) = default;
  friend constexpr std::strong_ordering operator<=>(const BigUint& a, const BigUint& b) {
    for (std::size_t i = N; i-- > 0;)
      if (a.limbs[i] != b.limbs[i])
        return a.limbs[i] < b.limbs[i] ? std::strong_ordering::less : std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }

  // ---- add / sub ----------------------------------------------------------------------
  // a + b, and whether it carried out of the top bit.
  static constexpr std::pair<BigUint, bool> overflowing_add(const BigUint& a, const BigUint& b) {
    BigUint r;
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < N; ++i) {
      u128 s = u128{a.limbs[i]} + b.limbs[i] + carry;
      r.limbs[i] = static_cast<std::uint64_t>(s);
      carry = static_cast<std::uint64_t>(s >> 64);
    }
    return {r, carry != 0};
  }
  // a - b, and whether it borrowed (a < b).
  static constexpr std::pair<BigUint, bool> overflowing_sub(const BigUint& a, const BigUint& b) {
    BigUint r;
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
      std::uint64_t x = a.limbs[i], y = b.limbs[i];
      std::uint64_t d = x - y;
      std::uint64_t b1 = x < y;
      r.limbs[i] = d - borrow;
      borrow = b1 | (d < borrow);
    }
    return {r, borrow != 0};
  }
  friend constexpr BigUint operator+(const BigUint& a, const BigUint& b) { return overflowing_add(a, b).first; }
  friend constexpr BigUint operator-(const BigUint& a, const BigUint& b) { return overflowing_sub(a, b).first; }
  constexpr BigUint& operator+=(const BigUint& b) { return *this = *this + b; }
  constexpr BigUint& operator-=(const BigUint& b) { return *this = *this - b; }
  constexpr BigUint& operator++() { return *this += BigUint(1); }
  constexpr BigUint& operator--() { return *this -= BigUint(1); }

  // ---- multiply -----------------------------------------------------------------------
  // The full 2N-limb product.
  static constexpr BigUint<2 * N> widening_mul(const BigUint& a, const BigUint& b) {
    BigUint<2 * N> r;
    for (std::size_t i = 0; i < N; ++i) {
      if (a.limbs[i] == 0) continue;
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < N; ++j) {
        u128 p = u128{a.limbs[i]} * b.limbs[j] + r.limbs[i + j] + carry;
        r.limbs[i + j] = static_cast<std::uint64_t>(p);
        carry = static_cast<std::uint64_t>(p >> 64);
      }
      r.limbs[i + N] = carry;
    }
    return r;
  }
  // The product modulo 2^BITS.
  friend constexpr BigUint operator*(const BigUint& a, const BigUint& b) {
    BigUint r;
    for (std::size_t i = 0; i < N; ++i) {
      if (a.limbs[i] == 0) continue;
      std::uint64_t carry = 0;
      for (std::size_t j = 0; i + j < N; ++j) {
        u128 p = u128{a.limbs[i]} * b.limbs[j] + r.limbs[i + j] + carry;
        r.limbs[i + j] = static_cast<std::uint64_t>(p);
        carry = static_cast<std::uint64_t>(p >> 64);
      }
    }
    return r;
  }
  constexpr BigUint& operator*=(const BigUint& b) { return *this = *this * b; }

  // ---- divide -------------------------------------------------------------------------
  struct DivMod {
    BigUint quot;
    BigUint rem;
  };
  // Quotient and remainder by a one-limb divisor d != 0.
  static constexpr std::pair<BigUint, std::uint64_t> divmod_u64(const BigUint& a, std::uint64_t d) {
    BigUint q;
    std::uint64_t rem = 0;
    for (std::size_t i = N; i-- > 0;) {
      u128 cur = (u128{rem} << 64) | a.limbs[i];
      q.limbs[i] = static_cast<std::uint64_t>(cur / d);
      rem = static_cast<std::uint64_t>(cur % d);
    }
    return {q, rem};
  }
  // Quotient and remainder (long division on 64-bit digits); std::nullopt for b == 0.
  static constexpr std::optional<DivMod> checked_divmod(const BigUint& a, const BigUint& b) {
    std::size_t n = significant_limbs(b);
    if (n == 0) return std::nullopt;
    if (a < b) return DivMod{BigUint{}, a};
    if (n == 1) {
      auto [q, r] = divmod_u64(a, b.limbs[0]);
      return DivMod{q, BigUint(r)};
    }
    const std::size_t m = significant_limbs(a);
    // Normalise so the divisor's top limb has its high bit set.
    const unsigned s = static_cast<unsigned>(std::countl_zero(b.limbs[n - 1]));
    std::array<std::uint64_t, N> vn{};
    std::array<std::uint64_t, N + 1> un{};
    for (std::size_t i = n; i-- > 0;)
      vn[i] = (b.limbs[i] << s) | (s != 0 && i > 0 ? b.limbs[i - 1] >> (64 - s) : 0);
    un[m] = s != 0 ? a.limbs[m - 1] >> (64 - s) : 0;
    for (std::size_t i = m; i-- > 0;)
      un[i] = (a.limbs[i] << s) | (s != 0 && i > 0 ? a.limbs[i - 1] >> (64 - s) : 0);

    BigUint q;
    const u128 base = u128{1} << 64;
    for (std::size_t j = m - n + 1; j-- > 0;) {
      const u128 top = (u128{un[j + n]} << 64) | un[j + n - 1];
      u128 qhat = top / vn[n - 1];
      u128 rhat = top % vn[n - 1];
      while (qhat >= base || qhat * vn[n - 2] > ((rhat << 64) | un[j + n - 2])) {
        --qhat;
        rhat += vn[n - 1];
        if (rhat >= base) break;
      }
      // un[j .. j+n] -= qhat * vn
      const std::uint64_t qh = static_cast<std::uint64_t>(qhat);
      std::uint64_t carry = 0, borrow = 0;
      for (std::size_t i = 0; i < n; ++i) {
        u128 p = u128{qh} * vn[i] + carry;
        carry = static_cast<std::uint64_t>(p >> 64);
        const std::uint64_t lo = static_cast<std::uint64_t>(p);
        const std::uint64_t x = un[i + j];
        const std::uint64_t d = x - lo;
        const std::uint64_t b1 = x < lo;
        un[i + j] = d - borrow;
        borrow = b1 | (d < borrow);
      }
      const std::uint64_t x = un[j + n];
      const std::uint64_t d = x - carry;
      const std::uint64_t b1 = x < carry;
      un[j + n] = d - borrow;
      const bool negative = (b1 | (d < borrow)) != 0;
      std::uint64_t qdigit = qh;
      if (negative) {  // qhat was one too large: add the divisor back
        --qdigit;
        std::uint64_t c = 0;
        for (std::size_t i = 0; i < n; ++i) {
          u128 sum = u128{un[i + j]} + vn[i] + c;
          un[i + j] = static_cast<std::uint64_t>(sum);
          c = static_cast<std::uint64_t>(sum >> 64);
        }
        un[j + n] += c;
      }
      q.limbs[j] = qdigit;
    }
    BigUint r;
    for (std::size_t i = 0; i < n; ++i)
      r.limbs[i] = (un[i] >> s) | (s != 0 ? un[i + 1] << (64 - s) : 0);
    return DivMod{q, r};
  }
  friend constexpr BigUint operator/(const BigUint& a, const BigUint& b) {
    auto r = checked_divmod(a, b);
    return r ? r->quot : max();
  }
  friend constexpr BigUint operator%(const BigUint& a, const BigUint& b) {
    auto r = checked_divmod(a, b);
    return r ? r->rem : a;
  }
  constexpr BigUint& operator/=(const BigUint& b) { return *this = *this / b; }
  constexpr BigUint& operator%=(const BigUint& b) { return *this = *this % b; }

  // ---- bitwise and shifts -------------------------------------------------------------
  friend constexpr BigUint operator&(const BigUint& a, const BigUint& b) {
    BigUint r;
    for (std::size_t i = 0; i < N; ++i) r.limbs[i] = a.limbs[i] & b.limbs[i];
    return r;
  }
  friend constexpr BigUint operator|(const BigUint& a, const BigUint& b) {
    BigUint r;
    for (std::size_t i = 0; i < N; ++i) r.limbs[i] = a.limbs[i] | b.limbs[i];
    return r;
  }
  friend constexpr BigUint operator^(const BigUint& a, const BigUint& b) {
    BigUint r;
    for (std::size_t i = 0; i < N; ++i) r.limbs[i] = a.limbs[i] ^ b.limbs[i];
    return r;
  }
  constexpr BigUint operator~() const {
    BigUint r;
    for (std::size_t i = 0; i < N; ++i) r.limbs[i] = ~limbs[i];
    return r;
  }
  constexpr BigUint& operator&=(const BigUint& b) { return *this = *this & b; }
  constexpr BigUint& operator|=(const BigUint& b) { return *this = *this | b; }
  constexpr BigUint& operator^=(const BigUint& b) { return *this = *this ^ b; }

  // Shifts by BITS or more give zero.
  friend constexpr BigUint operator<<(const BigUint& a, unsigned k) {
    BigUint r;
    if (k >= BITS) return r;
    const std::size_t w = k / 64;
    const unsigned s = k % 64;
    for (std::size_t i = N; i-- > w;) {
      r.limbs[i] = a.limbs[i - w] << s;
      if (s != 0 && i > w) r.limbs[i] |= a.limbs[i - w - 1] >> (64 - s);
    }
    return r;
  }
  friend constexpr BigUint operator>>(const BigUint& a, unsigned k) {
    BigUint r;
    if (k >= BITS) return r;
    const std::size_t w = k / 64;
    const unsigned s = k % 64;
    for (std::size_t i = 0; i + w < N; ++i) {
      r.limbs[i] = a.limbs[i + w] >> s;
      if (s != 0 && i + w + 1 < N) r.limbs[i] |= a.limbs[i + w + 1] << (64 - s);
    }
    return r;
  }
  constexpr BigUint& operator<<=(unsigned k) { return *this = *this << k; }
  constexpr BigUint& operator>>=(unsigned k) { return *this = *this >> k; }

  friend std::ostream& operator<<(std::ostream& os, const BigUint& v) { return os << "0x" << v.to_hex(); }

 private:
  static constexpr std::size_t significant_limbs(const BigUint& v) {
    for (std::size_t i = N; i-- > 0;)
      if (v.limbs[i] != 0) return i + 1;
    return 0;
  }
};

using U256 = BigUint<4>;
using U512 = BigUint<8>;

// ---- checked forms: std::nullopt where the plain operator would wrap or divide by zero ----
template <std::size_t N>
constexpr std::optional<BigUint<N>> checked_add(const BigUint<N>& a, const BigUint<N>& b) {
  auto [r, over] = BigUint<N>::overflowing_add(a, b);
  if (over) return std::nullopt;
  return r;
}
template <std::size_t N>
constexpr std::optional<BigUint<N>> checked_sub(const BigUint<N>& a, const BigUint<N>& b) {
  auto [r, under] = BigUint<N>::overflowing_sub(a, b);
  if (under) return std::nullopt;
  return r;
}
template <std::size_t N>
constexpr std::optional<BigUint<N>> checked_mul(const BigUint<N>& a, const BigUint<N>& b) {
  return BigUint<N>::widening_mul(a, b).template checked_narrow<N>();
}
template <std::size_t N>
constexpr std::optional<BigUint<N>> checked_div(const BigUint<N>& a, const BigUint<N>& b) {
  auto r = BigUint<N>::checked_divmod(a, b);
  if (!r) return std::nullopt;
  return r->quot;
}
template <std::size_t N>
constexpr std::optional<BigUint<N>> checked_mod(const BigUint<N>& a, const BigUint<N>& b) {
  auto r = BigUint<N>::checked_divmod(a, b);
  if (!r) return std::nullopt;
  return r->rem;
}
// a << k when no set bit is shifted out (k >= BITS is allowed only for a == 0).
template <std::size_t N>
constexpr std::optional<BigUint<N>> checked_shl(const BigUint<N>& a, unsigned k) {
  if (a.is_zero()) return a;
  if (k >= BigUint<N>::BITS || a.bit_length() + k > BigUint<N>::BITS) return std::nullopt;
  return a << k;
}
// Saturating forms.
template <std::size_t N>
constexpr BigUint<N> saturating_add(const BigUint<N>& a, const BigUint<N>& b) {
  auto r = checked_add(a, b);
  return r ? *r : BigUint<N>::max();
}
template <std::size_t N>
constexpr BigUint<N> saturating_sub(const BigUint<N>& a, const BigUint<N>& b) {
  auto r = checked_sub(a, b);
  return r ? *r : BigUint<N>{};
}

// The floor square root: Newton's iteration from a start at or above the root, stopping when
// it no longer decreases. The start is 2^ceil(b / 2) for a b-bit x, or, outside constant
// evaluation, a close estimate from the top bits in floating point (kept only when its square
// is provably above x), which saves most of the divisions.
template <std::size_t N>
constexpr BigUint<N> isqrt(const BigUint<N>& x) {
  if (x.is_zero()) return x;
  const unsigned b = x.bit_length();
  BigUint<N> g = BigUint<N>::pow2((b + 1) / 2);  // (b+1)/2 < BITS for every b <= BITS
  if constexpr (N >= 2) {
    if (!std::is_constant_evaluated() && b > 64) {
      using u128 = uint_detail::u128;
      const unsigned shift = b > 104 ? ((b - 104 + 1) & ~1u) : 0;  // even, leaves <= 104 bits
      const BigUint<N> top = x >> shift;
      const u128 t = (u128{top.limbs[1]} << 64) | top.limbs[0];
      const u128 r = static_cast<u128>(std::sqrt(static_cast<double>(t))) + 2;
      BigUint<N> est;
      est.limbs[0] = static_cast<std::uint64_t>(r);
      est.limbs[1] = static_cast<std::uint64_t>(r >> 64);
      est <<= shift / 2;
      if (BigUint<N>::widening_mul(est, est) > BigUint<2 * N>(x) && est < g) g = est;
    }
  }
  while (true) {
    BigUint<N> y = (x / g + g) >> 1;
    if (!(y < g)) return g;
    g = y;
  }
}

}  // namespace qmar
