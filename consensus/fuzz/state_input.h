// Splits a fuzz input into a height, a stored finality record and the bytes after it:
// u32 height, u32 record length, the record, then the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "consensus/finality_state.h"

namespace qmar::fuzz {

struct StateInput {
  std::uint64_t height = 0;
  StoredFinalityRecord record;
  ByteSpan rest;
};

inline std::optional<StateInput> split_state_input(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return std::nullopt;
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8 | std::uint32_t(data[at + 2]) << 16 |
           std::uint32_t(data[at + 3]) << 24;
  };
  const std::size_t length = u32(4);
  if (length > size - 8) return std::nullopt;
  auto record = decode_stored_state_record(ByteSpan(data + 8, length));
  if (!record.ok()) return std::nullopt;
  return StateInput{u32(0), std::move(record).value(), ByteSpan(data + 8 + length, size - 8 - length)};
}

}  // namespace qmar::fuzz
