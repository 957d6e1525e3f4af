/*
 * Turns a block's staking pool and the votes it carries into the outputs that pay the voters.
 * build_reward_plan settles the amounts first, then draws the committee and lets
 * collect_voter_rewards pick who is paid. voter_reward_outputs and scale_finder_reward work from
 * the finished plan alone, and no state is kept here between calls.
 */
#include "consensus/rewards.h"

#include <algorithm>

#include "common/amount.h"
#include "common/arith.h"
#include "consensus/subsidy.h"

namespace qmar {

std::vector<RewardShare> collect_voter_rewards(std::span<const BlockVote> votes,
                                               std::span<const StakeEntry> committee,
                                               const FinalityDutyMissed& missed_duty) {
  std::vector<RewardShare> shares;
  for (const BlockVote& vote : votes) {
    auto seat = std::find_if(committee.begin(), committee.end(),
                             [&](const StakeEntry& e) { return e.outpoint == vote.stake; });
    // Stopping here instead of skipping means that a seated stake whose vote comes after an
    // unseated one earns nothing.
    if (seat == committee.end()) break;
    // A delegated stake's votes are signed by its service node, which answers for them; the
    // finality duty is the stake's own.
    const bool delegated = seat->signing_key != seat->voting_key;
    if (delegated || !missed_duty(seat->outpoint)) shares.push_back(reward_share_of(*seat));
  }
  return shares;
}

RewardPlan build_reward_plan(const StakeSnapshot& snapshot, const Hash256& seed,
                             std::span<const BlockVote> votes, Amount offered, Amount top_up,
                             const NetworkParams& params, const FinalityDutyMissed& missed_duty) {
  RewardPlan plan;
  plan.kind = RewardPlan::VOTING_ACTIVE;
  // Slots and votes are set before the early returns because scale_finder_reward needs them: with
  // no votes and five slots the finder's share becomes 0.
  plan.slots = std::min<std::uint64_t>(snapshot.entries.size(), REWARD_SEATS);
  plan.votes = votes.size();
  if (votes.empty()) return plan;

  const Amount staked = total_stake_amount(snapshot.entries);  // 0 on overflow: no pool
  const Amount pool = staking_reward_amount(offered, staked, top_up, params);
  // The divisor stays 5 even with fewer stakes or votes, so unearned slots are not spread over the
  // others. A pool of 1,000,003 gives 200,000 a slot; at 0.5 % each fund takes 1,000 and a vote
  // pays 198,000.
  const Amount slot_reward = pool / REWARD_SEATS;
  const Amount fund_cut = mul_div(slot_reward, FUND_SHARE_PER_1000, 1000).value_or(0);
  if (slot_reward <= 2 * fund_cut) return plan;  // nothing left for the voters
  plan.slot_reward = slot_reward;
  plan.fund_cut = fund_cut;
  plan.net_reward = slot_reward - 2 * fund_cut;

  const std::vector<StakeEntry> committee = draw_vote_committee(snapshot, seed, REWARD_SEATS);
  plan.shares = collect_voter_rewards(votes, committee, missed_duty);
  return plan;
}

Amount scale_finder_reward(const RewardPlan& plan, Amount finder_share) {
  if (plan.kind != RewardPlan::VOTING_ACTIVE) return finder_share;
  if (plan.slots == 0) return 0;
  // Three votes on five slots turn a share of 1,000 into 600; surplus votes cannot raise it above
  // the full share.
  return mul_div(finder_share, std::min(plan.votes, plan.slots), plan.slots).value_or(finder_share);
}

std::vector<VoterOutput> voter_reward_outputs(const RewardPlan& plan) {
  std::vector<VoterOutput> outputs;
  const Amount n = plan.net_reward;
  for (const RewardShare& share : plan.shares) {
    // Rates count at most MAX_COMMISSION_BP (10 %) of 10,000 basis points.
    const std::uint64_t rate = std::min<std::uint64_t>(share.commission_bp, MAX_COMMISSION_BP);
    // The capped rate keeps the commission from exceeding n, and the two outputs add up to n
    // whatever the rounding: 198,000 at 700 points splits into 13,860 and 184,140.
    const Amount commission = mul_div(n, rate, 10'000).value_or(0);
    outputs.push_back(VoterOutput{share.reward_lock, n - commission});
    if (commission > 0) outputs.push_back(VoterOutput{share.commission_lock, commission});
  }
  return outputs;
}

}  // namespace qmar
