// Integer arithmetic on amounts, totals, weights and heights: checked (an overflow is no
// value, never a wrap) or saturating (an overflow gives the type's largest value), and
// exact 128-bit products for fractions and rate comparisons. Every rule that must not
// wrap uses these, so that one reading of this file answers how each edge behaves.
//
// The 128-bit forms need unsigned __int128 (GCC and Clang; see CONTRIBUTING.md).
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>

namespace qmar {

using u128 = unsigned __int128;

// ---- checked: nothing when the exact result does not fit ----

constexpr std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

constexpr std::optional<std::uint64_t> checked_sub(std::uint64_t a, std::uint64_t b) {
  if (b > a) return std::nullopt;
  return a - b;
}

constexpr std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// a * b + c, nothing when it passes 64 bits.
constexpr std::optional<std::uint64_t> checked_mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  const u128 v = static_cast<u128>(a) * b + c;
  if (v > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// ---- saturating: the largest value (or 0 going down) instead of a wrap ----

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// A 128-bit value capped at the largest u64.
constexpr std::uint64_t saturate_to_u64(u128 v) {
  return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(v);
}

// v + 1, staying at the largest value of its type (counters of seats and votes).
template <std::unsigned_integral T>
constexpr T saturating_inc(T v) {
  return v == std::numeric_limits<T>::max() ? v : static_cast<T>(v + 1);
}

// ---- fractions and rates ----

// Exact a * b / c in 128 bits, rounded down; nothing when c is 0 or the quotient needs
// more than 64 bits.
constexpr std::optional<std::uint64_t> mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  if (c == 0) return std::nullopt;
  const u128 q = static_cast<u128>(a) * b / c;
  if (q > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(q);
}

// Orders the rates fee_a / size_a and fee_b / size_b exactly, by the 128-bit cross products
// fee_a * size_b and fee_b * size_a (no division, so no rounding). A size of 0 is taken
// as 1.
constexpr std::strong_ordering compare_fee_rates(std::uint64_t fee_a, std::uint64_t size_a, std::uint64_t fee_b,
                                                 std::uint64_t size_b) {
  const u128 left = static_cast<u128>(fee_a) * (size_b == 0 ? 1 : size_b);
  const u128 right = static_cast<u128>(fee_b) * (size_a == 0 ? 1 : size_a);
  return left <=> right;
}

}  // namespace qmar
