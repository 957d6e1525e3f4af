/*
 * Tests that an attestation is accepted or refused with the right text, and that applying one
 * marks the right validators. A fixture holds a finality state, a branch, a committee and one
 * signing key, and builds a valid attestation from them. Tests damage that attestation or its
 * surroundings and compare the refusal text, or apply it and compare the flags in the state. The
 * branch tip has to be moved along with the including height when a test looks at a later block.
 */
#include "consensus/attestation_check.h"

#include <gtest/gtest.h>

#include "common/bls.h"
#include "consensus/tests/finality_fixture.h"

namespace qmar {
namespace {

using test::ListBranch;

// Regtest: length 5, slots at offsets 2, 3 and 4. The including block is at height 33
// (epoch 6); the base attestation is slot 0 of epoch 6 (height 32) by committee member 0.
struct AttestationFixture {
  const NetworkParams& p = regtest_params();
  FfgDomain domain;
  FinalityState st;
  ListBranch branch{32};
  BlsSecretKey secret;
  Committee committee;
  bool have_committees = true;

  AttestationFixture() {
    Hash256 genesis;
    genesis.bytes.fill(0x11);
    domain = ffg_domain(p, genesis);
    ByteArray<32> ikm{};
    ikm.fill(0x5a);
    secret = *bls_keygen(ikm);
    for (std::uint8_t i = 0; i < 12; ++i) {
      ValidatorRecord v;
      // Only validator 0 has a key whose secret the fixture holds, so only an attestation with bit
      // 0 alone can carry a good signature here.
      v.finality_key = i == 0 ? *bls_public_key(secret) : test::key_of(i);
      st.push_validator(v);
    }
    // An epoch's checkpoint is its first block: epoch 5 at height 25, epoch 4 at height 20. The
    // two differ so that a vote naming the wrong one is noticed.
    st.current_justified = Checkpoint{5, ListBranch::id_at(25), 0};
    st.previous_justified = Checkpoint{4, ListBranch::id_at(20), 0};
    committee = {0, 3, 5, 7, 9, 11, 2, 4, 6};  // 9 members: two bytes of bits
  }

  Attestation base() const {
    Attestation a;
    a.slot_index = 0;
    // Source is epoch 5 at height 25, target is epoch 6 at height 30. The signature below covers
    // this vote, so changing a vote field afterwards makes it stale.
    a.vote = FinalityVote{32, 5, ListBranch::id_at(25), 6, ListBranch::id_at(30)};
    a.participation_bits = Bytes{0x01, 0x00};
    a.signature = *bls_sign(secret, finality_vote_digest(domain, a.vote).span());
    return a;
  }

  CommitteeLookup lookup() const {
    // The same committee answers for every epoch and slot. The lambda keeps a pointer to the
    // fixture, so the lookup must not outlive it.
    return [this](std::uint64_t, std::uint32_t) -> const Committee* { return have_committees ? &committee : nullptr; };
  }

