/*
 * Tests the strict Ed25519 verifier and the owner proof built on signatures. A table of edge
 * vectors goes through both the strict verifier and the library-only one, and the reason stored
 * with each vector then picks which byte-level helper must notice the problem. Further tests probe
 * those helpers right at the limits of the scalar and the y coordinate, run published signatures
 * with and without a changed message, and check that an owner proof is tied to its salt and
 * session. The tests share two small hex converters and no other state.
 */
#include "wire/ed25519_strict.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"
#include "wire/envelope.h"

namespace qmar {
namespace {

using test::unhex;

// Which part of the strict rule a vector breaks.
enum class Reason { None, Scalar, SmallKey, SmallR, NonCanonicalKey, KeyNotOnCurve, Equation };

// One signature case. The reason does double duty: None means that both verifiers must accept,
// anything else that both must refuse, and it also selects the helper assertions in the
// EdgeVectors test. A new vector therefore needs the reason its bytes really show, not merely some
// refusal.
struct EdgeVector {
  // Printed with any failure inside the loop, so it should stay unique in the table.
  const char* name;
  Reason reason;
  // 64 hex digits for the 32-byte encoded point: y in little-endian order, with the sign of x in
  // the top bit of the last byte.
  const char* key;
  // Hex as well, not plain text, and of any whole number of bytes.
  const char* message;
  // 128 hex digits: the encoded point R in the first half, the scalar s in little-endian order in
  // the second.
  const char* signature;
};

// Made by ed25519_edge_vectors.py (an independent Python Ed25519). Every refused vector
// except the last two satisfies R == [s]B - [k]A exactly, so only the rule it names can
// refuse it.
const EdgeVector EDGE_VECTORS[] = {
    // an ordinary signature
    {"valid", Reason::None,
     "7f18aa9d4ffadb7fc70788d422730488f844734f9fde68157bf9f034016688da",
     "6564676520766563746f72206d657373616765",
     "e81f8e38d2decfc7d886e594fb2c30fb5c3cc5426b9c294b9ab9b4db0f91ec20"
     "c6e33bbcd3659a300cb8e416093abd4e1af1e47923ac3c7f260b4bee7fc59c02"},
    // s + L: non-canonical scalar
    {"s_plus_l", Reason::Scalar,
     "7f18aa9d4ffadb7fc70788d422730488f844734f9fde68157bf9f034016688da",
     "6564676520766563746f72206d657373616765",
     "e81f8e38d2decfc7d886e594fb2c30fb5c3cc5426b9c294b9ab9b4db0f91ec20"
     "b3b73119eec8ac88e254dcb9e7339c631af1e47923ac3c7f260b4bee7fc59c12"},
    // s = L
    {"s_equal_l", Reason::Scalar,
     "7f18aa9d4ffadb7fc70788d422730488f844734f9fde68157bf9f034016688da",
     "6564676520766563746f72206d657373616765",
     "e81f8e38d2decfc7d886e594fb2c30fb5c3cc5426b9c294b9ab9b4db0f91ec20"
     "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"},
    // high bits set in s
    {"s_top_bits", Reason::Scalar,
     "7f18aa9d4ffadb7fc70788d422730488f844734f9fde68157bf9f034016688da",
     "6564676520766563746f72206d657373616765",
     "e81f8e38d2decfc7d886e594fb2c30fb5c3cc5426b9c294b9ab9b4db0f91ec20"
     "c6e33bbcd3659a300cb8e416093abd4e1af1e47923ac3c7f260b4bee7fc59ce2"},
    // small-order key, exact equation holds
    {"small_key_0", Reason::SmallKey,
     "0100000000000000000000000000000000000000000000000000000000000000",
     "736d616c6c2d6f72646572206b657920302f30",
     "ef4f62f8479733ad879cfaced3c89a9c39dd4fc795ef2efa1c3eafe4d729a081"
     "3930000000000000000000000000000000000000000000000000000000000000"},
    // small-order key, exact equation holds
    {"small_key_1", Reason::SmallKey,
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
     "736d616c6c2d6f72646572206b657920312f3130",
     "aee32c13edce6441f623b0aad7c4b5926df1343a86976ea76e378d4d033fbbe7"
     "3a30000000000000000000000000000000000000000000000000000000000000"},
    // small-order key, exact equation holds
    {"small_key_2", Reason::SmallKey,
     "0000000000000000000000000000000000000000000000000000000000000080",
     "736d616c6c2d6f72646572206b657920322f3130",
     "c8882fb3079a74da68784a3560431d2dc3b58be540176cb13eb237ee9620e96e"
     "3b30000000000000000000000000000000000000000000000000000000000000"},
    // small-order key, exact equation holds
    {"small_key_3", Reason::SmallKey,
     "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
     "736d616c6c2d6f72646572206b657920332f30",
     "463997a82970b3fdd90b763557db637e22a33cb45e5b145666e5f92c38bfe4cf"
     "3c30000000000000000000000000000000000000000000000000000000000000"},
    // small-order key, exact equation holds
    {"small_key_4", Reason::SmallKey,
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     "736d616c6c2d6f72646572206b657920342f31",
     "b6e096bc1e2b74aefc7ecb12c29b22b58938d0ba5345c63984ba5d8ef385d1d2"
     "3d30000000000000000000000000000000000000000000000000000000000000"},
    // small-order key, exact equation holds
    {"small_key_5", Reason::SmallKey,
     "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
     "736d616c6c2d6f72646572206b657920352f31",
     "abc8be91470e127e5249ab5bbc9f57d606032e76e158f446e4f2393760c4bf56"
     "3e30000000000000000000000000000000000000000000000000000000000000"},
    // small-order key, exact equation holds
    {"small_key_6", Reason::SmallKey,
     "0000000000000000000000000000000000000000000000000000000000000000",
     "736d616c6c2d6f72646572206b657920362f30",
     "ded685e6fbc9ec65df1a324dad8556743a549aa98e20d33530fa7865f0f32d1b"
     "3f30000000000000000000000000000000000000000000000000000000000000"},
    // small-order key, exact equation holds
    {"small_key_7", Reason::SmallKey,
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
     "736d616c6c2d6f72646572206b657920372f37",
     "effe91e8f0311596c6699a34fe870f39df3318ca7b601f237f58562136306140"
     "4030000000000000000000000000000000000000000000000000000000000000"},
    // non-canonical encoding of a small-order key, exact equation holds
    {"key_y_p", Reason::SmallKey,
     "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     "6e6f6e2d63616e6f6e6963616c20736d616c6c206b6579",
     "1d84c09c915b1e355f4130b3950f6754270b37696f36f1b6ca5d4a9b4cf48860"
     "0903000000000000000000000000000000000000000000000000000000000000"},
    // non-canonical encoding of a small-order key, exact equation holds
    {"key_y_p_plus_1", Reason::SmallKey,
     "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     "6e6f6e2d63616e6f6e6963616c20736d616c6c206b6579",
     "1d84c09c915b1e355f4130b3950f6754270b37696f36f1b6ca5d4a9b4cf48860"
     "0903000000000000000000000000000000000000000000000000000000000000"},
    // non-canonical encoding of a small-order key, exact equation holds
    {"key_one_negative_zero", Reason::SmallKey,
     "0100000000000000000000000000000000000000000000000000000000000080",
     "6e6f6e2d63616e6f6e6963616c20736d616c6c206b6579",
     "1d84c09c915b1e355f4130b3950f6754270b37696f36f1b6ca5d4a9b4cf48860"
     "0903000000000000000000000000000000000000000000000000000000000000"},
    // small-order R, exact equation holds
    {"small_r_0", Reason::SmallR,
     "2233fc1bf246fcae71d546263ad0c24c50db1c8079b2b22c406e8e2c4e1c7ada",
     "736d616c6c2d6f72646572205220302f33",
     "0100000000000000000000000000000000000000000000000000000000000000"
     "6a9c8ec224250c40a1171a1ea6a8619b6d2b34c86cac728e25729fe38055540c"},
    // small-order R, exact equation holds
    {"small_r_1", Reason::SmallR,
     "2233fc1bf246fcae71d546263ad0c24c50db1c8079b2b22c406e8e2c4e1c7ada",
     "736d616c6c2d6f72646572205220312f35",
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"
     "51881320db9527234431bf5cc3f709a413e2ba545340e4d2f6980bb222ce5402"},
    // small-order R, exact equation holds
    {"small_r_2", Reason::SmallR,
     "2233fc1bf246fcae71d546263ad0c24c50db1c8079b2b22c406e8e2c4e1c7ada",
     "736d616c6c2d6f72646572205220322f3137",
     "0000000000000000000000000000000000000000000000000000000000000080"
     "c01d983862f1223ecfe82b1d7aabf7985f7347b1d599f8760d1ef9bdf2433f06"},
    // small-order R, exact equation holds
    {"small_r_3", Reason::SmallR,
     "2233fc1bf246fcae71d546263ad0c24c50db1c8079b2b22c406e8e2c4e1c7ada",
     "736d616c6c2d6f72646572205220332f35",
     "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"
     "09179f4b5e7392cc57dd21bf083eb41ed642c07dacacc4536ef259fef0cbce0b"},
    // small-order R, exact equation holds
    {"small_r_4", Reason::SmallR,
     "2233fc1bf246fcae71d546263ad0c24c50db1c8079b2b22c406e8e2c4e1c7ada",
     "736d616c6c2d6f72646572205220342f39",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"
     "502719b26bf636be1134378c2f724b6c88bc4160b4fe19a6e3a827648b1c9f03"},
    // small-order R, exact equation holds
    {"small_r_5", Reason::SmallR,
     "2233fc1bf246fcae71d546263ad0c24c50db1c8079b2b22c406e8e2c4e1c7ada",
     "736d616c6c2d6f72646572205220352f30",
     "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"
     "dae95ffe1095a5df4cff6e7b7ccea5b0893dc1932b2e6ec54004aaaf43ed570d"},
    // small-order R, exact equation holds
    {"small_r_6", Reason::SmallR,
     "2233fc1bf246fcae71d546263ad0c24c50db1c8079b2b22c406e8e2c4e1c7ada",
     "736d616c6c2d6f72646572205220362f3331",
     "0000000000000000000000000000000000000000000000000000000000000000"
     "23cd109875209489e03986e34c9d74a589c7a3b29440be13528b18379affa308"},
    // small-order R, exact equation holds
    {"small_r_7", Reason::SmallR,
     "2233fc1bf246fcae71d546263ad0c24c50db1c8079b2b22c406e8e2c4e1c7ada",
     "736d616c6c2d6f72646572205220372f33",
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"
     "0b3e74053b38e733253660e42ebcea8a59ab149ad40905ed1ed0636dccef280b"},
    // non-canonical small-order R, exact equation holds
    {"r_identity_y_p_plus_1", Reason::SmallR,
     "7f18aa9d4ffadb7fc70788d422730488f844734f9fde68157bf9f034016688da",
     "6e6f6e2d63616e6f6e6963616c206964656e746974792052",
     "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"
     "af352baebf7a5712ab9dc6a7042e334407a4052fe76206be6c3ac1ead589fb0d"},
    // y >= p, large-order point
    {"key_noncanonical_y3_s0", Reason::NonCanonicalKey,
     "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     "6564676520766563746f72206d657373616765",
     "e81f8e38d2decfc7d886e594fb2c30fb5c3cc5426b9c294b9ab9b4db0f91ec20"
     "c6e33bbcd3659a300cb8e416093abd4e1af1e47923ac3c7f260b4bee7fc59c02"},
    // y >= p, large-order point
    {"key_noncanonical_y4_s0", Reason::NonCanonicalKey,
     "f1ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     "6564676520766563746f72206d657373616765",
     "e81f8e38d2decfc7d886e594fb2c30fb5c3cc5426b9c294b9ab9b4db0f91ec20"
     "c6e33bbcd3659a300cb8e416093abd4e1af1e47923ac3c7f260b4bee7fc59c02"},
    // no point with this y
    {"key_off_curve_y2", Reason::KeyNotOnCurve,
     "0200000000000000000000000000000000000000000000000000000000000000",
     "6564676520766563746f72206d657373616765",
     "e81f8e38d2decfc7d886e594fb2c30fb5c3cc5426b9c294b9ab9b4db0f91ec20"
     "c6e33bbcd3659a300cb8e416093abd4e1af1e47923ac3c7f260b4bee7fc59c02"},
    // key with a small-order component, exact equation holds
    {"mixed_key_1", Reason::None,
     "2233fc1bf246fcae71d546263ad0c24c50db1c8079b2b22c406e8e2c4e1c7ada",
     "6d697865642d6f72646572206b657920312f33",
     "c5125c0526283632a87aec67ef4add847f77d0fdaefd31fac9f43b53354537d3"
     "29ef0aaf7f50806acc61c22c0b3641503b51fb8f059c920881f0a4306376ef0a"},
    // key with a small-order component, exact equation holds
    {"mixed_key_2", Reason::None,
     "313f4e51a207d78fe2ed133248607d089f711e6e72bc5e81a6f85b8f2d9ef3de",
     "6d697865642d6f72646572206b657920322f31",
     "a74e6cff99046ed7066bb4031197507d6f062cce504b78e1e5bf656ca254be47"
     "07a0a4e2d051f4efc2f82ed7a6f3bf65ea16acd352c99ec64df4ab109651c203"},
    // key with a small-order component, exact equation holds
    {"mixed_key_4", Reason::None,
     "6ee75562b005248038f8772bdd8cfb7707bb8cb0602197ea84060fcbfe997725",
     "6d697865642d6f72646572206b657920342f31",
     "18df434f79a2d6d827c9621b389ad1420466c03658d2cf79c40e6a66e6219329"
     "2841e1fa92e9701b3e3eb5e0d6a6298a95fce0747cc6f1d24aaaed4bb9c6b409"},
    // R with a small-order component, exact equation holds
    {"mixed_r_1", Reason::None,
     "2233fc1bf246fcae71d546263ad0c24c50db1c8079b2b22c406e8e2c4e1c7ada",
     "6d697865642d6f72646572205220312f31",
     "37156422280c0dcab41e93fdf9b1a740fc984b3cd62c56a44bf59943120d20fb"
     "e7ed8f9b15d4e3f52edabf897596c547e5bbdcbbd52e74a2f157dc238398e802"},
    // R with a small-order component, exact equation holds
    {"mixed_r_3", Reason::None,
     "2233fc1bf246fcae71d546263ad0c24c50db1c8079b2b22c406e8e2c4e1c7ada",
     "6d697865642d6f72646572205220332f3231",
     "707c16336f7da802c43feb45811e0e79045e5bdf89875db92a4fd102051abefa"
     "12c3079dacc4d47860081c00d047829541d3e848241cecd7d1d8ee8d4d9d4a00"},
    // holds only with the cofactor
    {"cofactored_only", Reason::Equation,
     "7f18aa9d4ffadb7fc70788d422730488f844734f9fde68157bf9f034016688da",
     "636f666163746f726564206f6e6c79",
     "28c562edbf19e584451cdd47176e29cd3af1ee39ca10991add1ed9f633114df5"
     "ca5786fb3ff37c48da3ae51c8a9e44393fd7e6bdc96c73a60cb6aa9cf1119b01"},
};

// The result is dereferenced without a test, so h must be valid hex for exactly 32 bytes. That
// suits the fixed literals of these tests, not input from elsewhere.
ByteArray<32> arr32(std::string_view h) { return *array_from_hex<32>(h); }

// Copies every decoded byte into the fixed 64-byte array, so the string must not decode to more
// than that. A shorter one would leave zeros at the end, in s.
Ed25519Signature sig_of(const char* h) {
  Bytes b = unhex(h);
  Ed25519Signature s{};
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

// Asks two questions of each vector: whether the verdict is right, and whether it comes about for
// the stated reason. The second matters because a vector could be refused for some unrelated
// defect, and the rule it is meant to cover would then go untested.
TEST(Ed25519Strict, EdgeVectors) {
  for (const EdgeVector& v : EDGE_VECTORS) {
    // All iterations fail on the same source lines, so the trace is what tells which vector is at
    // fault.
    SCOPED_TRACE(v.name);
    Ed25519Public key = arr32(v.key);
    Bytes message = unhex(v.message);
    Ed25519Signature sig = sig_of(v.signature);
    // R gets its own 32-byte array because the encoding helpers take a whole encoded point, the
    // same form as a key.
    ByteArray<32> r{};
    std::copy_n(sig.begin(), 32, r.begin());

    // For example, "valid" must be accepted and "s_plus_l" refused, although they differ only in
    // s: adding L leaves [s]B unchanged, so the equation cannot tell the two apart and the range
    // test on s has to.
    EXPECT_EQ(ed25519_verify_strict(key, message, sig), v.reason == Reason::None);
    // The library alone agrees on every vector; the byte-level checks make the rule hold
    // whatever options the library was built with.
    EXPECT_EQ(ed25519_verify_sodium(key, message, sig), v.reason == Reason::None);

    // The scalar starts at byte 32, right after R.
    bool scalar_ok = ed25519_scalar_is_canonical(sig.data() + 32);
    // A point passes the byte-level rules only if both halves hold. The halves are independent: y
    // = 0 is canonical but of small order, while y = p + 3 is not canonical yet not of small
    // order.
    bool key_ok = ed25519_encoding_is_canonical(key) && !ed25519_encoding_has_small_order(key);
    bool r_ok = ed25519_encoding_is_canonical(r) && !ed25519_encoding_has_small_order(r);
    switch (v.reason) {
      // These vectors carry an s of L or more. "s_equal_l" sits on the limit itself, which must
      // already be refused, and "s_top_bits" turns the last byte 02 into e2.
      case Reason::Scalar:
        EXPECT_FALSE(scalar_ok);
        break;
      // Canonical form is not asserted, because this group mixes both sorts. "small_key_6" encodes
      // y = 0 and "key_y_p" encodes y = p, which is the same point; the small-order helper has to
      // recognise either spelling.
      case Reason::SmallKey:
        EXPECT_TRUE(ed25519_encoding_has_small_order(key));
        break;
      // The same holds for R: "r_identity_y_p_plus_1" spells the identity as y = p + 1 instead of
      // y = 1, and must still be found.
      case Reason::SmallR:
        EXPECT_TRUE(ed25519_encoding_has_small_order(r));
        break;
      // The first byte f0 or f1 makes y equal to p + 3 or p + 4, where p itself starts with ed.
      // Asserting that the order is not small shows that the canonical test alone must catch these
      // keys.
      case Reason::NonCanonicalKey:
        EXPECT_FALSE(ed25519_encoding_is_canonical(key));
        EXPECT_FALSE(ed25519_encoding_has_small_order(key));
        break;
      // None of these can be judged from the bytes alone, so all three checks must pass.
      // "key_off_curve_y2" fails only when the point is decoded, and "cofactored_only" only in the
      // exact equation. The accepted "mixed" vectors show that a small-order component in a key or
      // in R is tolerated; only points that are entirely of small order are refused.
      case Reason::None:
      case Reason::KeyNotOnCurve:
      case Reason::Equation:
        EXPECT_TRUE(scalar_ok && key_ok && r_ok);
        break;
    }
  }
}

// Reads the same 32 bytes in two ways, as a scalar compared with L and as a y coordinate compared
// with p. Since L is near 2^252 and p is 2^255 - 19, a value such as L + 1 fails the first test
// and passes the second, so the two columns cannot be swapped unnoticed.
TEST(Ed25519Strict, ScalarAndEncodingBounds) {
  struct Case {
    const char* hex;
    bool scalar_canonical;  // below L
    bool point_canonical;   // y below p
  };
  // The rows step across each limit by one: the first byte goes ec, ed, ee around L, and ec, ed
  // around p. An off-by-one comparison in either helper would flip one of these rows.
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", true, true},
      // L - 1, L, L + 1
      {"ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", true, true},
      {"edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", false, true},
      {"eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", false, true},
      // p - 1 with and without the sign bit, p, 2^255 - 1
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, true},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false, true},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto b = arr32(c.hex);
    EXPECT_EQ(ed25519_scalar_is_canonical(b.data()), c.scalar_canonical);
    // The sign bit must not count as part of y. The row of ec followed by all ff passes, since
    // without its top bit it is p - 1, while ed followed by all ff is p and fails.
    EXPECT_EQ(ed25519_encoding_is_canonical(b), c.point_canonical);
  }
}

