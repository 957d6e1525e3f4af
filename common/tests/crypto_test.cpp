#include "common/crypto.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace qmar {
namespace {

using test::hex;
using test::unhex;

template <std::size_t N>
ByteArray<N> arr(std::string_view h) {
  return *array_from_hex<N>(h);
}

TEST(Crypto, X25519Rfc7748) {
  // RFC 7748 section 6.1.
  auto alice = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_key(alice);
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = x25519(alice, x25519_public_key(bob));
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(to_hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives an all-zero result, which is refused.
  EXPECT_FALSE(x25519(alice, X25519Public{}).has_value());
}

TEST(Crypto, Ed25519Rfc8032Test1) {
  auto seed = arr<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pk = ed25519_public_key(seed);
  EXPECT_EQ(to_hex(pk), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = ed25519_sign(seed, ByteSpan{});
  EXPECT_EQ(to_hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify_sodium(pk, ByteSpan{}, sig));
  Bytes other{1};
  EXPECT_FALSE(ed25519_verify_sodium(pk, other, sig));
}

TEST(Crypto, ChaChaPolyRoundTripAndTamper) {
  ByteArray<32> key{};
  key[0] = 1;
  ByteArray<12> nonce{};
  Bytes aad{9, 9};
  Bytes msg(100, 0x42);
  Bytes sealed = chacha20poly1305_seal(key, nonce, aad, msg);
  ASSERT_EQ(sealed.size(), msg.size() + 16);
  EXPECT_EQ(chacha20poly1305_open(key, nonce, aad, sealed), msg);
  sealed[5] ^= 1;
  EXPECT_FALSE(chacha20poly1305_open(key, nonce, aad, sealed).has_value());
  EXPECT_FALSE(chacha20poly1305_open(key, nonce, aad, Bytes(15)).has_value());

  ByteArray<24> xnonce{};
  Bytes xs = xchacha20poly1305_seal(key, xnonce, aad, msg);
  EXPECT_EQ(xchacha20poly1305_open(key, xnonce, aad, xs), msg);
  EXPECT_FALSE(xchacha20poly1305_open(key, xnonce, Bytes{}, xs).has_value());
}

TEST(Crypto, HkdfRfc5869Case1) {
  Bytes ikm(22, 0x0b);
  auto okm = hkdf_sha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Crypto, Blake2sRfc7693) {
  EXPECT_EQ(to_hex(blake2s_256(as_bytes("abc"))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(Crypto, RandomBytesDiffer) {
  auto a = random_array<32>();
  auto b = random_array<32>();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qmar
