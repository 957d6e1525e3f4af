// Byte strings and their hex text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmar {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

// Lower-case hex, two digits per byte, in byte order.
std::string to_hex(ByteSpan bytes);

// The bytes a hex text spells (upper or lower case); nothing for an odd length or a
// character that is not a hex digit.
std::optional<Bytes> from_hex(std::string_view text);

// Parses exactly 2N hex digits into a fixed array.
template <std::size_t N>
std::optional<ByteArray<N>> array_from_hex(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  ByteArray<N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Overwrites a secret in memory in a way the optimiser keeps.
void secure_wipe(void* data, std::size_t size);

}  // namespace qmar
