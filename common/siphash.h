// SipHash-2-4 and SipHash-1-3 (Aumasson and Bernstein): keyed 64-bit hashes of short messages.
// SipHash-2-4 keys the compact block filters; SipHash-1-3 the relay's rate sketches.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace qmar {

// The 128-bit key as two 64-bit words; bytes 0..7 of a 16-byte key read little-endian are k0,
// bytes 8..15 are k1.
struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;

  static SipKey from_bytes(const ByteArray<16>& key);
  friend bool operator==(const SipKey&, const SipKey&) = default;
};

// The 64-bit result, as the integer whose little-endian bytes the reference code outputs.
std::uint64_t siphash24(const SipKey& key, ByteSpan data);
std::uint64_t siphash13(const SipKey& key, ByteSpan data);

}  // namespace qmar
