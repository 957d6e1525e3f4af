/*
 * Tests the encodings, digests, roots and participation bits of attestations and evidence, then
 * the structural rules that check_finality_data applies to a block's lists. Small helpers build
 * the records from a few numbers, so two records differ just where a test wants them to.
 * BuiltAttestationVerifies signs with real BLS keys, while the CheckFinalityData tests use records
 * nobody signed, since the rules they reach concern counts, order, conflicts and cost. The last
 * test goes through check_block_finality_data, where the stake outputs of a block's transactions
 * draw on the same signature budget.
 */
#include "consensus/finality_records.h"

#include <gtest/gtest.h>

#include "common/bls.h"
#include "consensus/block.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

// Keys compare by their repeated byte, so key(1) sorts before key(2). The evidence tests rely on
// this to make lists that are in or out of order.
BlsKey48 key(std::uint8_t b) {
  BlsKey48 k;
  k.fill(b);
  return k;
}

// Both hashes are fixed, so votes given equal numbers are equal in full, and a conflict between
// two votes can come only from the slot height and the epochs.
FinalityVote vote(std::uint64_t slot, std::uint64_t source, std::uint64_t target) {
  return FinalityVote{slot, source, test::filled_hash(0x11), target, test::filled_hash(0x22)};
}

Attestation attestation(std::uint32_t slot_index, FinalityVote v, Bytes bits, std::uint8_t sig) {
  Attestation a;
  a.slot_index = slot_index;
  a.vote = v;
  a.participation_bits = std::move(bits);
  a.signature.fill(sig);
  return a;
}

// Keys and proofs keep the order they are given in, repeats included, so a test can build lists
// that break the ordering rules. Neither side's signature is set.
Evidence evidence(std::vector<BlsKey48> k1, FinalityVote v1, std::vector<BlsKey48> k2, FinalityVote v2,
                  std::vector<BlsKey48> proof_keys = {}) {
  Evidence ev;
  ev.first.keys = std::move(k1);
  ev.first.vote = v1;
  ev.second.keys = std::move(k2);
  ev.second.vote = v2;
  for (const BlsKey48& k : proof_keys) ev.proofs.push_back(InlineProof{k, {}});
  return ev;
}

TEST(FinalityRecords, CodecsRoundTripWithTheirSizes) {
  Attestation a = attestation(3, vote(5, 1, 2), {0x05, 0x01}, 0xaa);
  Encoder ea;
  encode_attestation(a, ea);
  // The fixed part is 4 bytes of slot index, 88 of vote, 4 of length for the bits and 96 of
  // signature, 192 in all. The two bytes of bits come on top. The vote's 88 are three 8-byte
  // numbers and two 32-byte hashes.
  EXPECT_EQ(ea.size(), 192u + 2);
  EXPECT_EQ(decode_exact(ea.bytes(), decode_attestation).value(), a);
  EXPECT_EQ(encode_finality_vote(a.vote).size(), FINALITY_VOTE_SIZE);

  Evidence ev = evidence({key(1), key(2)}, vote(5, 1, 2), {key(2)}, vote(6, 1, 2), {key(1)});
  Encoder ee;
  encode_evidence(ev, ee);
  // Each side is a 4-byte key count, 48 bytes a key, the vote and a 96-byte signature: 284 for two
  // keys, 236 for one. The proofs add a 4-byte count and 144 for the single proof, which makes
  // 668.
  EXPECT_EQ(ee.size(), (4 + 2 * 48 + 88 + 96) + (4 + 48 + 88 + 96) + (4 + 144));
  EXPECT_EQ(decode_exact(ee.bytes(), decode_evidence).value(), ev);
}

TEST(FinalityRecords, DecoderLimits) {
  Encoder bits;
  bits.write_u32(0);
  encode_finality_vote(vote(0, 0, 0), bits);
  // The buffer ends right after this length. Getting the length error, not one about missing
  // bytes, shows that the limit is tested before the bits are read.
  bits.write_len(1'000'001);
  EXPECT_EQ(decode_exact(bits.bytes(), decode_attestation).error().text(),
            "length 1000001 exceeds maximum 1000000");
  Encoder keys;
  // Evidence opens with the key count of its first vote, so this one number is enough to reach the
  // limit of 64.
  keys.write_len(65);
  EXPECT_EQ(decode_exact(keys.bytes(), decode_evidence).error().text(), "length 65 exceeds maximum 64");
  Evidence ev = evidence({key(1)}, vote(5, 1, 2), {key(1)}, vote(6, 1, 2));
  Encoder proofs;
  // Both signed votes have to decode cleanly before the decoder gets to the proof count, so they
  // are written out whole and only the count is too large.
  encode_signed_vote(ev.first, proofs);
  encode_signed_vote(ev.second, proofs);
  proofs.write_len(129);
  EXPECT_EQ(decode_exact(proofs.bytes(), decode_evidence).error().text(), "length 129 exceeds maximum 128");
}

