// A staked regtest chain connected block by block: stakes deposited and aged, snapshots and
// stake roots stored at period starts, signed block votes once voting is on, a cancelled
// parent, and the parallel signature checks against the serial ones.
#include <gtest/gtest.h>

#include "consensus/checked_block.h"
#include "consensus/subsidy.h"
#include "node/chain/chain_queries.h"
#include "node/chain/coin_views.h"
#include "node/chain/connect_block.h"
#include "node/chain/store_keys.h"
#include "testing/chain/chain_fixture.h"

namespace qmar::chain {
namespace {

using test::BlockContents;
using test::ChainFixture;

bool stored_meta(ChainFixture& f, const Bytes& key) {
  auto got = f.chain().store->store_get(ColumnFamily::meta, key);
  return got.ok() && got->has_value();
}

TEST(ConnectBlockTest, StakedChainVotesFromItsSnapshots) {
  ChainFixture f;
  f.mine_many(2);
  const auto stakes = f.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}}, 10 * COIN);
  ASSERT_EQ(stakes.size(), 4u);
  std::uint64_t first_voted = 0;
  while (f.height() < 60) {
    BlockContents contents;
    contents.votes = f.accepting_votes();
    if (!contents.votes.empty() && first_voted == 0) first_voted = f.height() + 1;
    f.mine(contents);
  }
  EXPECT_GT(first_voted, 0u);
  EXPECT_LT(first_voted, 60u);
  const std::uint64_t interval = f.params().stake_snapshot_interval;
  for (std::uint64_t h = interval; h <= 60; h += interval) {
    SCOPED_TRACE(h);
    EXPECT_TRUE(stored_meta(f, stake_root_key(f.chain().active[h])));
    EXPECT_TRUE(stored_meta(f, snapshot_key(f.chain().active[h])));
  }
  auto root = stake_root_of_period(f.chain(), 35);
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(root->has_value());
  EXPECT_EQ((*root)->count, 4u);
  auto listed = list_stakes(f.chain());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 4u);
  auto snapshot = snapshot_for_block(f.chain(), f.chain().tip_id());
  ASSERT_TRUE(snapshot.ok());
  EXPECT_TRUE((*snapshot)->voting_active);
}

TEST(ConnectBlockTest, ThreeRejectionsCancelTheParent) {
  ChainFixture f;
  f.mine_many(2);
  f.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}, {14, 5}}, 10 * COIN);
  for (int guard = 0; guard < 80 && (f.accepting_votes().size() < 5 || f.height() < 30); ++guard) {
    BlockContents votes;
    votes.votes = f.accepting_votes();
    f.mine(votes);
  }
  const Amount minted_before = f.chain().totals.minted;
  const auto parent_undo = read_undo_record(f.chain(), f.chain().tip_id(), PendingBlockData{});
  ASSERT_TRUE(parent_undo.ok());
  const std::uint64_t time = f.chain().entry(f.chain().tip_id())->header.time + 60;
  BlockContents contents;
  contents.votes = f.committee_votes({0, 0, 0, 1, 1}, time);
  contents.time = time;
  ASSERT_EQ(contents.votes.size(), 5u);

  // With a spend besides the coinbase the cancelling block is refused.
  auto coins = f.spendable();
  ASSERT_FALSE(coins.empty());
  BlockContents with_spend = contents;
  with_spend.transactions.push_back(f.pay(coins.back().first, coins.back().second, test::fixture_lock(2), COIN / 10));
  auto refused = f.try_make_block(with_spend);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "invalid block: a block that cancels its parent may contain only its coinbase");

  Block cancelling = f.make_block(contents);
  CoinOverlay overlay;
  DelegationChanges changes;
  DelegationSession session(*f.chain().store, changes);
  auto delta = connect_block(f.chain(), cancelling, f.height() + 1, overlay, session, PendingBlockData{},
                             f.chain().totals.minted, f.chain().totals.staking_reserve);
  ASSERT_TRUE(delta.ok()) << delta.error().text();
  ASSERT_TRUE(delta->cancelled_parent.has_value());
  EXPECT_EQ(delta->cancelled_parent->issued, parent_undo->minted);
  EXPECT_EQ(delta->minted, minted_before - parent_undo->minted);
  EXPECT_EQ(delta->staking_reserve, f.chain().totals.staking_reserve + parent_undo->minted);
  // The parent's coinbase outputs are spent in the overlay.
  const Block parent = **read_block(f.chain(), f.chain().tip_id());
  const Hash256 parent_coinbase = txid(parent.transactions[0]);
  auto it = overlay.find(OutPoint{parent_coinbase, 0});
  ASSERT_NE(it, overlay.end());
  EXPECT_FALSE(it->second.has_value());

  auto added = f.add(cancelling);
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ(added->kind, AddBlockOutcome::Kind::TipChanged);
}

TEST(ConnectBlockTest, ParallelSignatureChecksGiveTheSerialVerdict) {
  ChainFixture f;
  f.mine_many(8);
  auto coins = f.spendable();
  ASSERT_GE(coins.size(), 6u);
  std::vector<Transaction> txs;
  for (std::size_t i = 0; i < 6; ++i) txs.push_back(f.pay(coins[i].first, coins[i].second, test::fixture_lock(2), COIN / 10));
  // Inputs 2 and 4 carry broken signatures: the first of them in block order decides.
  txs[2].inputs[0].witness.signatures[0].signature[5] ^= 1;
  txs[4].inputs[0].witness.signatures[0].signature[5] ^= 1;
  Block block = f.make_block(BlockContents{txs, {}, {}, {}, {}});
  const CheckedBlockView view(block);
  const std::uint64_t height = f.height() + 1;
  std::string verdicts[2];
  for (int serial = 0; serial < 2; ++serial) {
    f.chain().serial_signatures = serial == 1;
    CoinOverlay overlay;
    auto applied = apply_block_coins(f.chain(), view, height, overlay, RewardPlan{});
    ASSERT_FALSE(applied.ok());
    verdicts[serial] = applied.error().text();
    EXPECT_TRUE(overlay.empty());
  }
  EXPECT_EQ(verdicts[0], verdicts[1]);
  EXPECT_NE(verdicts[0].find(format_hash_hex(txid(txs[2]))), std::string::npos) << verdicts[0];
}

}  // namespace
}  // namespace qmar::chain
