#include "common/bls.h"

#include <gtest/gtest.h>

#include <vector>

namespace qmar {
namespace {

// The compressed G1 generator, the public key of the scalar 1.
const char* const G1_GENERATOR =
    "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb";
// Points on the curves that lie outside the prime-order subgroups (x = 4 on G1's curve,
// x = 2 + 0i on G2's), and the compressed identities.
const char* const G1_OFF_SUBGROUP =
    "800000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000004";
const char* const G2_OFF_SUBGROUP =
    "8000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000002";

BlsPublicKey g1_identity() {
  BlsPublicKey k{};
  k[0] = 0xc0;
  return k;
}
BlsSignature g2_identity() {
  BlsSignature s{};
  s[0] = 0xc0;
  return s;
}

BlsSecretKey key_from(std::uint8_t seed) {
  ByteArray<32> ikm;
  ikm.fill(seed);
  return *bls_keygen(ikm);
}

ByteSpan msg(const char* text) { return as_bytes(text); }

TEST(Bls, GeneratorIsThePublicKeyOfOne) {
  ByteArray<32> one{};
  one[31] = 1;
  EXPECT_EQ(to_hex(*bls_public_key(BlsSecretKey(one))), G1_GENERATOR);
  EXPECT_FALSE(bls_public_key(BlsSecretKey(ByteArray<32>{})).has_value());
  EXPECT_FALSE(bls_keygen(ByteArray<31>{}).has_value());
}

TEST(Bls, SignAndVerify) {
  BlsSecretKey sk = key_from(1);
  BlsPublicKey pk = *bls_public_key(sk);
  BlsSignature sig = *bls_sign(sk, msg("checkpoint"));
  EXPECT_TRUE(bls_public_key_valid(pk));
  EXPECT_TRUE(bls_signature_valid(sig));
  EXPECT_TRUE(bls_verify(pk, msg("checkpoint"), sig));
  EXPECT_FALSE(bls_verify(pk, msg("checkpoinT"), sig));
  EXPECT_FALSE(bls_verify(*bls_public_key(key_from(2)), msg("checkpoint"), sig));
  BlsSignature flipped = sig;
  flipped[95] ^= 1;
  EXPECT_FALSE(bls_verify(pk, msg("checkpoint"), flipped));
  // A proof of possession is a signature under the other ciphersuite: not a message signature.
  EXPECT_FALSE(bls_verify(pk, ByteSpan(pk), *bls_pop_prove(sk)));
}

TEST(Bls, IdentityAndOffSubgroupPointsAreRefused) {
  auto off_pk = *array_from_hex<48>(G1_OFF_SUBGROUP);
  auto off_sig = *array_from_hex<96>(G2_OFF_SUBGROUP);
  BlsPublicKey uncompressed_flag = *array_from_hex<48>(G1_GENERATOR);
  uncompressed_flag[0] &= 0x7f;
  EXPECT_FALSE(bls_public_key_valid(off_pk));
  EXPECT_FALSE(bls_public_key_valid(g1_identity()));
  EXPECT_FALSE(bls_public_key_valid(uncompressed_flag));
  EXPECT_FALSE(bls_signature_valid(off_sig));
  EXPECT_FALSE(bls_signature_valid(g2_identity()));

  BlsSecretKey sk = key_from(3);
  BlsPublicKey pk = *bls_public_key(sk);
  BlsSignature sig = *bls_sign(sk, msg("m"));
  EXPECT_FALSE(bls_verify(off_pk, msg("m"), sig));
  EXPECT_FALSE(bls_verify(g1_identity(), msg("m"), g2_identity()));
  EXPECT_FALSE(bls_verify(pk, msg("m"), off_sig));
  std::vector<BlsPublicKey> with_bad = {pk, off_pk};
  EXPECT_FALSE(bls_fast_aggregate_verify(with_bad, msg("m"), sig));
  std::vector<BlsSignature> sigs = {sig, off_sig};
  EXPECT_FALSE(bls_aggregate_signatures(sigs).has_value());
}

TEST(Bls, FastAggregateVerify) {
  std::vector<BlsPublicKey> keys;
  std::vector<BlsSignature> sigs;
  for (std::uint8_t i = 1; i <= 5; ++i) {
    keys.push_back(*bls_public_key(key_from(i)));
    sigs.push_back(*bls_sign(key_from(i), msg("vote")));
  }
  BlsSignature agg = *bls_aggregate_signatures(sigs);
  EXPECT_TRUE(bls_fast_aggregate_verify(keys, msg("vote"), agg));
  EXPECT_FALSE(bls_fast_aggregate_verify(std::span(keys).first(4), msg("vote"), agg));
  EXPECT_FALSE(bls_fast_aggregate_verify(keys, msg("other"), agg));
  // An empty key list is false even beside a valid signature.
  EXPECT_FALSE(bls_fast_aggregate_verify({}, msg("vote"), sigs[0]));
  EXPECT_TRUE(bls_fast_aggregate_verify(std::span(keys).first(1), msg("vote"), sigs[0]));
  EXPECT_FALSE(bls_aggregate_signatures({}).has_value());
  // Aggregation does not depend on order.
  std::vector<BlsSignature> reversed(sigs.rbegin(), sigs.rend());
  EXPECT_EQ(*bls_aggregate_signatures(reversed), agg);
}

TEST(Bls, SummedPointsMatchAggregatedSignatures) {
  std::vector<BlsSignature> sigs;
  for (std::uint8_t i = 1; i <= 4; ++i) sigs.push_back(*bls_sign(key_from(i), msg("vote")));
  std::vector<BlsSignaturePoint> points;
  for (const BlsSignature& s : sigs) points.push_back(*bls_signature_point(s));
  std::vector<const BlsSignaturePoint*> refs;
  for (const BlsSignaturePoint& p : points) refs.push_back(&p);
  EXPECT_EQ(*bls_sum_signature_points(refs), *bls_aggregate_signatures(sigs));
  EXPECT_EQ(*bls_sum_signature_points(std::span(refs).first(1)), sigs[0]);
  EXPECT_FALSE(bls_sum_signature_points({}).has_value());
  // The identity passes through a sum, as in bls_aggregate_signatures; points off the
  // subgroup or off the curve never become points.
  ASSERT_TRUE(bls_signature_point(g2_identity()).has_value());
  const BlsSignaturePoint identity = *bls_signature_point(g2_identity());
  const BlsSignaturePoint* with_identity[] = {&points[0], &identity};
  EXPECT_EQ(*bls_sum_signature_points(with_identity), sigs[0]);
  EXPECT_FALSE(bls_signature_point(*array_from_hex<96>(G2_OFF_SUBGROUP)).has_value());
  BlsSignature garbage{};
  garbage[0] = 0x9f;
  garbage[5] = 0x12;
  EXPECT_FALSE(bls_signature_point(garbage).has_value());
}

// Long sums go through the batched addition in batches: runs of one point (doublings
// inside a batch), a point beside its negation (a partial sum at infinity), the identity,
// and lengths on either side of a batch's end must all give what adding the signatures one
// by one gives.
TEST(Bls, LongSummedPointsMatchAggregatedSignatures) {
  std::vector<BlsSignature> distinct;
  for (std::uint8_t i = 1; i <= 3; ++i) distinct.push_back(*bls_sign(key_from(i), msg("vote")));
  BlsSignature negated = distinct[0];
  negated[0] ^= 0x20;  // the other point with the same x: minus the first signature
  distinct.push_back(negated);
  distinct.push_back(g2_identity());
  std::vector<BlsSignaturePoint> points;
  for (const BlsSignature& s : distinct) points.push_back(*bls_signature_point(s));

  const auto cycle = [](std::size_t n, std::vector<std::size_t> pattern) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(pattern[i % pattern.size()]);
    return out;
  };
  const std::vector<std::vector<std::size_t>> cases = {
      {0, 3},                      // at infinity
      {0, 3, 1},                   // through infinity
      cycle(1100, {0}),            // one point, across a batch's end
      cycle(1024, {0, 1, 2}),      // a batch exactly
      cycle(1025, {0, 1, 2}),      // one past it
      cycle(2500, {0, 3, 1, 4}),   // negations and identities in every batch
      cycle(2049, {2, 2, 1, 0}),   // doublings beside additions, three batches
  };
  for (const std::vector<std::size_t>& c : cases) {
    std::vector<BlsSignature> sigs;
    std::vector<const BlsSignaturePoint*> refs;
    for (std::size_t k : c) {
      sigs.push_back(distinct[k]);
      refs.push_back(&points[k]);
    }
    const std::optional<BlsSignature> added = bls_aggregate_signatures(sigs);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(*bls_sum_signature_points(refs), *added) << c.size() << " points";
  }
  // The sum at infinity is the identity's encoding.
  const BlsSignaturePoint* opposite[] = {&points[0], &points[3]};
  EXPECT_EQ(*bls_sum_signature_points(opposite), g2_identity());
}

TEST(Bls, AggregateVerifyOverDistinctMessages) {
  std::vector<BlsPublicKey> keys;
  std::vector<BlsSignature> sigs;
  const char* texts[] = {"a", "b", "c"};
  std::vector<ByteSpan> msgs;
  for (std::uint8_t i = 0; i < 3; ++i) {
    keys.push_back(*bls_public_key(key_from(10 + i)));
    sigs.push_back(*bls_sign(key_from(10 + i), msg(texts[i])));
    msgs.push_back(msg(texts[i]));
  }
  BlsSignature agg = *bls_aggregate_signatures(sigs);
  EXPECT_TRUE(bls_aggregate_verify(keys, msgs, agg));
  std::vector<ByteSpan> swapped = {msgs[1], msgs[0], msgs[2]};
  EXPECT_FALSE(bls_aggregate_verify(keys, swapped, agg));
  EXPECT_FALSE(bls_aggregate_verify(std::span(keys).first(2), msgs, agg));
  EXPECT_FALSE(bls_aggregate_verify({}, {}, agg));
}

TEST(Bls, ProofOfPossession) {
  BlsSecretKey sk = key_from(4);
  BlsPublicKey pk = *bls_public_key(sk);
  BlsSignature proof = *bls_pop_prove(sk);
  EXPECT_TRUE(bls_pop_verify(pk, proof));
  EXPECT_FALSE(bls_pop_verify(*bls_public_key(key_from(5)), proof));
  // A message signature over the key bytes is not a proof: the ciphersuites differ.
  EXPECT_FALSE(bls_pop_verify(pk, *bls_sign(sk, ByteSpan(pk))));
  EXPECT_FALSE(bls_pop_verify(g1_identity(), g2_identity()));
}

}  // namespace
}  // namespace qmar
