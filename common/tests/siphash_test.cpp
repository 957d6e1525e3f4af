#include "common/siphash.h"

#include <gtest/gtest.h>

namespace qmar {
namespace {

// Key 00..0f, message 00 01 .. (len - 1). The length 15 answer of SipHash-2-4 is the paper's
// test vector; the rest agree with the reference implementation's vector tables and with an
// independent implementation (OpenSSL's SIPHASH MAC with the round counts set).
struct Case {
  std::size_t len;
  std::uint64_t out;
};

SipKey reference_key() {
  ByteArray<16> k;
  for (std::size_t i = 0; i < 16; ++i) k[i] = static_cast<std::uint8_t>(i);
  return SipKey::from_bytes(k);
}

Bytes message(std::size_t len) {
  Bytes m(len);
  for (std::size_t i = 0; i < len; ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

TEST(SipHash, KeyWordsAreLittleEndianHalves) {
  EXPECT_EQ(reference_key().k0, 0x0706050403020100ull);
  EXPECT_EQ(reference_key().k1, 0x0f0e0d0c0b0a0908ull);
}

TEST(SipHash, TwoFourKnownAnswers) {
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ull},  {1, 0x74f839c593dc67fdull},  {7, 0xab0200f58b01d137ull},
      {8, 0x93f5f5799a932462ull},  {9, 0x9e0082df0ba9e4b0ull},  {15, 0xa129ca6149be45e5ull},
      {16, 0x3f2acc7f57c29bdbull}, {20, 0xbed65cf21aa2ee98ull}, {31, 0x32d892fad841c342ull},
      {32, 0x7127512f72f27cceull}, {63, 0x958a324ceb064572ull},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash24(reference_key(), message(c.len)), c.out) << c.len;
}

TEST(SipHash, OneThreeKnownAnswers) {
  const Case cases[] = {
      {0, 0xabac0158050fc4dcull},  {1, 0xc9f49bf37d57ca93ull},  {7, 0xd3927d989bb11140ull},
      {8, 0x369095118d299a8eull},  {9, 0x25a48eb36c063de4ull},  {15, 0xd320d86d2a519956ull},
      {16, 0xcc4fdd1a7d908b66ull}, {20, 0xc0dc2f46a6cce040ull}, {31, 0x2370dd1f8c21d1bcull},
      {32, 0x81157b6c16a7b60dull}, {63, 0x9d199062b7bbb3a8ull},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(reference_key(), message(c.len)), c.out) << c.len;
}

TEST(SipHash, KeyChangesTheResult) {
  SipKey other = reference_key();
  other.k1 ^= 1;
  EXPECT_NE(siphash24(other, message(15)), 0xa129ca6149be45e5ull);
  EXPECT_NE(siphash13(other, message(0)), 0xabac0158050fc4dcull);
}

}  // namespace
}  // namespace qmar
