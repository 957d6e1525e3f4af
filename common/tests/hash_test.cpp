/*
 * Checks SHA-256, its doubled and tagged forms and the hex text of a Hash256. Fixed digests anchor
 * plain SHA-256 first, and the other forms are then compared with results built from it, so a
 * wrong sha256 shows in its own test as well as in those below.
 */
#include "common/hash.h"

#include <gtest/gtest.h>

#include "common/tags.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

using test::unhex;

// Dereferences the parse unchecked, so a literal has to be 64 hex digits.
Hash256 H(std::string_view hex) { return *parse_hash_hex(hex); }

TEST(Hash, Sha256KnownAnswers) {
  // FIPS 180-4 examples.
  EXPECT_EQ(sha256(as_bytes("")),
            H("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(sha256(as_bytes("abc")),
            H("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(
      sha256(as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
      H("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
  // Streaming in pieces gives the same digest.
  Sha256 s;
  s.update(as_bytes("ab")).update(as_bytes("c"));
  EXPECT_EQ(s.finalize(), sha256(as_bytes("abc")));
  Bytes block(64, 0x61);
  // sha256_64 takes a bare pointer with no length, so the buffer has to hold 64 bytes.
  EXPECT_EQ(sha256_64(block.data()), sha256(block));
}

TEST(Hash, Sha256dOfEmptyIsSha256OfSha256) {
  Hash256 once = sha256(as_bytes(""));
  EXPECT_EQ(sha256d(as_bytes("")), sha256(once.span()));
  EXPECT_EQ(sha256d(as_bytes("")),
            H("5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"));
}

TEST(Hash, TaggedHashMatchesDefinition) {
  const std::string_view tag = "QMAR/txid/v1";
  const std::vector<Bytes> messages = {Bytes{}, Bytes(32, 7), Bytes(64, 9), Bytes(1000, 3)};
  for (const Bytes& m : messages) {
    SCOPED_TRACE(m.size());
    // The definition is SHA-256 over the tag's digest twice and then the message. The two digests
    // make 64 bytes, one whole SHA-256 block, so the 32-byte message hashes 96 bytes in all.
    Hash256 t = sha256(as_bytes(tag));
    Bytes full(t.bytes.begin(), t.bytes.end());
    full.insert(full.end(), t.bytes.begin(), t.bytes.end());
    full.insert(full.end(), m.begin(), m.end());
    Hash256 want = sha256(full);
    EXPECT_EQ(tagged_hash(tags::TXID_V1(), m), want);
    EXPECT_EQ(tagged_hash(tag, m), want);
  }
  // Tags are not interchangeable.
  EXPECT_NE(tagged_hash(tags::TXID_V1(), Bytes{}), tagged_hash(tags::WTXID_V1(), Bytes{}));
  EXPECT_EQ(tags::MERKLE_LEAF().name(), "QMAR/merkle/leaf");
}

TEST(Hash, HexText) {
  Hash256 one;
  one.bytes[0] = 1;
  // Byte 0 is printed first, with no reversal.
  const std::string text = "01" + std::string(62, '0');
  EXPECT_EQ(format_hash_hex(one), text);
  EXPECT_EQ(parse_hash_hex(text), one);
  EXPECT_EQ(debug_string(Hash256::zero()), "Hash256(" + std::string(64, '0') + ")");

  const std::string mixed = "ABCDEF" + std::string(58, '0');
  auto upper = parse_hash_hex(mixed);
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(format_hash_hex(*upper), "abcdef" + std::string(58, '0'));

  const std::string bad[] = {
      std::string(63, '0'), std::string(65, '0'), "0x" + std::string(62, '0'),
      "g" + std::string(63, '0'), std::string(63, '0') + "g", " " + std::string(63, '0'), ""};
  for (const std::string& b : bad) EXPECT_FALSE(parse_hash_hex(b).has_value()) << b;
}

TEST(Hash, OrderingIsBytewise) {
  // Byte 0 decides, so a is greater although b's 0xff sits in byte 31; lower-case hex text sorts
  // the same way.
  Hash256 a, b;
  a.bytes[0] = 1;
  b.bytes[31] = 0xff;
  EXPECT_LT(b, a);
  EXPECT_LT(format_hash_hex(b), format_hash_hex(a));
}

}  // namespace
}  // namespace qmar
