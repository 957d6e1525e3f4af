// The staking rewards of a block: the RewardPlan that turns the block's staking pool into
// per-vote rewards for the stakes that voted on its parent, the finder's scaled share, and
// the voter outputs its coinbase must carry (with the service-node commission).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/amount.h"
#include "common/codec.h"
#include "common/hash.h"
#include "consensus/delegation_records.h"  // MAX_COMMISSION_BP
#include "consensus/params.h"
#include "consensus/stake.h"
#include "consensus/transaction.h"
#include "consensus/vote.h"

namespace qmar {

// The reward committee has five seats.
inline constexpr std::uint64_t REWARD_SEATS = 5;

struct RewardPlan {
  static constexpr std::uint32_t VOTING_INACTIVE = 0;
  static constexpr std::uint32_t VOTING_ACTIVE = 1;

  std::uint32_t kind = VOTING_INACTIVE;
  std::uint64_t votes = 0;  // block votes the block carries
  std::uint64_t slots = 0;  // stakes in the voting snapshot, at most 5
  std::vector<RewardShare> shares;  // one per rewarded vote, in vote order
  Amount slot_reward = 0;  // the staking pool / 5
  Amount fund_cut = 0;     // 0.5 % of slot_reward, to each fund
  Amount net_reward = 0;   // slot_reward - 2 × fund_cut: what a rewarded vote pays its stake

  friend bool operator==(const RewardPlan&, const RewardPlan&) = default;
};

// True when the stake's finality validator missed its duty.
using FinalityDutyMissed = std::function<bool(const OutPoint&)>;

// The plan of a block while voting is active (kind 1). `seed` is the parent's work hash,
// `offered` the staking share of the subsidy, `top_up` the chain's staking reserve.
RewardPlan build_reward_plan(const StakeSnapshot& snapshot, const Hash256& seed,
                             std::span<const BlockVote> votes, Amount offered, Amount top_up,
                             const NetworkParams& params, const FinalityDutyMissed& missed_duty);

// The reward shares of the votes, in order, against the reward committee: the first vote
// whose stake has no seat ends the list; a stake signing its own votes whose validator missed
// its finality duty earns nothing.
std::vector<RewardShare> collect_voter_rewards(std::span<const BlockVote> votes,
                                               std::span<const StakeEntry> committee,
                                               const FinalityDutyMissed& missed_duty);

// The finder's part of its subsidy share: unchanged while voting is inactive, else scaled by
// min(votes, slots) / slots.
Amount scale_finder_reward(const RewardPlan& plan, Amount finder_share);

struct VoterOutput {
  Hash256 lock;
  Amount amount = 0;

  friend bool operator==(const VoterOutput&, const VoterOutput&) = default;
};

// Per share: the net reward less the commission to the reward lock, then the commission (when
// not zero) to the commission lock.
std::vector<VoterOutput> voter_reward_outputs(const RewardPlan& plan);

}  // namespace qmar
