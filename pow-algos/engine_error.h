// The error of the proof-of-work engines (RandomX, KawPow). Scrypt cannot fail: its
// parameters are fixed and valid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmar {

struct PowEngineError {
  enum class Kind : std::uint8_t { RandomX, KawPowHeight, KawPowAlloc, KawPowEpoch, KawPowWrongEpoch };

  Kind kind = Kind::RandomX;
  // RandomX: the wrapper's fixed message.
  std::string_view message;
  // KawPowHeight, KawPowWrongEpoch: the height.
  std::uint64_t height = 0;
  // KawPowAlloc, KawPowEpoch: the epoch asked for; KawPowWrongEpoch: the context's epoch.
  std::uint64_t epoch = 0;

  static PowEngineError randomx(std::string_view message);
  static PowEngineError kawpow_height(std::uint64_t height);
  static PowEngineError kawpow_alloc(std::uint64_t epoch);
  static PowEngineError kawpow_epoch(std::uint64_t epoch);
  static PowEngineError kawpow_wrong_epoch(std::uint64_t height, std::uint64_t context_epoch);

  std::string text() const;
  std::string debug() const;
  friend bool operator==(const PowEngineError&, const PowEngineError&) = default;
};

// The RandomX wrapper's two messages.
inline constexpr std::string_view RANDOMX_CACHE_ALLOC_FAILED = "the cache couldn't be allocated";
inline constexpr std::string_view RANDOMX_VM_CREATE_FAILED = "the VM couldn't be created";

}  // namespace qmar
