// The finality data a template takes from the pools: only attestations the chain's own check
// passes, so that a forged or stale pooled attestation never makes a block the node refuses.
#include "node/templates/finality_content.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "node/chain/chain_finality.h"
#include "node/templates/block_template.h"
#include "node/templates/tests/template_test_util.h"
#include "testing/chain/chain_fixture.h"

namespace qmar::templates {
namespace {

using test::ChainFixture;

class FinalityContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.mine_many(2);
    f.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}}, 10 * COIN);
    f.mine_attested_to(40);
    // A tip whose next block can carry an attestation by more than one signer.
    for (int guard = 0; guard < 40; ++guard) {
      full = f.attestation_for_slot(f.height());
      if (full) {
        auto checked = chain::check_attestation(f.chain(), *full, true);
        ASSERT_TRUE(checked.ok()) << checked.error().text();
        if (checked->size() >= 2) {
          for (const auto& a : *checked) signers.push_back(a.key);
          break;
        }
      }
      f.mine(f.attested_contents());
    }
    ASSERT_TRUE(full);
    ASSERT_GE(signers.size(), 2u);
  }

  AttestationCandidate valid() const { return AttestationCandidate{*full, signers}; }

  // The aggregate of fewer signers under the bits of all of them: a valid signature of the
  // wrong set, as a peer could make one.
  AttestationCandidate forged() {
    std::optional<Attestation> fewer = f.attestation_for_slot(f.height(), {1, 2});
    if (!fewer || fewer->signature == full->signature) fewer = f.attestation_for_slot(f.height(), {3, 4});
    AttestationCandidate c = valid();
    c.attestation.signature = fewer->signature;
    return c;
  }

  Result<Block, MinerError> build(const std::vector<Attestation>& attestations) {
    const std::uint64_t t = f.chain().entry(f.chain().tip_id())->header.time;
    const std::vector<BlockVote> votes = f.accepting_votes();
    return build_block_template(f.chain(), pool, test::fixture_lock(9), t + 60, votes, 0,
                                FinalityContent{attestations, {}});
  }

  Result<chain::AddBlockOutcome, chain::ChainError> solve_and_add(Block block) {
    EXPECT_TRUE(test_support::solve(block, f.height() + 1, f.params()));
    return f.add(block);
  }

  ChainFixture f;
  mempool::Mempool pool;
  std::optional<Attestation> full;
  std::vector<BlsKey48> signers;
};

TEST_F(FinalityContentTest, ForgedAttestationIsLeftOutAndTheTemplateIsAccepted) {
  const AttestationCandidate bad = forged();
  ASSERT_NE(bad.attestation.signature, full->signature);
  AttestationCandidate reordered = valid();
  std::reverse(reordered.signers.begin(), reordered.signers.end());
  AttestationCandidate stranger = valid();
  stranger.signers.back() = test::fixture_bls_key(30);

  const std::vector<AttestationCandidate> offered = {bad, reordered, stranger, valid(), valid()};
  const std::vector<Attestation> chosen = choose_template_attestations(f.chain(), offered);
  ASSERT_EQ(chosen, std::vector<Attestation>{*full});
  // The node's way: signatures checked first without the chain, then the chain's check
  // without them; the forged and the stranger's candidates fail the first step.
  const std::vector<AttestationCandidate> signed_ones = keep_signed_candidates(f.params(), offered);
  for (const AttestationCandidate& c : signed_ones) {
    EXPECT_NE(c.attestation.signature, bad.attestation.signature);
    EXPECT_NE(c.signers, stranger.signers);
  }
  EXPECT_EQ(choose_template_attestations(f.chain(), signed_ones, /*signatures_checked=*/true), chosen);

  // Handed the forged attestation unchecked, the builder's own stake-root step refuses the
  // block: one bad pooled attestation would stop every template.
  auto refused = build({bad.attestation});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "could not read chain state: invalid block: invalid finality data: attestation signature");

  auto made = build(chosen);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(made->attestations, chosen);
  auto added = solve_and_add(*made);
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ(added->kind, chain::AddBlockOutcome::Kind::TipChanged);

  // On the new tip the same attestation credits nobody new: it is not offered again.
  EXPECT_TRUE(choose_template_attestations(f.chain(), std::vector<AttestationCandidate>{valid()}).empty());
}

TEST_F(FinalityContentTest, EvidenceIsPickedByTheChain) {
  // Votes by a key finality never counted burn nothing: refused, never carried.
  const Evidence never_counted = f.double_vote(40, 1);
  const EvidenceSelection picked = choose_template_evidence(f.chain(), std::vector<Evidence>{never_counted});
  EXPECT_TRUE(picked.carry.empty());
  EXPECT_EQ(picked.refused, std::vector<Evidence>{never_counted});
  EXPECT_TRUE(choose_template_evidence(f.chain(), {}).carry.empty());
}

