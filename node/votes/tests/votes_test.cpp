/*
 * Checks the vote pool, the committee built for a chain tip and the one-entry committee cache. The
 * pool and cache tests use hand-made ids, while the committee tests that need a chain get one from
 * ChainFixture and compare the cached draw and its open seats with the consensus functions.
 */
#include <gtest/gtest.h>

#include "node/chain/block_state.h"
#include "node/votes/vote_committee.h"
#include "node/votes/vote_pool.h"
#include "testing/chain/voting_chain.h"

namespace qmar::votes {
namespace {

using test::ChainFixture;

// Sets one byte of each id, so calls with equal txid_byte and index name the same stake. The tests
// use this to get just a stake or a block id out of a throwaway vote.
BlockVote vote_of(std::uint8_t txid_byte, std::uint32_t index, std::uint8_t block_byte, std::uint8_t choice = 1) {
  BlockVote v;
  v.stake.txid.bytes[0] = txid_byte;
  v.stake.index = index;
  v.block.bytes[0] = block_byte;
  v.choice = choice;
  return v;
}

TEST(VotePoolTest, FirstVoteOfAStakeStays) {
  VotePool pool;
  EXPECT_TRUE(pool.insert_first(vote_of(1, 0, 9, 1)));
  EXPECT_FALSE(pool.insert_first(vote_of(1, 0, 9, 0)));  // the opposite choice of the same stake
  EXPECT_TRUE(pool.insert_first(vote_of(1, 1, 9, 0)));   // another output of the same transaction
  ASSERT_EQ(pool.size(), 2u);
  // The choice is still 1, so the refused second vote did not overwrite the first.
  EXPECT_EQ(pool.vote_of(vote_of(1, 0, 9).stake)->choice, 1);
}

TEST(VotePoolTest, VotesComeInStakeOrderAndOnlyForTheirBlock) {
  VotePool pool;
  // Inserted out of order on purpose: the expected result sorts by txid and then index, giving
  // (1,2), (1,7), (3,0), and leaves out stake 2, which voted for block 8.
  for (const BlockVote& v : {vote_of(3, 0, 9), vote_of(1, 7, 9), vote_of(2, 0, 8), vote_of(1, 2, 9)})
    ASSERT_TRUE(pool.insert_first(v));
  const std::vector<BlockVote> got = pool.votes_for_block(vote_of(0, 0, 9).block);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].stake, vote_of(1, 2, 9).stake);
  EXPECT_EQ(got[1].stake, vote_of(1, 7, 9).stake);
  EXPECT_EQ(got[2].stake, vote_of(3, 0, 9).stake);

  // Block 8 becomes the tip, so the three votes for block 9 go and only stake 2 remains.
  pool.retain_tip_votes(vote_of(0, 0, 8).block);
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_TRUE(pool.vote_of(vote_of(2, 0, 8).stake).has_value());
  // The stake freed by the new tip may vote again.
  EXPECT_TRUE(pool.insert_first(vote_of(1, 2, 8)));
}

TEST(VoteCommitteeTest, LargestCommitteeFollowsTheGrowthCap) {
  const NetworkParams& p = test::fixture_params();
  struct Case {
    std::uint64_t stakes, seats;
  } cases[] = {{0, 0}, {3, 3}, {25, 25}, {26, 26}, {125, 125}, {126, 125}, {10'000, 125}};
  for (const Case& c : cases) EXPECT_EQ(largest_committee_size(c.stakes, p), c.seats) << c.stakes;
}

TEST(VoteCommitteeTest, VotingInactiveGivesNoCommittee) {
  ChainFixture f;
  f.mine_many(3);
  auto c = build_vote_committee(f.chain());
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->tip, f.chain().tip_id());
  EXPECT_EQ(c->committee, nullptr);
  // Even 4000 seconds after the tip no seat opens, as there is no committee to seat.
  EXPECT_EQ(open_seats(*c, c->tip_time + 4000, f.params()), 0u);
  ASSERT_NE(c->burned, nullptr);
  EXPECT_TRUE(c->burned->empty());
}

TEST(VoteCommitteeTest, DrawsEverySeatTimeCanOpenAndOpensThemWithTime) {
  ChainFixture f;
  ASSERT_TRUE(test::make_voting_chain(f, 30));
  auto c = build_vote_committee(f.chain());
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_NE(c->committee, nullptr);
  const std::uint64_t stakes = (*chain::snapshot_for_block(f.chain(), c->tip))->entries.size();
  ASSERT_GE(stakes, 30u);
  EXPECT_EQ(c->committee->size(), std::min<std::uint64_t>(stakes, 125));

  // The consensus draw of a block made at each moment is a prefix of the cached one.
  auto snapshot = *chain::snapshot_for_block(f.chain(), c->tip);
  const Hash256 seed = *chain::voted_block_work_hash(f.chain(), c->tip);
  const std::vector<StakeEntry> small = draw_vote_committee(*snapshot, seed, 5);
  for (std::size_t i = 0; i < small.size(); ++i) EXPECT_EQ(small[i].outpoint, (*c->committee)[i].outpoint);

  const NetworkParams& p = f.params();
  struct Case {
    std::int64_t after;
    std::uint64_t seats;
  } cases[] = {{-100, 5}, {0, 5}, {29, 5}, {30, 6}, {20 * 30, 25}, {21 * 30, 26}, {25 * 30, 30}, {100'000, stakes}};
  for (const Case& k : cases)
    EXPECT_EQ(open_seats(*c, std::uint64_t(std::int64_t(c->tip_time) + k.after), p), std::min(k.seats, stakes))
        << k.after;

  // A seat number is the position in the draw.
  for (std::size_t i = 0; i < c->committee->size(); ++i) EXPECT_EQ(seat_of(*c, (*c->committee)[i].outpoint), i);
  OutPoint stranger;
  stranger.txid.bytes[5] = 1;
  EXPECT_FALSE(seat_of(*c, stranger).has_value());
}

TEST(VoteCommitteeTest, CacheKeepsOneTip) {
  VoteCommitteeCache cache;
  VoteCommittee a;
  a.tip.bytes[0] = 1;
  EXPECT_EQ(cache.find(a.tip), nullptr);
  cache.store(a);
  ASSERT_NE(cache.find(a.tip), nullptr);
  VoteCommittee b;
  b.tip.bytes[0] = 2;
  // Storing the second tip evicts the first.
  cache.store(b);
  EXPECT_EQ(cache.find(a.tip), nullptr);
  EXPECT_NE(cache.find(b.tip), nullptr);
}

}  // namespace
}  // namespace qmar::votes
