/*
 * Mixes a message, eight bytes at a time, into four 64-bit words seeded from the key, then folds
 * them into one 64-bit hash. Both public functions run the same template and differ only in its
 * round counts: C rounds for each block and D after the last. Nothing is kept between calls.
 */
#include "common/siphash.h"

#include <bit>
#include <cstring>

namespace qmar {
namespace {

// Reads eight bytes from p, which need not be aligned; shifting them in from the highest down
// gives the same value on a processor of either byte order.
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  explicit SipState(const SipKey& k)
      : v0(k.k0 ^ 0x736f6d6570736575ull),
        v1(k.k1 ^ 0x646f72616e646f6dull),
        v2(k.k0 ^ 0x6c7967656e657261ull),
        v3(k.k1 ^ 0x7465646279746573ull) {}

  inline void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

template <int C, int D>
std::uint64_t siphash(const SipKey& key, ByteSpan data) {
  SipState s(key);
  const std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  const std::size_t full = n & ~std::size_t{7};
  for (std::size_t off = 0; off < full; off += 8) {
    const std::uint64_t m = load_le64(p + off);
    s.v3 ^= m;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= m;
  }
  // Last block: the remaining bytes, then the message length mod 256 in the top byte.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  // For 13 bytes, full is 8: bytes 8 to 12 fill bits 0 to 39 and the length 13 the top byte. At
  // most seven bytes remain, so they never reach that byte.
  for (std::size_t i = 0; i < n - full; ++i) last |= std::uint64_t{p[full + i]} << (8 * i);
  s.v3 ^= last;
  for (int i = 0; i < C; ++i) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

SipKey SipKey::from_bytes(const ByteArray<16>& key) {
  return SipKey{load_le64(key.data()), load_le64(key.data() + 8)};
}

std::uint64_t siphash24(const SipKey& key, ByteSpan data) { return siphash<2, 4>(key, data); }
std::uint64_t siphash13(const SipKey& key, ByteSpan data) { return siphash<1, 3>(key, data); }

}  // namespace qmar