// The node's way with evidence: signatures checked first without the chain, then the chain's
// rules that read its state. A forged item never gets past the first step (and is refused,
// for the pool to demote); the genuine one is carried, and the chain takes the block.
TEST_F(FinalityContentTest, EvidenceSignaturesCheckedBeforeTheChain) {
  const std::uint64_t epoch = f.height() / f.params().finality_epoch_blocks;
  const Evidence genuine = f.double_vote(2, epoch);
  Evidence forged = f.double_vote(3, epoch);
  forged.second.signature = forged.first.signature;
  const Evidence never_counted = f.double_vote(40, 1);

  const EvidenceSelection signed_ones = keep_signed_evidence(f.params(), {forged, genuine, never_counted});
  EXPECT_EQ(signed_ones.carry, (std::vector<Evidence>{genuine, never_counted}));
  EXPECT_EQ(signed_ones.refused, std::vector<Evidence>{forged});

  const EvidenceSelection picked = choose_template_evidence(f.chain(), signed_ones.carry, /*signatures_checked=*/true);
  EXPECT_EQ(picked.carry, std::vector<Evidence>{genuine});
  EXPECT_EQ(picked.refused, std::vector<Evidence>{never_counted});
  // The same choice as the check with signatures, on what passed the first step.
  const EvidenceSelection whole = choose_template_evidence(f.chain(), std::vector<Evidence>{forged, genuine, never_counted});
  EXPECT_EQ(whole.carry, picked.carry);
  EXPECT_EQ(whole.refused, (std::vector<Evidence>{forged, never_counted}));

  const std::uint64_t t = f.chain().entry(f.chain().tip_id())->header.time;
  auto made = build_block_template(f.chain(), pool, test::fixture_lock(9), t + 60, f.accepting_votes(), 0,
                                   FinalityContent{{}, picked.carry});
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(made->evidence, picked.carry);
  auto added = solve_and_add(*made);
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ(added->kind, chain::AddBlockOutcome::Kind::TipChanged);
  // Carried once, it burns nothing more.
  EXPECT_TRUE(choose_template_evidence(f.chain(), picked.carry, true).carry.empty());
}

// The evidence is checked against the state the block starts from, where its new key is
// unproven; a pooled deposit under that key, carried in the same block, proves it before the
// block's evidence is applied, and the chain then refuses the inline proof. The template
// carries the evidence and leaves the deposit out, and the chain takes it: on a plain
// height, and on the first height of a voter period, where the builder itself applies the
// block to work out its stake root.
class EvidenceBesideADeposit : public FinalityContentTest {
 protected:
  void check(bool period_start) {
    const std::uint64_t interval = f.params().stake_snapshot_interval;
    const std::uint8_t staked = 2, fresh = 50, voting = 60;
    for (int guard = 0; guard < 40 && ((f.height() + 1) % interval == 0) != period_start; ++guard)
      f.mine(f.attested_contents());
    ASSERT_EQ((f.height() + 1) % interval == 0, period_start);
    const std::uint64_t epoch = f.height() / f.params().finality_epoch_blocks;
    const Evidence e = f.double_vote_with_new_key(staked, fresh, epoch);
    const EvidenceSelection picked = choose_template_evidence(f.chain(), std::vector<Evidence>{e});
    ASSERT_EQ(picked.carry, std::vector<Evidence>{e}) << "the item is good on the tip";

    mempool::Mempool pending;
    const Transaction deposit = f.stake_deposit(f.spendable(), f.params().min_stake, voting, fresh, 100'000);
    auto pooled = pending.accept(deposit, f.chain());
    ASSERT_TRUE(pooled.ok()) << pooled.error().text();

    const std::uint64_t t = f.chain().entry(f.chain().tip_id())->header.time;
    auto made = build_block_template(f.chain(), pending, test::fixture_lock(9), t + 60, f.accepting_votes(), 0,
                                     FinalityContent{{}, picked.carry});
    ASSERT_TRUE(made.ok()) << made.error().text();
    EXPECT_EQ(made->evidence, picked.carry);
    EXPECT_EQ(made->transactions.size(), 1u) << "the deposit is left out";
    auto added = solve_and_add(*made);
    ASSERT_TRUE(added.ok()) << added.error().text();
    ASSERT_EQ(added->kind, chain::AddBlockOutcome::Kind::TipChanged);

    // The evidence burned the new key with the staked one: the deposit under it has left
    // the pool and is refused, and the next template is taken.
    pending.update_for_tip(added->change.connected, added->change.disconnected, f.chain());
    EXPECT_FALSE(pending.entry(txid(deposit)));
    auto again = pending.accept(deposit, f.chain());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), mempool::MempoolError::burned_finality_key());
    const std::uint64_t next = f.chain().entry(f.chain().tip_id())->header.time;
    auto then = build_block_template(f.chain(), pending, test::fixture_lock(9), next + 60, f.accepting_votes(), 0, {});
    ASSERT_TRUE(then.ok()) << then.error().text();
    auto taken = solve_and_add(*then);
    ASSERT_TRUE(taken.ok()) << taken.error().text();
  }
};

TEST_F(EvidenceBesideADeposit, OnAPlainHeightTheEvidenceGoesFirst) { check(false); }
TEST_F(EvidenceBesideADeposit, AtAVoterPeriodsStartTheEvidenceGoesFirst) { check(true); }

}  // namespace
}  // namespace qmar::templates
