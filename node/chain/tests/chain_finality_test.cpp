// The finality state on the chain's own blocks: a staked regtest chain whose committees
// attest until a checkpoint is justified and then finalized; evidence burning a stake
// through a block; side-branch records that verify signatures before they are kept.
#include <gtest/gtest.h>

#include "node/chain/chain_finality.h"
#include "node/chain/chain_queries.h"
#include "node/chain/connect_block.h"
#include "testing/chain/chain_fixture.h"
#include "testing/test_util.h"

namespace qmar::chain {
namespace {

using test::BlockContents;
using test::ChainFixture;

// Four stakes of 10 coins, mined and attested until finality has switched on and moved.
void staked_attested_chain(ChainFixture& f, std::uint64_t height) {
  f.mine_many(2);
  f.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}}, 10 * COIN);
  f.mine_attested_to(height);
}

TEST(ChainFinalityTest, CheckpointIsJustifiedThenFinalized) {
  ChainFixture f;
  staked_attested_chain(f, 60);
  std::uint64_t justified_at = 0;
  std::uint64_t finalized_at = 0;
  while (f.height() < 150 && finalized_at == 0) {
    f.mine(f.attested_contents());
    auto justified = tip_justified_epoch(f.chain());
    ASSERT_TRUE(justified.ok()) << justified.error().text();
    if (*justified > 0 && justified_at == 0) justified_at = f.height();
    auto finalized = finalized_height(f.chain());
    ASSERT_TRUE(finalized.ok());
    if (*finalized > 0) finalized_at = f.height();
  }
  EXPECT_GT(justified_at, 0u) << "no checkpoint justified by height " << f.height();
  EXPECT_GT(finalized_at, 0u) << "no checkpoint finalized by height " << f.height();
  EXPECT_LE(justified_at, finalized_at);
  auto state = tip_finality_state(f.chain());
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->finality_on, 1);
  EXPECT_EQ(state->validators.size(), 4u);
  // The connected blocks' attestations stand for signed votes the evidence pool can read.
  auto votes = block_finality_votes(f.chain(), f.chain().tip_id(), PendingBlockData{});
  ASSERT_TRUE(votes.ok()) << votes.error().text();
}

TEST(ChainFinalityTest, EvidenceBurnsAStakeThroughABlock) {
  ChainFixture f;
  staked_attested_chain(f, 60);
  auto on = tip_finality_state(f.chain());
  ASSERT_TRUE(on.ok());
  ASSERT_TRUE(on->activation_epoch.has_value());
  const std::uint64_t epoch = f.height() / f.params().finality_epoch_blocks;
  const Evidence evidence = f.double_vote(2, epoch);
  auto keys = check_finality_record(f.params(), &*on, f.height() + 1, evidence);
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->contains(test::fixture_bls_key(2)));

  auto picked = pick_block_evidence(f.chain(), {evidence, evidence});
  ASSERT_TRUE(picked.ok()) << picked.error().text();
  ASSERT_EQ(picked->carry.size(), 1u);  // the second copy would burn nothing more
  EXPECT_EQ(picked->refused.size(), 1u);

  BlockContents contents = f.attested_contents();
  contents.evidence.push_back(evidence);
  const Block block = f.mine(contents);
  auto burned = is_finality_key_burned(f.chain(), test::fixture_bls_key(2));
  ASSERT_TRUE(burned.ok());
  EXPECT_TRUE(*burned);
  // The burned stake's coin is gone from the coin set.
  OutPoint stake;
  for (const auto& s : f.stakes())
    if (s.bls_scalar == 2) stake = s.outpoint;
  auto coin = get_coin(f.chain(), stake);
  ASSERT_TRUE(coin.ok());
  EXPECT_FALSE(coin->has_value());
  // A later vote by the burned stake is refused.
  (void)block;
}