TEST(FinalityRecords, DomainDigests) {
  // Independently computed (Python hashlib) with a genesis id of 6e bytes on regtest.
  const FfgDomain reg = ffg_domain(regtest_params(), test::filled_hash(0x6e));
  const FinalityVote v{5, 1, test::filled_hash(0x11), 2, test::filled_hash(0x22)};
  EXPECT_EQ(format_hash_hex(finality_vote_digest(reg, v)),
            "9164a7a4b8bea586b8ed75ebb65c379f639061d81430a902f6f4189f3cc12a8c");
  // The vote digest is the general domain digest under the tag "vote" over the encoded vote. A
  // change to either the tag or the encoding changes what validators sign.
  EXPECT_EQ(ffg_domain_digest(reg, "vote", encode_finality_vote(v)), finality_vote_digest(reg, v));
  const Bytes zero(120, 0);
  EXPECT_EQ(format_hash_hex(deposit_digest(reg, zero)),
            "bbbb4d078dfa5a1df9440602724db28aca7ac4579a935479bc53d34305a5c70f");
  EXPECT_EQ(ffg_domain_digest(reg, "deposit", zero), deposit_digest(reg, zero));
  // Another network's magic or genesis gives another digest.
  EXPECT_NE(finality_vote_digest(ffg_domain(mainnet_params(), test::filled_hash(0x6e)), v), finality_vote_digest(reg, v));
  EXPECT_NE(finality_vote_digest(ffg_domain(regtest_params(), test::filled_hash(0x6f)), v), finality_vote_digest(reg, v));
}

TEST(FinalityRecords, ParticipationBits) {
  const std::uint32_t ends[] = {0, 9};
  // Position i sits in byte i / 8 at bit i % 8, lowest bit first. Position 0 gives 0x01 in the
  // first byte, and position 9 gives bit 1 of the second, 0x02.
  EXPECT_EQ(make_participation_bits(10, ends), (Bytes{0x01, 0x02}));
  EXPECT_EQ(make_participation_bits(0, {}), Bytes{});
  // The length follows the committee size, not the signers: eight members without a signer still
  // take one zero byte.
  EXPECT_EQ(make_participation_bits(8, {}), Bytes{0x00});
  const std::uint32_t committee[] = {7, 3, 9};
  // 0x05 sets bits 0 and 2, which pick committee entries 7 and 9. Starting at position 1 in the
  // next check skips bit 0 but doesn't shift the rest, so bit 2 still means entry 9.
  EXPECT_EQ(participation_bits_to_indices(Bytes{0x05}, 0, 3, committee), (std::vector<std::uint32_t>{7, 9}));
  EXPECT_EQ(participation_bits_to_indices(Bytes{0x05}, 1, 3, committee), (std::vector<std::uint32_t>{9}));
  const BlsKey48 ks[] = {key(3), key(1), key(3)};
  EXPECT_EQ(collect_key_set(ks), (std::set<BlsKey48>{key(1), key(3)}));
}

TEST(FinalityRecords, BuiltAttestationVerifies) {
  const FfgDomain reg = ffg_domain(regtest_params(), test::filled_hash(0x6e));
  const FinalityVote v = vote(7, 1, 2);
  const Hash256 digest = finality_vote_digest(reg, v);
  std::vector<BlsPublicKey> members;
  std::vector<BlsSignature> sigs;
  for (std::uint8_t i = 0; i < 4; ++i) {
    ByteArray<32> ikm;
    ikm.fill(i + 1);
    BlsSecretKey sk = *bls_keygen(ikm);
    members.push_back(*bls_public_key(sk));
    // Member 2 doesn't sign, which leaves three signatures. The positions and the signers listed
    // below have to leave out the same member.
    if (i != 2) sigs.push_back(*bls_sign(sk, digest.span()));
  }
  const std::uint32_t signed_positions[] = {0, 1, 3};
  Attestation a = attestation(0, v, make_participation_bits(4, signed_positions), 0);
  a.signature = *bls_aggregate_signatures(sigs);
  std::vector<BlsPublicKey> signers = {members[0], members[1], members[3]};
  EXPECT_TRUE(bls_fast_aggregate_verify(signers, digest.span(), a.signature));
  // Verification adds up the public keys it is given, so including the member who didn't sign
  // makes the sum disagree with the aggregate signature.
  EXPECT_FALSE(bls_fast_aggregate_verify(members, digest.span(), a.signature));
}

