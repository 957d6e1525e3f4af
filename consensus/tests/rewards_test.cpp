/*
 * Checks the split of a block's staking pool among its voters, from the plan to the coins paid.
 * build_reward_plan turns a snapshot, the block's votes and the offered amount into a plan;
 * collect_voter_rewards decides which votes earn a share; scale_finder_reward and
 * voter_reward_outputs then read a plan. Some tests fill in a plan by hand to reach a case without
 * the earlier steps.
 */
#include "consensus/rewards.h"

#include <gtest/gtest.h>
#include "common/amount.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

// Three stakes of 17,520,000,000 each: 52,560,000,000 staked, so on mainnet the pool of a
// block lies between 1,000 (1 % a year) and 35,000 (35 % a year).
StakeEntry stake(std::uint8_t id, bool delegated = false, std::uint16_t commission_bp = 0) {
  // The id marks the outpoint, and 0x10 + id and 0x20 + id mark the two locks, so an expected
  // share can be written from the id. Ids stay below 0x10, or the reward lock of one stake could
  // equal the commission lock of another. A stake is delegated when its signing key differs from
  // its voting key.
  StakeEntry e;
  e.outpoint = OutPoint{test::filled_hash(id), 0};
  e.amount = 17'520'000'000;
  e.voting_key.fill(0x02);
  e.signing_key = e.voting_key;
  if (delegated) e.signing_key[1] = 0x77;
  e.reward_lock = test::filled_hash(static_cast<std::uint8_t>(0x10 + id));
  e.commission_bp = commission_bp;
  e.commission_lock = test::filled_hash(static_cast<std::uint8_t>(0x20 + id));
  return e;
}

StakeSnapshot snapshot_of(std::vector<StakeEntry> entries) {
  StakeSnapshot s;
  s.entries = std::move(entries);
  // The total has to match the entries, since the limits of the pool follow from the amount
  // staked.
  for (const StakeEntry& e : s.entries) s.total += e.amount;
  s.voting_active = true;
  return s;
}

BlockVote vote_of(std::uint8_t id) {
  BlockVote v;
  v.stake = OutPoint{test::filled_hash(id), 0};
  return v;
}

const FinalityDutyMissed NONE_MISSED = [](const OutPoint&) { return false; };
const Hash256 SEED = test::filled_hash(0x5e);