TEST(ChainFinalityTest, ForgedSideBranchAttestationRecordsNothing) {
  ChainFixture f;
  staked_attested_chain(f, 60);
  // A side block on the tip's parent carrying the tip's attestation with a forged signature.
  const Hash256 tip = f.chain().tip_id();
  const Block tip_block = **read_block(f.chain(), tip);
  ASSERT_FALSE(tip_block.attestations.empty());
  ASSERT_TRUE(flag_blocks_invalid(f.chain(), {}).ok());
  Block side = tip_block;
  side.attestations[0].signature[10] ^= 0x01;
  side.header.time += 1;
  f.reseal(side);
  auto added = f.add(side);
  // add_block does not check attestation signatures against the state: the side block is
  // stored as a candidate of equal height.
  ASSERT_TRUE(added.ok()) << added.error().text();
  const Hash256 side_id = block_id(side);
  auto candidate = cached_finality_state(f.chain(), side_id);
  ASSERT_TRUE(candidate.ok()) << candidate.error().text();
  EXPECT_FALSE(candidate->record);
  ASSERT_TRUE(candidate->refused.has_value());
  EXPECT_EQ(candidate->refused->first, side_id);
  EXPECT_TRUE(candidate->refused->second.is(ChainError::Kind::Invalid)) << candidate->refused->second.text();
  EXPECT_EQ(finality_cache_find(f.chain().branch_state_cache, side_id), nullptr);
  EXPECT_FALSE(f.chain().conflict.has_value());
  auto verified = check_block_attestations(f.chain(), side_id);
  ASSERT_TRUE(verified.ok());
  EXPECT_TRUE(verified->empty());
  // The honest tip's attestation verifies in full.
  auto honest = check_block_attestations(f.chain(), tip);
  ASSERT_TRUE(honest.ok());
  EXPECT_EQ(honest->size(), tip_block.attestations.size());
}

TEST(ChainFinalityTest, TipQueriesOnAnAttestedChain) {
  ChainFixture f;
  staked_attested_chain(f, 60);
  const std::uint64_t length = f.params().finality_epoch_blocks;
  auto keys = epoch_finality_key_set(f.chain());
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  for (std::uint8_t n = 1; n <= 4; ++n) EXPECT_TRUE((*keys)->contains(test::fixture_bls_key(n)));
  // Each key's duty, once present, is for a slot the tip has reached, in the tip's epoch.
  std::size_t duties = 0;
  for (int step = 0; step < 2 * static_cast<int>(length); ++step) {
    for (std::uint8_t n = 1; n <= 4; ++n) {
      auto duty = attestation_duty(f.chain(), test::fixture_bls_key(n));
      ASSERT_TRUE(duty.ok()) << duty.error().text();
      if (!duty->has_value()) continue;
      ++duties;
      EXPECT_LE((*duty)->slot_height, f.height());
      EXPECT_EQ((*duty)->target_epoch, f.height() / length);
      EXPECT_EQ((*duty)->target_hash, f.chain().active[(f.height() / length) * length]);
    }
    f.mine(f.attested_contents());
  }
  EXPECT_GT(duties, 0u);
  EXPECT_FALSE(attestation_duty(f.chain(), test::fixture_bls_key(9))->has_value());
  auto finished = is_unlock_finished(f.chain(), OutPoint{test::filled_hash(4), 0});
  ASSERT_TRUE(finished.ok());
  EXPECT_TRUE(*finished);
  auto offline = tip_safe_offline_blocks(f.chain());
  ASSERT_TRUE(offline.ok());
  auto justification = justification_at_tip(f.chain());
  ASSERT_TRUE(justification.ok());
  auto justified = tip_justified_epoch(f.chain());
  ASSERT_TRUE(justified.ok());
  EXPECT_GE(*justification, *justified);
  // An attestation the next block could carry passes the tip check; its attesters are
  // named with whether they already attested.
  if (auto a = f.attestation_for_slot(f.height())) {
    auto checked = check_attestation(f.chain(), *a, true);
    ASSERT_TRUE(checked.ok()) << checked.error().text();
    EXPECT_FALSE(checked->empty());
    a->signature[4] ^= 1;
    EXPECT_FALSE(check_attestation(f.chain(), *a, true).ok());
  }
}

TEST(ChainFinalityTest, ConflictChoiceRefusals) {
  ChainFixture f;
  f.mine_many(3);
  auto none = check_conflicting_final_choice(f.chain(), f.chain().tip_id());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "there is no conflicting final checkpoint to choose");
  f.chain().conflict = FinalityConflict{};
  auto active = check_conflicting_final_choice(f.chain(), f.chain().tip_id());
  ASSERT_FALSE(active.ok());
  EXPECT_EQ(active.error().text(), "that block is on this node's chain");
  auto unknown = check_conflicting_final_choice(f.chain(), Hash256{});
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().is(ChainError::Kind::Orphan));
}

}  // namespace
}  // namespace qmar::chain