TEST(FinalityRecords, Roots) {
  EXPECT_EQ(format_hash_hex(finality_attestations_root({})),
            "6f3cf8e9f589c17c8b2dbf732605afb655e703c2fce712d4fc7c655f10e54edf");
  EXPECT_EQ(format_hash_hex(finality_evidence_root({})),
            "2f26487eb0a936b38db39f66021136252cde6069495814dd5407dc8774edfcec");
  std::vector<Attestation> one = {attestation(0, vote(1, 0, 1), {}, 1)};
  EXPECT_NE(finality_attestations_root(one), finality_attestations_root({}));
}

// One call of check_finality_data and its expected outcome. The spent field is the part of the
// signature budget used before these lists are counted, and want holds the error text without its
// common prefix.
struct DataCase {
  const char* name;
  std::vector<Attestation> attestations;
  std::vector<Evidence> evidence;
  std::uint64_t spent;
  const char* want;  // nullptr: passes
};

TEST(CheckFinalityData, Cases) {
  const NetworkParams& p = regtest_params();
  auto n_attestations = [](std::size_t n) {
    std::vector<Attestation> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(attestation(std::uint32_t(i), vote(1, 0, 1), {}, 0));
    return v;
  };
  // The votes share target epoch 3 and differ in slot height alone, which is enough for a double
  // vote. Key 2 is on both sides, as a conflict needs a shared key.
  const Evidence dbl = evidence({key(1), key(2)}, vote(5, 0, 3), {key(2), key(3)}, vote(6, 0, 3));
  // The copies are identical, and four of them pass: evidence items aren't compared with each
  // other here.
  auto n_evidence = [&](std::size_t n) { return std::vector<Evidence>(n, dbl); };
  const Attestation a1 = attestation(0, vote(1, 0, 1), {0x01}, 1);
  // Order looks at the target epoch, then the slot index, and ignores the bits. That is why this
  // one may follow a1, and why a1 coming again after it is reported as a repeat, not as out of
  // order.
  const Attestation a1_other_bits = attestation(0, vote(1, 0, 1), {0x02}, 1);
  // Its target epoch is 0 against a1's 1. Placed after two copies of a1 it yields the order error,
  // so order is settled for the whole list before repeats are.
  const Attestation earlier = attestation(0, vote(1, 0, 0), {0x01}, 1);
  std::vector<BlsKey48> keys65;
  for (int i = 0; i < 65; ++i) keys65.push_back(key(std::uint8_t(i + 1)));
  // The keys are distinct and ascending, so the count is what fails first, even though the
  // evidence in that case names just key 1.
  std::vector<BlsKey48> proofs129;
  for (int i = 0; i < 129; ++i) proofs129.push_back(key(std::uint8_t(i + 1)));
  Evidence one_proof = dbl;
  one_proof.proofs = {InlineProof{key(1), {}}};
  // Key 1 is named only by the first vote and key 3 only by the second, so a proof may belong to
  // either side. With eight attestations, this item leaves room for exactly 500 already spent.
  Evidence two_proofs = dbl;
  two_proofs.proofs = {InlineProof{key(1), {}}, InlineProof{key(3), {}}};

  const DataCase cases[] = {
      {"nothing", {}, {}, 0, nullptr},
      {"64 attestations and 4 evidence items", n_attestations(64), n_evidence(4), 0, nullptr},
      {"65 attestations", n_attestations(65), {}, 0, "too many"},
      {"5 evidence items", {}, n_evidence(5), 0, "too many"},
      {"too many before the budget", n_attestations(65), {}, 10'000, "too many"},
      {"exactly the budget", n_attestations(8), {two_proofs}, 500, nullptr},
      {"one over the budget", n_attestations(8), {two_proofs}, 501, "over the signature budget"},
      {"saturating cost", {}, {}, UINT64_MAX, "over the signature budget"},
      {"same key, different bits", {a1, a1_other_bits}, {}, 0, nullptr},
      {"repeat", {a1, a1}, {}, 0, "an attestation repeats"},
      {"repeat then smaller", {a1, a1, earlier}, {}, 0, "attestations out of order"},
      {"repeat not adjacent", {a1, a1_other_bits, a1}, {}, 0, "an attestation repeats"},
      {"out of order by target", {a1, earlier}, {}, 0, "attestations out of order"},
      {"out of order by slot",
       {attestation(1, vote(1, 0, 1), {}, 0), attestation(0, vote(1, 0, 1), {}, 0)}, {}, 0,
       "attestations out of order"},
      {"target before slot index",
       {attestation(9, vote(1, 0, 1), {}, 0), attestation(0, vote(1, 0, 2), {}, 0)}, {}, 0, nullptr},
      {"double vote differing in slot height", {}, {dbl}, 0, nullptr},
      {"empty first keys", {}, {evidence({}, vote(5, 0, 3), {key(1)}, vote(6, 0, 3))}, 0,
       "evidence names too few or too many keys"},
      {"65 second keys", {}, {evidence({key(1)}, vote(5, 0, 3), keys65, vote(6, 0, 3))}, 0,
       "evidence names too few or too many keys"},
      {"keys out of order", {}, {evidence({key(2), key(1)}, vote(5, 0, 3), {key(1)}, vote(6, 0, 3))}, 0,
       "evidence keys out of order"},
      {"duplicate key", {}, {evidence({key(1)}, vote(5, 0, 3), {key(1), key(1)}, vote(6, 0, 3))}, 0,
       "evidence keys out of order"},
      {"identical votes", {}, {evidence({key(1)}, vote(5, 0, 3), {key(1), key(2)}, vote(5, 0, 3))}, 0,
       "evidence votes don't conflict"},
      {"surround", {}, {evidence({key(1)}, vote(5, 7, 10), {key(1)}, vote(5, 8, 9))}, 0, nullptr},
      {"surrounded first", {}, {evidence({key(1)}, vote(5, 8, 9), {key(1)}, vote(5, 7, 10))}, 0,
       "evidence votes don't conflict"},
      {"targets apart, sources the wrong way", {}, {evidence({key(1)}, vote(5, 8, 10), {key(1)}, vote(5, 7, 9))},
       0, "evidence votes don't conflict"},
      {"no shared key", {}, {evidence({key(1)}, vote(5, 0, 3), {key(2)}, vote(6, 0, 3))}, 0,
       "evidence votes share no key"},
      {"129 inline proofs", {}, {evidence({key(1)}, vote(5, 0, 3), {key(1)}, vote(6, 0, 3), proofs129)}, 0,
       "too many inline proofs"},
      {"proofs out of order", {}, {evidence({key(1), key(2)}, vote(5, 0, 3), {key(1)}, vote(6, 0, 3), {key(2), key(1)})},
       0, "inline proofs out of order"},
      {"proof for an unnamed key", {}, {evidence({key(1)}, vote(5, 0, 3), {key(1)}, vote(6, 0, 3), {key(9)})}, 0,
       "an inline proof for a key the evidence doesn't name"},
      {"proofs for keys of either side", {}, {two_proofs}, 0, nullptr},
      {"the first bad item decides", {}, {one_proof, evidence({key(1)}, vote(5, 0, 3), {key(2)}, vote(6, 0, 3))},
       0, "evidence votes share no key"},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_finality_data(c.attestations, c.evidence, c.spent, p);
    // A mismatch ends the test here, so error() below is read only from a result that failed.
    ASSERT_EQ(r.ok(), c.want == nullptr);
    if (c.want) {
      EXPECT_EQ(r.error().kind, BlockError::Kind::BadFinalityData);
      EXPECT_EQ(r.error().text(), std::string("invalid finality data: ") + c.want);
    }
  }
}

TEST(CheckFinalityData, BlockCountsItsStakeOutputs) {
  Transaction tx;
  tx.outputs.push_back(TxOutput{1, Hash256{}, OutputKind::pay()});
  // The pay output above isn't counted, so each transaction contributes 250.
  for (int i = 0; i < 250; ++i) tx.outputs.push_back(TxOutput{1, Hash256{}, OutputKind::stake_of({})});
  std::vector<Transaction> txs = {tx, tx};  // 500 stake outputs
  EXPECT_EQ(count_stake_outputs(txs), 500u);
  std::vector<Attestation> eight;
  // Slot indexes rise because the targets are equal, and equal or falling ones would fail as a
  // repeat or as out of order before the budget is reached.
  for (std::uint32_t i = 0; i < 8; ++i) eight.push_back(attestation(i, vote(1, 0, 1), {}, 0));
  Evidence ev = evidence({key(1), key(2)}, vote(5, 0, 3), {key(2)}, vote(6, 0, 3), {key(1), key(2)});
  std::vector<Evidence> one = {ev};
  Block block;
  block.transactions = txs;
  block.attestations = eight;
  block.evidence = one;
  EXPECT_TRUE(check_block_finality_data(block, regtest_params()).ok());
  // The 501st stake output goes one over what eight attestations and one item with two proofs
  // leave free.
  block.transactions[1].outputs.push_back(TxOutput{1, Hash256{}, OutputKind::stake_of({})});
  EXPECT_EQ(check_block_finality_data(block, regtest_params()).error().text(),
            "invalid finality data: over the signature budget");
  // The coinbase's stake outputs count too.
  block.transactions[1].outputs.pop_back();
  // The extra output moves from the second transaction to the first, so the total is 501 again and
  // only its place differs.
  block.transactions[0].outputs.push_back(TxOutput{1, Hash256{}, OutputKind::stake_of({})});
  EXPECT_FALSE(check_block_finality_data(block, regtest_params()).ok());
}

}  // namespace
}  // namespace qmar
