/*
 * Holds the crypto wrappers to published RFC vectors, and to a second implementation where one is
 * at hand. X25519, Ed25519, ChaCha20-Poly1305, HKDF and BLAKE2s are compared with fixed answers;
 * the AEAD is also run through its one-shot, keyed-context and libsodium forms, which have to
 * agree byte for byte. Sealed data is ciphertext followed by a 16-byte tag, so output buffers for
 * sealing are sized as the plaintext plus 16. The tests share no state.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace qmar {
namespace {

using test::hex;
using test::unhex;

// The result is dereferenced unchecked, so a literal has to decode to exactly N bytes: 64 hex
// digits for arr<32>, 24 for arr<12>.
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
  // Ed25519 signing is deterministic: the same seed and message give the same 64 bytes, which is
  // why the signature can be compared with a fixed string.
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
  // Byte 5 lies in the 100 bytes of ciphertext, ahead of the tag at 100 to 115; the open has to
  // return no value rather than altered plaintext.
  sealed[5] ^= 1;
  EXPECT_FALSE(chacha20poly1305_open(key, nonce, aad, sealed).has_value());
  EXPECT_FALSE(chacha20poly1305_open(key, nonce, aad, Bytes(15)).has_value());

  ByteArray<24> xnonce{};
  Bytes xs = xchacha20poly1305_seal(key, xnonce, aad, msg);
  EXPECT_EQ(xchacha20poly1305_open(key, xnonce, aad, xs), msg);
  EXPECT_FALSE(xchacha20poly1305_open(key, xnonce, Bytes{}, xs).has_value());
}

TEST(Crypto, ChaChaPolyRfc8439Section282) {
  auto key = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = arr<12>("070000004041424344454647");
  Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
      "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  EXPECT_EQ(hex(chacha20poly1305_seal(key, nonce, aad, as_bytes(text))), expected);
  ChaCha20Poly1305 keyed(key);
  Bytes out(text.size() + 16);
  ASSERT_TRUE(keyed.seal_into(nonce, aad, as_bytes(text), out.data()));
  EXPECT_EQ(hex(out), expected);
  auto opened = chacha20poly1305_open(key, nonce, aad, unhex(expected));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), Bytes(as_bytes(text).begin(), as_bytes(text).end()));
}

// The OpenSSL cipher replaced libsodium's under the transport: both must give the same
// bytes for every length a frame can have, and one keyed context must carry any number of
// messages, failed ones included, without the state of one leaking into the next.
TEST(Crypto, ChaChaPolyMatchesLibsodiumAcrossLengthsAndReuse) {
  const auto key = random_array<32>();
  ChaCha20Poly1305 sealer(key);
  ChaCha20Poly1305 opener(key);
  // The lengths sit on and around the 16-byte Poly1305 block and the 64-byte ChaCha20 block, where
  // partial-block handling changes; 65,519 plus the tag is 65,535, the most a 16-bit length can
  // hold.
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 255, 256, 1000, 4096, 65'519};
  const std::size_t aad_lengths[] = {0, 12, 100};
  std::uint64_t counter = 0;
  for (std::size_t len : lengths) {
    for (std::size_t aad_len : aad_lengths) {
      SCOPED_TRACE(std::to_string(len) + " bytes, " + std::to_string(aad_len) + " of aad");
      Bytes plain(len), aad(aad_len);
      random_bytes(plain.data(), plain.size());
      random_bytes(aad.data(), aad.size());
      ByteArray<12> nonce{};
      // Writes the counter little-endian into bytes 4 to 11 and leaves the first four zero, so the
      // 39 length and aad pairs each get their own nonce under the one key.
      for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
      ++counter;

      Bytes want(len + 16), got(len + 16), once(len + 16);
      chacha20poly1305_seal_into_sodium(key, nonce, aad, plain, want.data());
      ASSERT_TRUE(sealer.seal_into(nonce, aad, plain, got.data()));
      chacha20poly1305_seal_into(key, nonce, aad, plain, once.data());
      EXPECT_EQ(got, want);
      EXPECT_EQ(once, want);

      // A forged tag first: it fails and wipes what it decrypted.
      Bytes forged = want;
      // Flips the top bit of the last tag byte and leaves the ciphertext whole, so any plaintext
      // left in out would be the real one.
      forged.back() ^= 0x80;
      Bytes out(len + 1, 0xee);
      EXPECT_FALSE(opener.open_into(nonce, aad, forged, out.data()));
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)), Bytes(len, 0));
      EXPECT_EQ(out[len], 0xee) << "wrote past the plaintext";
      if (len > 0) {
        Bytes flipped = want;
        flipped[len / 2] ^= 1;
        EXPECT_FALSE(opener.open_into(nonce, aad, flipped, out.data()));
        Bytes sodium_out(len);
        EXPECT_FALSE(chacha20poly1305_open_into_sodium(key, nonce, aad, flipped, sodium_out.data()));
      }
      // The cipher pads aad with zeros to 16 bytes before authenticating it, so 12 bytes and the
      // same 12 plus a zero pad alike; the authenticated length is what tells them apart.
      Bytes other_aad = aad;
      other_aad.push_back(0);
      EXPECT_FALSE(opener.open_into(nonce, other_aad, want, out.data()));

      // Then the genuine message on the same context.
      ASSERT_TRUE(opener.open_into(nonce, aad, want, out.data()));
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)), plain);
      auto one_shot = chacha20poly1305_open(key, nonce, aad, want);
      ASSERT_TRUE(one_shot.has_value());
      EXPECT_EQ(*one_shot, plain);
    }
  }
  Bytes out(16);
  EXPECT_FALSE(opener.open_into(ByteArray<12>{}, {}, Bytes(15), out.data()));
}

TEST(Crypto, ChaChaPolyMovedFromContextRefusesWork) {
  ChaCha20Poly1305 a(random_array<32>());
  ChaCha20Poly1305 b(std::move(a));
  // 26 is 10 bytes of plaintext plus the tag. The 0xee fill makes the clearing visible: a refused
  // seal has to leave zeros across the whole buffer.
  Bytes plain(10, 1), out(26, 0xee);
  EXPECT_FALSE(a.seal_into(ByteArray<12>{}, {}, plain, out.data()));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(out, Bytes(26, 0));
  EXPECT_TRUE(b.seal_into(ByteArray<12>{}, {}, plain, out.data()));
  // Move assignment has to revive a moved-from context, which then opens what b sealed under the
  // same key and nonce.
  a = std::move(b);
  EXPECT_TRUE(a.open_into(ByteArray<12>{}, {}, out, plain.data()));
  EXPECT_EQ(plain, Bytes(10, 1));
}

TEST(Crypto, HkdfRfc5869Case1) {
  Bytes ikm(22, 0x0b);
  // HKDF-SHA256 expands 32 bytes at a time, so 42 bytes take two blocks, the second cut to 10.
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
  // Two fair 32-byte draws match with probability 2^-256, so equality means the generator repeated
  // itself.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qmar