  // Signatures are skipped unless asked for, which lets a test edit the vote after signing and
  // still expect "ok".
  std::string check(const Attestation& a, std::uint64_t height = 33, bool sig = false) const {
    auto r = validate_attestation(st, p, domain, height, a, branch, lookup(), sig);
    return r ? "ok" : r.error().reason;
  }
};

TEST(ValidateAttestation, EachCheckHasItsText) {
  AttestationFixture f;
  EXPECT_EQ(f.check(f.base()), "ok");
  EXPECT_EQ(f.check(f.base(), 33, true), "ok");

  struct Case {
    const char* name;
    std::function<void(Attestation&, AttestationFixture&, std::uint64_t&)> change;
    std::string text;
  };
  // Some rows depend on arithmetic. At height 38 the epoch is 7, so target 6 still counts as the
  // previous epoch, but the window closed at 32 + 5 = 37. In "padding bit" the second byte 0x02 is
  // position 9, one past the nine members. In "unknown validator" the byte 0x02 picks position 1,
  // which now names validator 99 of 12.
  const std::vector<Case> cases = {
      {"newer target", [](Attestation& a, auto&, auto&) { a.vote.target_epoch = 7; }, "attestation for another epoch"},
      {"older target", [](Attestation& a, auto&, auto&) { a.vote.target_epoch = 4; }, "attestation for another epoch"},
      {"slot 3 of 3", [](Attestation& a, auto&, auto&) { a.slot_index = 3; }, "attestation slot isn't its committee's"},
      {"slot height", [](Attestation& a, auto&, auto&) { a.vote.slot_height = 33; },
       "attestation slot isn't its committee's"},
      {"in the slot block", [](Attestation&, auto&, std::uint64_t& h) { h = 32; },
       "attestation outside its inclusion window"},
      {"too late", [](Attestation&, auto& f, std::uint64_t& h) { h = 38; f.branch.set_tip(37); },
       "attestation outside its inclusion window"},
      {"other target", [](Attestation& a, auto&, auto&) { a.vote.target_hash.bytes[5] ^= 1; },
       "attestation target isn't this chain's checkpoint"},
      {"missing target", [](Attestation&, auto& f, auto&) { f.branch.drop(30); },
       "attestation target isn't this chain's checkpoint"},
      {"source epoch", [](Attestation& a, auto&, auto&) { a.vote.source_epoch = 4; },
       "attestation source isn't the justified checkpoint"},
      {"source hash", [](Attestation& a, auto&, auto&) { a.vote.source_hash = ListBranch::id_at(20); },
       "attestation source isn't the justified checkpoint"},
      {"no committees", [](Attestation&, auto& f, auto&) { f.have_committees = false; }, "no committees for the target"},
      {"short bits", [](Attestation& a, auto&, auto&) { a.participation_bits = Bytes{0x01}; },
       "attestation bits the wrong length"},
      {"empty committee", [](Attestation& a, auto& f, auto&) { f.committee.clear(); a.participation_bits = {}; },
       "attestation bits the wrong length"},
      {"padding bit", [](Attestation& a, auto&, auto&) { a.participation_bits = Bytes{0x01, 0x02}; },
       "attestation bits padded with ones"},
      {"no bit", [](Attestation& a, auto&, auto&) { a.participation_bits = Bytes{0x00, 0x00}; },
       "attestation with no bit set"},
      {"unknown validator", [](Attestation& a, auto& f, auto&) { f.committee[1] = 99; a.participation_bits = {0x02, 0}; },
       "a committee names an unknown validator"},
  };
  for (const Case& c : cases) {
    // Each row gets its own fixture, because a change may also edit the branch or the committee.
    AttestationFixture g;
    Attestation a = g.base();
    std::uint64_t height = 33;
    c.change(a, g, height);
    EXPECT_EQ(g.check(a, height), c.text) << c.name;
  }

  // The signature is checked last, and only when asked for.
  Attestation wrong = f.base();
  // Bits 0 and 1 claim validators 0 and 3, while the signature is by validator 0 alone.
  wrong.participation_bits = Bytes{0x03, 0x00};  // member 1 did not sign
  EXPECT_EQ(f.check(wrong, 33, false), "ok");
  EXPECT_EQ(f.check(wrong, 33, true), "attestation signature");
  Attestation bad_slot = wrong;
  // Slot and signature are now both wrong, and the slot is what gets reported.
  bad_slot.slot_index = 7;
  EXPECT_EQ(f.check(bad_slot, 33, true), "attestation slot isn't its committee's");
}

TEST(ValidateAttestation, EpochsAndWindowEdges) {
  AttestationFixture f;
  // The slot's last inclusion height is slot height + length.
  f.branch.set_tip(36);
  Attestation prev = f.base();
  // Height 37 lies in epoch 7, which makes target 6 the previous epoch; its source must then be
  // the checkpoint of epoch 4, not that of epoch 5.
  prev.vote.source_epoch = 4;  // a target of the previous epoch names the previous justified
  prev.vote.source_hash = ListBranch::id_at(20);
  EXPECT_EQ(f.check(prev, 37), "ok");
  EXPECT_EQ(f.check(f.base(), 37), "attestation source isn't the justified checkpoint");

  // A block of epoch 0 accepts only targets in epoch 0.
  AttestationFixture z;
  // The default checkpoint matches the epoch 0 and empty hash that the vote below gives as its
  // source. Slot 0 of epoch 0 is height 2, so height 3 may include it.
  z.st.current_justified = Checkpoint{};
  z.branch.set_tip(3);
  Attestation a;
  a.slot_index = 0;
  a.vote = FinalityVote{2, 0, Hash256{}, 0, ListBranch::id_at(0)};
  a.participation_bits = Bytes{0x01, 0x00};
  EXPECT_EQ(z.check(a, 3), "ok");

  // A committee of 8 takes one byte, every bit usable.
  AttestationFixture e;
  e.committee = {0, 1, 2, 3, 4, 5, 6, 7};
  Attestation full = e.base();
  // 0x80 is bit 7, the last position of the byte, and position 7 holds validator 7.
  full.participation_bits = Bytes{0x80};
  auto r = validate_attestation(e.st, e.p, e.domain, 33, full, e.branch, e.lookup(), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{7}));
}

TEST(ApplyAttestation, SetsTheFlagOfItsTargetOnce) {
  AttestationFixture f;
  Attestation a = f.base();
  a.participation_bits = Bytes{0x05, 0x01};  // positions 0, 2 and 8: validators 0, 5 and 6
  auto r = apply_attestation(f.st, f.p, f.domain, 33, a, f.branch, f.lookup(), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{0, 5, 6}));
  for (std::uint32_t i = 0; i < 12; ++i) {
    const bool attested = i == 0 || i == 5 || i == 6;
    EXPECT_EQ(f.st.validators[i].flags, attested ? validator_flags::ATTESTED_CURRENT : 0) << i;
  }
  const FinalityState once = f.st;
  ASSERT_TRUE(apply_attestation(f.st, f.p, f.domain, 33, a, f.branch, f.lookup(), false));
  // The second application still succeeds but leaves the state equal, so a repeated attestation
  // can't count twice.
  EXPECT_EQ(f.st, once);

  // A target of the previous epoch sets the previous-epoch bit.
  f.branch.set_tip(36);
  Attestation prev = f.base();
  prev.vote.source_epoch = 4;
  prev.vote.source_hash = ListBranch::id_at(20);
  ASSERT_TRUE(apply_attestation(f.st, f.p, f.domain, 37, prev, f.branch, f.lookup(), false));
  // Seen from height 37 the target is the previous epoch. The current-epoch bit set earlier
  // remains, because applying an attestation only adds flags and this test runs no epoch change.
  EXPECT_EQ(f.st.validators[0].flags, validator_flags::ATTESTED_CURRENT | validator_flags::ATTESTED_PREVIOUS);

  // A failure changes nothing.
  const FinalityState before = f.st;
  Attestation bad = f.base();
  bad.participation_bits = Bytes{0x00, 0x00};
  EXPECT_FALSE(apply_attestation(f.st, f.p, f.domain, 33, bad, f.branch, f.lookup(), false));
  // The whole state is compared, not just the flags.
  EXPECT_EQ(f.st, before);
}

}  // namespace
}  // namespace qmar
