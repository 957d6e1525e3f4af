// The questions the mempool, the templates and the RPC ask about the next block on the tip.
#include "node/chain/tip_checks.h"

#include <gtest/gtest.h>

#include "node/chain/chain_queries.h"
#include "node/chain/tip_choice.h"
#include "testing/chain/chain_fixture.h"

namespace qmar::chain {
namespace {

using test::BlockContents;
using test::ChainFixture;

// A transaction carrying a delegation record that does not decode, without inputs.
Transaction bad_record_tx(std::uint8_t salt) {
  Transaction tx;
  tx.version = 3;
  tx.outputs.push_back(TxOutput{1'000, test::fixture_lock(salt), OutputKind::pay()});
  tx.extensions.push_back(TxExtension{2, Bytes{1, 2, 3}});
  return tx;
}

TEST(TipChecks, WithoutRecordsNothingIsRead) {
  ChainFixture f;
  f.mine_many(2);
  auto coins = f.spendable();
  const Transaction plain = f.pay(coins[0].first, coins[0].second, test::fixture_lock(3), 1'000);
  // Even with the tip gone from the index the answer needs nothing.
  const Hash256 tip = f.chain().tip_id();
  IndexEntry saved = *f.chain().entry(tip);
  f.chain().index.erase(tip);
  TemplateVotes votes;
  auto refused = check_transactions_on_tip(f.chain(), votes, std::vector<Transaction>{plain});
  ASSERT_TRUE(refused.ok()) << refused.error().text();
  EXPECT_TRUE(refused->empty());
  // With records and votes, the missing tip is corrupt data.
  auto missing = check_transactions_on_tip(f.chain(), votes, std::vector<Transaction>{bad_record_tx(4)});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), corrupt_text::TIP_NOT_INDEXED);
  f.chain().index.emplace(tip, saved);

  auto holds = registry_records_hold_on_tip(f.chain(), plain);
  ASSERT_TRUE(holds.ok());
  EXPECT_TRUE(*holds);
}

TEST(TipChecks, RefusedRecordsAndTheirSpendsAreRefused) {
  ChainFixture f;
  f.mine_many(2);
  const Transaction bad = bad_record_tx(4);
  Transaction spend;
  spend.version = 2;
  spend.inputs.push_back(TxInput{OutPoint{txid(bad), 0}, {}});
  spend.outputs.push_back(TxOutput{500, test::fixture_lock(5), OutputKind::pay()});
  auto refused = check_transactions_on_tip(f.chain(), std::nullopt, std::vector<Transaction>{bad, spend});
  ASSERT_TRUE(refused.ok()) << refused.error().text();
  EXPECT_EQ(*refused, (std::set<Hash256>{txid(bad), txid(spend)}));
  auto holds = registry_records_hold_on_tip(f.chain(), bad);
  ASSERT_TRUE(holds.ok());
  EXPECT_FALSE(*holds);
}

TEST(TipChecks, BeforeVotingNoRewardPlanAndNoStakingRate) {
  ChainFixture f;
  f.mine_many(3);
  EXPECT_FALSE(*voting_active_at(f.chain(), f.chain().tip_id()));
  auto plan = template_staking_reward(f.chain(), {}, false);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  EXPECT_EQ(plan->kind, RewardPlan::VOTING_INACTIVE);
  auto info = staking_info(f.chain());
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->apr_basis_points, 0u);
  auto view = delegation_view(f.chain());
  ASSERT_TRUE(view.ok());
  EXPECT_TRUE(view->nodes.empty() && view->entries.empty() && view->tombs.empty());
  EXPECT_EQ(view->meta, RegistryMeta{});
  Hash256 unknown;
  unknown.bytes.fill(0x31);
  EXPECT_EQ(voting_active_at(f.chain(), unknown).error().message(), corrupt_text::UNKNOWN_BLOCK);
}

TEST(TipChecks, CancelledBlocksAndVotingFigures) {
  ChainFixture f;
  f.set_follow_up([](Chain& c, const Hash256& id) { return choose_and_commit_tip(c, id); });
  f.mine_many(2);
  f.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}, {14, 5}}, 10 * COIN);
  for (int guard = 0; guard < 80 && (f.accepting_votes().size() < 5 || f.height() < 30); ++guard) {
    BlockContents votes;
    votes.votes = f.accepting_votes();
    f.mine(votes);
  }
  ASSERT_TRUE(*voting_active_at(f.chain(), f.chain().tip_id()));
  auto info = staking_info(f.chain());
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_GT(info->voting_stake, 0u);
  EXPECT_GT(info->apr_basis_points, 0u);
  auto plan = template_staking_reward(f.chain(), f.accepting_votes(), false);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  EXPECT_EQ(plan->kind, RewardPlan::VOTING_ACTIVE);

  const Hash256 parent = f.chain().tip_id();
  const std::uint64_t time = f.chain().entry(parent)->header.time + 60;
  const std::vector<BlockVote> rejecting = f.committee_votes({0, 0, 0, 1, 1}, time);
  // Votes that cancel the tip: the throwaway block holds only what a cancelling block may
  // (nothing besides its coinbase), so it is connected and the check goes on from the state
  // it leaves.
  auto checked = check_transactions_on_tip(f.chain(), TemplateVotes{rejecting, time},
                                           std::vector<Transaction>{bad_record_tx(6)});
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  EXPECT_EQ(checked->size(), 1u);

  BlockContents contents;
  contents.votes = rejecting;
  contents.time = time;
  f.mine(contents);
  EXPECT_TRUE(*is_block_cancelled(f.chain(), parent));
  EXPECT_FALSE(*is_block_cancelled(f.chain(), f.chain().tip_id()));  // the tip has no child
  EXPECT_FALSE(*is_block_cancelled(f.chain(), f.chain().active[f.chain().tip_height() - 2]));
}

}  // namespace
}  // namespace qmar::chain
