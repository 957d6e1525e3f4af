// Authors and clock values shared by the post tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "common/crypto.h"
#include "common/hash.h"

namespace qmar::test {

inline constexpr std::uint64_t NOW = 1'700'000'000;
inline constexpr std::uint8_t MAINNET = 0, TESTNET = 1, REGTEST = 2;

struct Author {
  Ed25519Seed seed;
  Ed25519Public key;
};

// An author whose seed is SHA-256 of `text`.
inline Author author_from(std::string_view text) {
  Author a;
  Hash256 s = sha256(as_bytes(text));
  std::copy(s.bytes.begin(), s.bytes.end(), a.seed.begin());
  a.key = ed25519_public_key(a.seed);
  return a;
}

inline const Author& someone() {
  static const Author a = author_from("someone");
  return a;
}

}  // namespace qmar::test