// Checks agreement with the published standard, independently of the generated edge vectors, and
// then that the verdict really depends on the message.
TEST(Ed25519Strict, Rfc8032Vectors) {
  // RFC 8032 section 7.1, tests 2 and 3.
  struct Case {
    const char* key;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    Bytes message = unhex(c.message);
    EXPECT_TRUE(ed25519_verify_strict(arr32(c.key), message, sig_of(c.signature)));
    // Flips the lowest bit of the first byte, so 72 becomes 73 and af becomes ae. A case with an
    // empty message cannot be added to this loop, as it has no first byte to change.
    message[0] ^= 1;
    EXPECT_FALSE(ed25519_verify_strict(arr32(c.key), message, sig_of(c.signature)));
  }
}

// Builds one good proof and then changes a single input at a time. A relay id comes back only if
// the signature verifies for the given salt and session and the key is acceptable.
TEST(OwnerProof, BindsSessionAndRefusesSmallOrderKeys) {
  Ed25519Seed seed{};
  // A fixed seed makes the key, and with it the deterministic Ed25519 signature, the same on every
  // run.
  seed[0] = 7;
  Hash256 salt;
  // The three hashes get different fill bytes so that mixing up salt and session anywhere would
  // change the signed message.
  salt.bytes.fill(0x11);
  Hash256 session_a;
  session_a.bytes.fill(0xa1);
  Hash256 session_b;
  session_b.bytes.fill(0xb2);

  OwnerProof proof;
  // The key must be set before the next line, which puts it into the signed message.
  proof.key = ed25519_public_key(seed);
  proof.signature = ed25519_sign(seed, build_relay_open_message(salt, session_a, proof.key));
  auto id = owner_proof_relay_id(proof, salt, session_a);
  // ASSERT ends the test here if the id is empty, which keeps the next line from dereferencing
  // nothing.
  ASSERT_TRUE(id.has_value());
  // The expected id is worked out from the salt and the key alone. The session is absent from it,
  // so it acts only through the signature.
  EXPECT_EQ(*id, derive_relay_id(salt, derive_mailbox_address(proof.key)));
  // The same proof on another connection, or for another relay, names nothing.
  EXPECT_FALSE(owner_proof_relay_id(proof, salt, session_b).has_value());
  // Passes session_b in the place of the salt, simply as a value that differs from the signed one;
  // the session is the right one this time.
  EXPECT_FALSE(owner_proof_relay_id(proof, session_b, session_a).has_value());

  // A key of order 8 with a signature for which [k]A is the identity: it satisfies the
  // cofactored and even the plain equation (from ed25519_edge_vectors.py), and still fails.
  OwnerProof small;
  // The same point as "small_key_1" in the edge table.
  small.key = arr32("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  small.signature = sig_of(
      "6c1245816cd5f18e8801c891242e138cfcaae57703718e507c7f379c91be3bc3"
      "697a000000000000000000000000000000000000000000000000000000000000");
  // Salt and session are both part of the signed message and so of the hash k. This session
  // therefore belongs to the signature above and to a salt filled with 0x11. With other values
  // [k]A would in general no longer be the identity, the equation itself would fail, and the
  // small-order rule would not be exercised.
  Hash256 session = *parse_hash_hex("3ca1602cd317d169352011dc5778ad4a258b77cc6e72a329577b290808d7b380");
  EXPECT_FALSE(owner_proof_relay_id(small, salt, session).has_value());
}

}  // namespace
}  // namespace qmar
