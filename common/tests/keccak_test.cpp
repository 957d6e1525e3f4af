#include "common/keccak.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/internal/keccak_permutation.h"


namespace qmar {
namespace {


std::string hex_of(ByteSpan b) { return to_hex(b); }

TEST(Keccak, Keccak256KnownAnswers) {
  // Published Keccak-256 values (original padding, as Ethereum uses).
  EXPECT_EQ(format_hash_hex(keccak256(as_bytes(""))),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(format_hash_hex(keccak256(as_bytes("abc"))),
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(Keccak, Keccak512KnownAnswers) {
  EXPECT_EQ(hex_of(keccak512(as_bytes(""))),
            "0eab42de4c3ceb9235fc91acffe746b29c29a8c366b7c60e4e67c466f36a4304"
            "c00fa9caf9d87976ba469bcbe06713b435f091ef2769fb160cdab33d3670680e");
  EXPECT_EQ(hex_of(keccak512(as_bytes("abc"))),
            "18587dc2ea106b9a1563e32b3312421ca164c7f1f07bc922a9c83d77cea3a1e5"
            "d0c69910739025372dc14ac9642629379540c17e2a65b19d77aa511a9d00bb96");
}

// The same sponge with the SHA-3 padding byte must give the FIPS 202 digests; this checks the
// permutation and the absorption of inputs around and across the rate boundaries.
TEST(Keccak, SpongeWithSha3PaddingMatchesSha3) {
  struct Case {
    std::size_t len;
    const char* sha3_256;
    const char* sha3_512;
  };
  const Case cases[] = {
      {0, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a",
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
       "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {135, "64ccd300c1cf3d3846046bd588a1613e5ba619c09d45d4b7cc9afa093af29e19",
       "3c1ac541af927d906b5b722ecac3ad4fc8b398ac833e8e040c5a217f041b8ef7"
       "2036dfed2eda0d7cc3f1b7b97083a18c2d8c9cdb9c6581b893dcc036a5e99235"},
      {136, "f106d1024a855c6a20d300bb53ec5472a1bae126fa630fee78219b51add7d768",
       "9be60e628febae576dd2cddb3ea62ab4f1c74ae6c4e03eca014b2e0f5f47059f"
       "e665cbd2d3bb4e0a9fc2add5552b16129a4a8ff515dfe1f03ffc43fe7ab3601a"},
      {137, "fa4d0b0141ec2c69a5dc314ed611a0819b920e95d13d586df89f370809e9465a",
       "844664dcf5f70b68e5ea229db10a24d2830350ddce2ea5b205771aeb91e0e998"
       "d122b433063124522ba4d0a3b4006f4996808621431645818281f308a232bbce"},
      {300, "4d1a6b334c009ba6ef8abe2080f061eb62985e0f02c5863ccfe0cec88b4098ed",
       "30e1c7bcdcc6ab0ca45832021ab25ede74c2db9cd2904532e942945d09a5d23a"
       "00de964433fa71a93c6ac1d681f198ea459b3a5ecaff5b75645364697f27c296"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    Bytes data(c.len);
    for (std::size_t i = 0; i < c.len; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::uint8_t out[64];
    detail::keccak_sponge(data, 136, 0x06, out, 32);
    EXPECT_EQ(hex_of(ByteSpan(out, 32)), c.sha3_256);
    detail::keccak_sponge(data, 72, 0x06, out, 64);
    EXPECT_EQ(hex_of(ByteSpan(out, 64)), c.sha3_512);
  }
}

// keccak_f1600 takes a form built for the processor's instructions where it has them; the
// known answers check that one, and this the plain form (compiled here for every processor)
// against it, along a chain of states that sets every lane.
TEST(Keccak, PermutationFormsAgree) {
  std::uint64_t a[25], b[25];
  for (int i = 0; i < 25; ++i) a[i] = b[i] = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(i + 1);
  for (int step = 0; step < 64; ++step) {
    keccak_f1600(a);
    keccak_internal::keccak_permute<std::uint64_t, 24>(b);
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "step " << step;
  }
}

TEST(Keccak, FixedSizeFormsMatchTheByteForms) {
  Bytes data(64);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xa5 ^ i);
  std::uint64_t words[8];
  std::memcpy(words, data.data(), 64);

  std::uint64_t out512[8];
  keccak512_64(words, out512);
  ByteArray<64> want512 = keccak512(data);
  EXPECT_EQ(std::memcmp(out512, want512.data(), 64), 0);
  // In place.
  std::uint64_t inplace[8];
  std::memcpy(inplace, words, 64);
  keccak512_64(inplace, inplace);
  EXPECT_EQ(std::memcmp(inplace, want512.data(), 64), 0);

  std::uint64_t out256[4];
  keccak256_32(words, out256);
  Hash256 want256 = keccak256(ByteSpan(data.data(), 32));
  EXPECT_EQ(std::memcmp(out256, want256.data(), 32), 0);
}

}  // namespace
}  // namespace qmar
