// Amounts of coin: base units, the coin, the supply maximum and their display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qmar {

// Base units; one coin is 100,000,000 of them.
using Amount = std::uint64_t;
inline constexpr Amount COIN = 100'000'000;
inline constexpr Amount MAX_SUPPLY = 21'000'000 * COIN;

// a + b, or nothing when it overflows or passes the 21,000,000-coin supply.
constexpr std::optional<Amount> checked_add_amount(Amount a, Amount b) {
  if (a > MAX_SUPPLY || b > MAX_SUPPLY - a) return std::nullopt;
  return a + b;
}

// "1.50000000 QMAR".
std::string format_amount(Amount a);

}  // namespace qmar
