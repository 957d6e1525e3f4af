#include "consensus/subsidy.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/amount.h"

namespace qmar {
namespace {

constexpr std::uint64_t MAX64 = std::numeric_limits<std::uint64_t>::max();

TEST(Subsidy, MainnetSchedule) {
  const NetworkParams& p = mainnet_params();
  EXPECT_EQ(blocks_per_year(p), 525'600u);
  struct Case {
    std::uint64_t height;
    Amount finder, staking;
  };
  // 70 % rounded down to the finder, the rest to staking (hand computed).
  const Case cases[] = {
      {0, 0, 0},
      {1, 349'600'456, 149'828'767},           // 499,429,223 in all
      {2'102'399, 349'600'456, 149'828'767},
      {2'102'400, 174'800'227, 74'914'384},    // 249,714,611
      {2'102'400ull * 2, 87'400'113, 37'457'192},  // 124,857,305
      {2'102'400ull * 64, 0, 0},
      {MAX64, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    EXPECT_EQ(block_subsidy(c.height, p), (BlockSubsidy{c.finder, c.staking}));
  }
}

TEST(Subsidy, LastErasAndOneUnit) {
  NetworkParams p = regtest_params();
  p.halving_interval = 1;
  p.initial_subsidy = Amount(1) << 63;
  // Era 63 pays one base unit, which goes entirely to staking; era 64 pays nothing.
  EXPECT_EQ(block_subsidy(63, p), (BlockSubsidy{0, 1}));
  EXPECT_EQ(block_subsidy(62, p), (BlockSubsidy{1, 1}));
  EXPECT_EQ(block_subsidy(64, p), (BlockSubsidy{0, 0}));
  EXPECT_EQ(block_subsidy(65, p), (BlockSubsidy{0, 0}));
}

TEST(Subsidy, FundShares) {
  struct Case {
    Amount a, rest, share;
  };
  const Case cases[] = {
      {0, 0, 0},
      {199, 199, 0},
      {200, 198, 1},
      {1000, 990, 5},
      {MAX64, 18'262'276'632'972'456'099ull, 92'233'720'368'547'758ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(split_fund_shares(c.a), (FundShares{c.rest, c.share, c.share}));
  }
}

TEST(Subsidy, StakingPool) {
  const NetworkParams& p = mainnet_params();
  // 52,560,000,000 staked: 1 % a year is 1,000 a block, 35 % is 35,000.
  const Amount t = 52'560'000'000;
  struct Case {
    Amount offered, staked, top_up, pool;
  };
  const Case cases[] = {
      {1000, 0, 1000, 0},
      {40'000, t, 0, 35'000},      // above the cap: the cap
      {35'000, t, 0, 35'000},
      {1000, t, 0, 1000},          // at the floor: what is offered
      {500, t, 0, 500},            // below the floor without a reserve
      {500, t, 200, 700},
      {500, t, 10'000, 1000},      // topped up to the floor only
      {500, t, MAX64, 500},        // the sum overflows: the offer alone
      {MAX64, MAX64, 0, 12283790764456ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offered << " " << c.staked << " " << c.top_up);
    EXPECT_EQ(staking_reward_amount(c.offered, c.staked, c.top_up, p), c.pool);
  }
}

TEST(Subsidy, AnnualRate) {
  const NetworkParams& p = mainnet_params();
  EXPECT_EQ(staking_apr_bps(1000, 0, p), 0u);
  EXPECT_EQ(staking_apr_bps(1000, 52'560'000'000, p), 100u);
  EXPECT_EQ(staking_apr_bps(35'000, 52'560'000'000, p), 3500u);
  EXPECT_EQ(staking_apr_bps(999, 52'560'000'000, p), 99u);  // rounded down
  EXPECT_EQ(staking_apr_bps(MAX64, 1, p), MAX64);

  NetworkParams slow = p;
  slow.block_time = SECONDS_PER_YEAR + 1;  // not one block a year
  EXPECT_EQ(blocks_per_year(slow), 0u);
  EXPECT_EQ(staking_apr_bps(1000, 1000, slow), 0u);
  EXPECT_EQ(staking_reward_amount(1000, 1000, 0, slow), 0u);
}

}  // namespace
}  // namespace qmar
