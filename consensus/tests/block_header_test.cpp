/*
 * Pins the byte layout of the block header and the rule that turns a header and its proof of work
 * into a block id. One sample header, varied mainly by version, is encoded, decoded, cut short and
 * hashed against fixed values. The id can be computed from the full proof or from its digest
 * alone, and both ways must agree. The sample's field values feed the fixed hashes, so changing
 * one of them invalidates those hashes.
 */
#include "consensus/block_header.h"

#include <gtest/gtest.h>

#include "consensus/block.h"
#include "testing/test_util.h"

// Expected hashes come from testdata/block_vectors.py (Python hashlib).

namespace qmar {
namespace {

using test::hex;
using test::unhex;

// Each hash field repeats its own byte and the wider integers have differing bytes, so swapped
// fields or a wrong byte order show up in the encoding.
BlockHeader sample_header(std::uint32_t version) {
  BlockHeader h;
  h.version = version;
  h.parent = test::filled_hash(0x11);
  h.merkle_root = test::filled_hash(0x22);
  h.filter_root = test::filled_hash(0x33);
  h.stake_root = test::filled_hash(0x44);
  h.reserved = test::filled_hash(0x00);
  h.time = 0x0102030405060708;
  h.bits = 0x207fffff;
  h.algo = 2;
  h.nonce = 0x1122334455667788;
  h.extra = test::filled_hash(0x55);
  return h;
}

// Dereferences the parse result unchecked, so the text must be a valid hash literal.
Hash256 hash_from_hex(std::string_view text) { return *parse_hash_hex(text); }

TEST(BlockHeader, FieldsSitAtTheirOffsets) {
  Encoder enc;
  encode_header(sample_header(0x04030201), enc);
  const Bytes& b = enc.bytes();
  // 4 for the version, five hashes of 32, 8 for the time, 4 for the bits, 1 for the algo, 8 for
  // the nonce and 32 for extra: 217 with no padding or length prefixes.
  ASSERT_EQ(b.size(), 217u);
  auto at = [&](std::size_t off, std::size_t len) {
    return hex(Bytes(b.begin() + off, b.begin() + off + len));
  };
  EXPECT_EQ(at(0, 4), "01020304");
  EXPECT_EQ(at(4, 32), std::string(64, '1'));
  EXPECT_EQ(at(36, 32), std::string(64, '2'));
  EXPECT_EQ(at(68, 32), std::string(64, '3'));
  EXPECT_EQ(at(100, 32), std::string(64, '4'));
  EXPECT_EQ(at(132, 32), std::string(64, '0'));
  EXPECT_EQ(at(164, 8), "0807060504030201");
  EXPECT_EQ(at(172, 4), "ffff7f20");
  EXPECT_EQ(at(176, 1), "02");
  EXPECT_EQ(at(177, 8), "8877665544332211");
  EXPECT_EQ(at(185, 32), std::string(64, '5'));
}

TEST(BlockHeader, RoundTripsAnyAlgoByte) {
  BlockHeader h = sample_header(0x105);
  h.algo = 9;  // refused only by validation
  Encoder enc;
  encode_header(h, enc);
  auto back = decode_exact(enc.bytes(), decode_header);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
  Encoder again;
  encode_header(*back, again);
  EXPECT_EQ(again.bytes(), enc.bytes());
}

TEST(BlockHeader, TruncatedInputIsUnexpectedEnd) {
  Encoder enc;
  encode_header(sample_header(5), enc);
  // The cuts fall inside and right after the version, inside a hash, on both sides of the algo
  // byte at offset 176, and one byte short of the end.
  for (std::size_t len : {0u, 3u, 4u, 100u, 176u, 177u, 216u}) {
    Decoder d(ByteSpan(enc.bytes().data(), len));
    auto r = decode_header(d);
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(r.error().kind(), DecodeError::Kind::UnexpectedEnd) << len;
  }
}

TEST(BlockId, FollowsTheHeaderFormat) {
  struct Case {
    std::uint32_t version;
    const char* header_hash;
    const char* block_id;
  };
  const Case cases[] = {
      // Format 4 (signal bits above the low byte do not change the format): the header hash.
      {0x00000004, "8597fe32f377d796e351666d8943703fdfa95120857c0e231ae47601e239f031",
       "8597fe32f377d796e351666d8943703fdfa95120857c0e231ae47601e239f031"},
      {0x00010004, "d3431db038fbf1c9a7660af460d9688f8ec157ee60396ad51ed0b410255484f6",
       "d3431db038fbf1c9a7660af460d9688f8ec157ee60396ad51ed0b410255484f6"},
      // Format 5: tagged over the header hash and the digest of PowProof::None.
      {0x00000105, "4677248d20d2e36490d390d6ee7ec7b21a3935d0749a9b7a06ae6b758ecc9a90",
       "7f36150cab7be1d66b24c0b915e51b4f732aa9ea570bbc620be5ca95d55e42df"},
  };
  // The low byte of the version picks the format: 0x00010004 gives 4, where the id equals the
  // header hash, and 0x00000105 gives 5, where it does not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    HeaderWithProof hp{sample_header(c.version), PowProof::none()};
    EXPECT_EQ(header_hash(hp.header), hash_from_hex(c.header_hash));
    EXPECT_EQ(block_id_of_header_with_proof(hp), hash_from_hex(c.block_id));
    // The digest form carries no proof, yet must give the same id, so a holder of the digest can
    // identify the block without the proof.
    HeaderWithProofDigest hd{hp.header, pow_proof_digest(hp.pow_proof)};
    EXPECT_EQ(block_id_of_header_with_digest(hd), hash_from_hex(c.block_id));
  }
}

TEST(PowProof, NoneDigestIsSha256OfItsTag) {
  EXPECT_EQ(pow_proof_digest(PowProof::none()),
            hash_from_hex("6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"));
  // An absent proof is still encoded, as its tag byte alone, so the digest above is taken over one
  // zero byte rather than over nothing.
  Encoder enc;
  encode_pow_proof(PowProof::none(), enc);
  EXPECT_EQ(enc.bytes(), unhex("00"));
}

TEST(PowProof, DecodeErrors) {
  struct Case {
    const char* input;
    DecodeError want;
  };
  // Empty input ends before the tag can be read. Tags 0 to 2 are in use, so 3 is the first value
  // refused, and ff is the largest a byte can hold.
  const Case cases[] = {
      {"", DecodeError::unexpected_end()},
      {"03", DecodeError::invalid_value("unsupported proof-of-work proof")},
      {"ff", DecodeError::invalid_value("unsupported proof-of-work proof")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Bytes in = unhex(c.input);
    Decoder d(in);
    auto r = decode_pow_proof(d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_EQ(DecodeError::invalid_value("unsupported proof-of-work proof").field(),
            "unsupported proof-of-work proof");
}

TEST(HeaderForms, RoundTrip) {
  HeaderWithProof hp{sample_header(0x105), PowProof::none()};
  Encoder e1;
  encode_header_with_proof(hp, e1);
  // The 217 header bytes plus one tag byte for the absent proof.
  EXPECT_EQ(e1.size(), 218u);
  auto back = decode_exact(e1.bytes(), decode_header_with_proof);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->header, hp.header);
  EXPECT_TRUE(back->pow_proof.is_none());

  HeaderWithProofDigest hd{sample_header(4), test::filled_hash(0x99)};
  Encoder e2;
  encode_header_with_digest(hd, e2);
  ASSERT_EQ(e2.size(), HEADER_WITH_DIGEST_SIZE);
  // The digest follows the header directly as 32 raw bytes, with no tag or length before it.
  EXPECT_EQ(hex(Bytes(e2.bytes().begin() + 217, e2.bytes().end())), std::string(64, '9'));
  auto back2 = decode_exact(e2.bytes(), decode_header_with_digest);
  ASSERT_TRUE(back2.ok());
  EXPECT_EQ(*back2, hd);
  // One missing byte cuts into the digest, not the header, so this checks the read after the
  // header.
  Bytes cut(e2.bytes().begin(), e2.bytes().end() - 1);
  auto short2 = decode_exact(cut, decode_header_with_digest);
  ASSERT_FALSE(short2.ok());
  EXPECT_EQ(short2.error().kind(), DecodeError::Kind::UnexpectedEnd);
}

}  // namespace
}  // namespace qmar