TEST(RewardPlan, Figures) {
  const NetworkParams& p = mainnet_params();
  const StakeSnapshot snap = snapshot_of({stake(1), stake(2), stake(3)});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> voters;
    Amount offered;
    std::uint64_t slot_reward, fund_cut, net_reward;
    std::size_t shares;
  };
  // The slot reward is a fifth of the pool, rounded down, and the net reward is that less twice
  // the fund cut: 10,000 gives 2000, a cut of 10 and 2000 - 20 = 1980. An offer of 50,000 is held
  // to 35,000, which gives 7000, 35 and 6930. With 4 offered the slot reward rounds to 0 and the
  // vote earns no share.
  const Case cases[] = {
      {"pool 10,000", {1, 2}, 10'000, 2000, 10, 1980, 2},
      {"no votes", {}, 10'000, 0, 0, 0, 0},
      // 995 is below the floor and there is no reserve: slot reward 199, fund cut rounds to 0.
      {"slot reward 199", {3}, 995, 199, 0, 199, 1},
      {"slot reward 0", {3}, 4, 0, 0, 0, 0},
      {"cap", {1, 2, 3}, 50'000, 7000, 35, 6930, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BlockVote> votes;
    for (std::uint8_t v : c.voters) votes.push_back(vote_of(v));
    const RewardPlan plan = build_reward_plan(snap, SEED, votes, c.offered, 0, p, NONE_MISSED);
    EXPECT_EQ(plan.kind, 1u);
    EXPECT_EQ(plan.slots, 3u);
    EXPECT_EQ(plan.votes, c.voters.size());
    EXPECT_EQ(plan.slot_reward, c.slot_reward);
    EXPECT_EQ(plan.fund_cut, c.fund_cut);
    EXPECT_EQ(plan.net_reward, c.net_reward);
    EXPECT_EQ(plan.shares.size(), c.shares);
  }
}

TEST(RewardPlan, FinderScaling) {
  const NetworkParams& p = mainnet_params();
  const StakeSnapshot snap = snapshot_of({stake(1), stake(2), stake(3)});
  const std::vector<BlockVote> two = {vote_of(1), vote_of(2)};
  const RewardPlan plan = build_reward_plan(snap, SEED, two, 10'000, 0, p, NONE_MISSED);
  // Two votes of three slots: two thirds of 349,600,456, rounded down.
  EXPECT_EQ(scale_finder_reward(plan, 349'600'456), 233'066'970u);
  // Voting active but no votes: no subsidy for the finder.
  EXPECT_EQ(scale_finder_reward(build_reward_plan(snap, SEED, {}, 10'000, 0, p, NONE_MISSED), 1000),
            0u);
  // An empty snapshot has no slots.
  const RewardPlan empty = build_reward_plan(StakeSnapshot{}, SEED, two, 10'000, 0, p, NONE_MISSED);
  // Scaling by votes over slots would divide by zero here, so this case needs its own answer of 0.
  EXPECT_EQ(empty.slots, 0u);
  EXPECT_TRUE(empty.shares.empty());
  EXPECT_EQ(scale_finder_reward(empty, 1000), 0u);
  // Voting inactive: unchanged.
  EXPECT_EQ(scale_finder_reward(RewardPlan{}, 1000), 1000u);
  // More votes than slots count as the slots.
  RewardPlan many;
  // Kind 1 marks voting as active. Without the limit, 5 votes of 3 slots would raise 1000 to 1666.
  many.kind = 1;
  many.votes = 5;
  many.slots = 3;
  EXPECT_EQ(scale_finder_reward(many, 1000), 1000u);
}

TEST(RewardPlan, WhichVotesEarn) {
  // Stake 1 signs its own votes, stake 2 is delegated; both missed their finality duty.
  const std::vector<StakeEntry> committee = {stake(1), stake(2, true), stake(3)};
  // True for stakes 1 and 2, whose txid bytes are not 3; stake 3 did its duty.
  const FinalityDutyMissed missed = [](const OutPoint& op) { return op.txid.bytes[0] != 3; };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> voters;
    std::vector<std::uint8_t> rewarded;
  };
  // In the second case id 9 has no seat, so reading stops there and stake 2 gets nothing, though
  // it earns in the other two cases.
  const Case cases[] = {
      {"missed duty: only the delegated stake earns", {1, 2, 3}, {2, 3}},
      {"a vote without a seat ends the list", {3, 9, 2}, {3}},
      {"order of the votes kept", {3, 2}, {3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BlockVote> votes;
    for (std::uint8_t v : c.voters) votes.push_back(vote_of(v));
    std::vector<RewardShare> want;
    for (std::uint8_t r : c.rewarded) want.push_back(RewardShare{test::filled_hash(0x10 + r), 0, test::filled_hash(0x20 + r)});
    EXPECT_EQ(collect_voter_rewards(votes, committee, missed), want);
  }
}

TEST(RewardPlan, VoterOutputs) {
  RewardPlan plan;
  plan.kind = 1;
  plan.net_reward = 1980;
  // Each share is worth the full net reward of 1980, not a part of it; the commission is in
  // hundredths of a percent and is rounded down.
  plan.shares = {
      RewardShare{test::filled_hash(0xa1), 2500, test::filled_hash(0xb1)},  // counts as 1,000: 198
      RewardShare{test::filled_hash(0xa2), 0, test::filled_hash(0xb2)},     // no commission output
      RewardShare{test::filled_hash(0xa3), 1, test::filled_hash(0xb3)},     // 0.198 rounds to 0
      RewardShare{test::filled_hash(0xa4), 500, test::filled_hash(0xb4)},   // 99
  };
  // Shares keep their order, with the voter's output before its commission: 1980 - 198 = 1782, and
  // 1980 * 500 / 10,000 = 99 leaves 1881.
  const std::vector<VoterOutput> want = {
      {test::filled_hash(0xa1), 1782}, {test::filled_hash(0xb1), 198}, {test::filled_hash(0xa2), 1980},
      {test::filled_hash(0xa3), 1980}, {test::filled_hash(0xa4), 1881}, {test::filled_hash(0xb4), 99},
  };
  EXPECT_EQ(voter_reward_outputs(plan), want);
  EXPECT_TRUE(voter_reward_outputs(RewardPlan{}).empty());
}

}  // namespace
}  // namespace qmar
