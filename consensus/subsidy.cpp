/*
 * Works out the amounts of one block in whole units: the subsidy and its split, the fund shares,
 * and the staking pool measured against annual rates. The functions keep no state between calls.
 * Both splits subtract the rounded parts from the amount, so no unit is lost to rounding.
 */
#include "consensus/subsidy.h"

#include <algorithm>
#include <limits>

#include "common/amount.h"
#include "common/arith.h"

namespace qmar {

std::uint64_t blocks_per_year(const NetworkParams& params) {
  return SECONDS_PER_YEAR / std::max<std::uint64_t>(params.block_time, 1);
}

BlockSubsidy block_subsidy(std::uint64_t height, const NetworkParams& params) {
  Amount s = 0;
  if (height != 0 && params.halving_interval != 0) {
    const std::uint64_t era = height / params.halving_interval;
    // From era 64 on the subsidy is 0, since shifting a 64-bit value by 64 or more bits is
    // undefined.
    s = era < 64 ? params.initial_subsidy >> era : 0;
  }
  BlockSubsidy out;
  out.finder = mul_div(s, 70, 100).value_or(0);
  out.staking = s - out.finder;
  return out;
}

FundShares split_fund_shares(Amount amount) {
  FundShares out;
  const Amount share = mul_div(amount, FUND_SHARE_PER_1000, 1000).value_or(0);
  out.dev = share;
  out.lp = share;
  const u128 both = u128(share) * 2;
  out.rest = both > amount ? 0 : amount - Amount(both);
  return out;
}

Amount staking_reward_amount(Amount offered, Amount staked_total, Amount top_up,
                             const NetworkParams& params) {
  if (staked_total == 0) return 0;
  const u128 per_year = u128(blocks_per_year(params)) * 100;
  if (per_year == 0) return 0;  // no block in a year: nothing to pay per block
  // With 60-second blocks per_year is 52,560,000, so a stake of 105,120,000 units gives a cap of
  // 70 and a floor of 2.
  const Amount cap = Amount(u128(staked_total) * 35 / per_year);
  const Amount floor = Amount(u128(staked_total) / per_year);
  if (offered > cap) return cap;
  if (offered >= floor) return offered;
  Amount sum = offered;
  if (top_up <= std::numeric_limits<Amount>::max() - offered) sum = offered + top_up;
  return std::min(sum, floor);
}

std::uint64_t staking_apr_bps(Amount pool, Amount staked_total, const NetworkParams& params) {
  if (staked_total == 0) return 0;
  // pool × blocks per year × 10,000 stays below 2^64 × 2^25 × 2^14, within 128 bits.
  const u128 q = u128(pool) * blocks_per_year(params) * 10'000 / staked_total;
  if (q > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(q);
}

}  // namespace qmar
