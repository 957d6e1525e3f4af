// The money rules of a block: the halving subsidy and its 70/30 split between the finder and
// the staking pool, the dev-fund and liquidity-pool shares, the staking pool of one block and
// the annual staking rate. Every fraction is taken with mul_div and rounded down; nothing
// here fails.
#pragma once

#include <cstdint>

#include "common/amount.h"
#include "common/codec.h"
#include "consensus/params.h"

namespace qmar {

inline constexpr std::uint64_t SECONDS_PER_YEAR = 31'536'000;
// Fund shares are 5 per 1,000 (0.5 %) each.
inline constexpr std::uint64_t FUND_SHARE_PER_1000 = 5;

// 31,536,000 / max(block_time, 1): 525,600 with a 60-second block time.
std::uint64_t blocks_per_year(const NetworkParams& params);

struct BlockSubsidy {
  Amount finder = 0;   // 70 %, rounded down
  Amount staking = 0;  // the rest: 30 % plus the rounding remainder

  friend bool operator==(const BlockSubsidy&, const BlockSubsidy&) = default;
};

// Height 0 pays nothing; otherwise the initial subsidy halves every halving interval.
BlockSubsidy block_subsidy(std::uint64_t height, const NetworkParams& params);

struct FundShares {
  Amount rest = 0;
  Amount dev = 0;
  Amount lp = 0;

  friend bool operator==(const FundShares&, const FundShares&) = default;
};

// dev = lp = 0.5 % of `amount`, rest = what remains.
FundShares split_fund_shares(Amount amount);

// The staking pool of one block from the offered amount, the total staked and the top-up
// available: capped at 35 % a year of the staked total, topped up towards 1 % a year.
Amount staking_reward_amount(Amount offered, Amount staked_total, Amount top_up,
                             const NetworkParams& params);

// pool × blocks per year × 10,000 / staked total, in basis points; 0 without stake, the
// largest u64 when the rate does not fit.
std::uint64_t staking_apr_bps(Amount pool, Amount staked_total, const NetworkParams& params);

}  // namespace qmar
