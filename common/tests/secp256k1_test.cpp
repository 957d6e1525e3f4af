/*
 * Checks secp256k1 keys, point encodings and ECDSA signatures against known values and against
 * inputs that must be refused. Secret keys are built from hex or from one small byte, public keys
 * are derived from them, and signatures over SHA-256 digests go through verification with raw and
 * with parsed keys. The refusal tests start from a good value and change one part.
 */
#include "common/secp256k1.h"

#include <gtest/gtest.h>

#include "common/hash.h"

namespace qmar {
namespace {

// The prefix 02 stands for an even y: the uncompressed form below ends in b8, which is even. Its
// negative has the same x and takes 03.
const char* const G_COMPRESSED = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const char* const G_UNCOMPRESSED =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// n - 1, whose public key is -G: same x, odd y.
const char* const N_MINUS_1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
const char* const N = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// The hex must decode to exactly 32 bytes, since the result is dereferenced unchecked. The
// scalar's range is not checked here, which lets the tests build keys of zero, n and above.
SecpSecretKey key_of(const char* hex) { return SecpSecretKey(*array_from_hex<32>(hex)); }
SecpSecretKey small_key(std::uint8_t v) {
  ByteArray<32> b{};
  // Scalars are big-endian, so the last byte holds the small value.
  b[31] = v;
  return SecpSecretKey(b);
}

// n - s, big-endian, for building the high-s twin of a signature.
ByteArray<32> order_minus(const ByteArray<32>& s) {
  ByteArray<32> n = *array_from_hex<32>(N);
  ByteArray<32> out;
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = int(n[i]) - int(s[i]) - borrow;
    borrow = d < 0;
    // Works from the last byte up, as in long subtraction. If s ends in e5, 0x41 - 0xe5 is -164,
    // so the byte becomes 92 (0x5c) and 1 is borrowed from the next. s must not exceed n, because
    // a borrow left after the top byte is dropped.
    out[i] = std::uint8_t(d + (borrow ? 256 : 0));
  }
  return out;
}

TEST(Secp256k1, SecretKeyRange) {
  struct Case {
    const char* hex;
    bool valid;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", false},
      {"0000000000000000000000000000000000000000000000000000000000000001", true},
      {N_MINUS_1, true},
      {N, false},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    // Valid scalars run from 1 to n - 1. Deriving a public key has to draw the same line as the
    // validity check.
    EXPECT_EQ(secp256k1_secret_key_valid(key_of(c.hex)), c.valid);
    EXPECT_EQ(secp256k1_public_key(key_of(c.hex)).has_value(), c.valid);
  }
}

TEST(Secp256k1, PublicKeysOfKnownScalars) {
  EXPECT_EQ(to_hex(*secp256k1_public_key(small_key(1))), G_COMPRESSED);
  EXPECT_EQ(to_hex(*secp256k1_public_key_uncompressed(small_key(1))), G_UNCOMPRESSED);
  EXPECT_EQ(to_hex(*secp256k1_public_key(key_of(N_MINUS_1))),
            "0379be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
}

TEST(Secp256k1, CompressAndDecompress) {
  auto g = *array_from_hex<33>(G_COMPRESSED);
  auto g65 = *array_from_hex<65>(G_UNCOMPRESSED);
  EXPECT_EQ(to_hex(*secp256k1_decompress(g)), G_UNCOMPRESSED);
  EXPECT_EQ(to_hex(*secp256k1_compress(g65)), G_COMPRESSED);

  // x = 5 is not on the curve (5^3 + 7 = 132 is not a square mod p).
  auto off_curve = *array_from_hex<33>("020000000000000000000000000000000000000000000000000000000000000005");
  auto bad_prefix = g;
  bad_prefix[0] = 0x04;
  // G has an even y, so 0x06 is its matching hybrid prefix. The refusal is therefore about the
  // format, not a wrong parity.
  auto hybrid = g65;
  hybrid[0] = 0x06;
  EXPECT_FALSE(secp256k1_public_key_valid(off_curve));
  EXPECT_FALSE(secp256k1_public_key_valid(bad_prefix));
  EXPECT_FALSE(secp256k1_decompress(off_curve).has_value());
  EXPECT_FALSE(secp256k1_compress(hybrid).has_value());
  EXPECT_TRUE(secp256k1_public_key_valid(g));
}

TEST(Secp256k1, Rfc6979KnownAnswer) {
  // The widely published RFC 6979 vector: key 1 over SHA-256("Satoshi Nakamoto").
  Hash256 digest = sha256(as_bytes("Satoshi Nakamoto"));
  auto sig = ecdsa_sign(small_key(1), digest);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(to_hex(*sig),
            "934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8"
            "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5");
  EXPECT_TRUE(ecdsa_verify(*array_from_hex<33>(G_COMPRESSED), digest, *sig));
}

TEST(Secp256k1, VerificationRefusesWrongInputsAndHighS) {
  SecpSecretKey sk = small_key(7);
  SecpPublicKey pk = *secp256k1_public_key(sk);
  Hash256 digest = sha256(as_bytes("vote"));
  SecpSignature sig = *ecdsa_sign(sk, digest);
  // Without this baseline, a verifier that refused everything would pass the checks below.
  ASSERT_TRUE(ecdsa_verify(pk, digest, sig));

  Hash256 other = digest;
  other.bytes[0] ^= 1;
  EXPECT_FALSE(ecdsa_verify(pk, other, sig));
  EXPECT_FALSE(ecdsa_verify(*secp256k1_public_key(small_key(8)), digest, sig));

  // The same signature with s replaced by n - s is mathematically valid, but the rules
  // accept only the lower half.
  SecpSignature high = sig;
  ByteArray<32> s;
  // A signature is r then s, 32 bytes each, so s starts at byte 32.
  std::copy(sig.begin() + 32, sig.end(), s.begin());
  ByteArray<32> hs = order_minus(s);
  std::copy(hs.begin(), hs.end(), high.begin() + 32);
  // n is odd, so s and n - s can never be equal.
  EXPECT_NE(high, sig);
  EXPECT_FALSE(ecdsa_verify(pk, digest, high));

  // r or s at or above n does not parse.
  SecpSignature overflow = sig;
  auto n = *array_from_hex<32>(N);
  // Only r is overwritten; s keeps its good value, so r causes the refusal.
  std::copy(n.begin(), n.end(), overflow.begin());
  EXPECT_FALSE(ecdsa_verify(pk, digest, overflow));
  // Zero is below n, yet ECDSA needs both r and s to be at least 1.
  SecpSignature zero{};
  EXPECT_FALSE(ecdsa_verify(pk, digest, zero));
}

TEST(Secp256k1, ParsedKeyVerifiesAsItsBytes) {
  SecpSecretKey sk = small_key(7);
  SecpPublicKey pk = *secp256k1_public_key(sk);
  Hash256 digest = sha256(as_bytes("vote"));
  SecpSignature sig = *ecdsa_sign(sk, digest);
  auto parsed = secp256k1_parse_public_key(pk);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(ecdsa_verify(*parsed, digest, sig));
  Hash256 other = digest;
  other.bytes[0] ^= 1;
  EXPECT_FALSE(ecdsa_verify(*parsed, other, sig));
  EXPECT_FALSE(ecdsa_verify(*secp256k1_parse_public_key(*secp256k1_public_key(small_key(8))), digest, sig));
  SecpSignature zero{};
  EXPECT_FALSE(ecdsa_verify(*parsed, digest, zero));

  SecpPublicKey off_curve = pk;
  // Only the prefix changes and x stays that of a real key; a compressed key must start with 02 or
  // 03.
  off_curve[0] = 0x05;
  EXPECT_FALSE(secp256k1_parse_public_key(off_curve).has_value());
  SecpPublicKey x_not_on_curve{};
  x_not_on_curve[0] = 0x02;
  x_not_on_curve[32] = 0x05;  // x = 5: 5^3 + 7 = 132 is not a square mod p
  // Compares two functions with each other, not with a fixed answer. CompressAndDecompress expects
  // the validity check to refuse these same bytes, so together they pin the parser too.
  EXPECT_EQ(secp256k1_parse_public_key(x_not_on_curve).has_value(), secp256k1_public_key_valid(x_not_on_curve));
}

TEST(Secp256k1, SigningIsDeterministic) {
  Hash256 digest = sha256(as_bytes("again"));
  // RFC 6979 derives the nonce from the key and digest, so repeated signing gives equal bytes.
  EXPECT_EQ(*ecdsa_sign(small_key(3), digest), *ecdsa_sign(small_key(3), digest));
  EXPECT_FALSE(ecdsa_sign(key_of(N), digest).has_value());
}

}  // namespace
}  // namespace qmar
