// What the mempool, the block template builder and the RPC ask about the block that would
// come next on the tip: which transactions' delegation and service-node records would be
// refused in it, whether one transaction's records still hold, the staking reward of a
// template, the staking figures, whether voting is on, whether a block was cancelled, and
// the stored registry. Everything works on throwaway overlays: nothing is written.
//
// Every caller holds the chain lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/rewards.h"
#include "consensus/transaction.h"
#include "consensus/vote.h"
#include "node/chain/chain.h"
#include "node/chain/chain_error.h"
#include "node/chain/registry_updates.h"

namespace qmar::chain {

// The votes a template would carry, with its time.
struct TemplateVotes {
  std::vector<BlockVote> votes;
  std::uint64_t time = 0;
};

// The ids of the transactions, taken in order as the next block's, whose records would be
// refused (or that spend one that is). With votes, the state is the one a block carrying
// them leaves (the tip's transactions undone when they cancel it).
Result<std::set<Hash256>, ChainError> check_transactions_on_tip(Chain& chain, const std::optional<TemplateVotes>& votes,
                                                                std::span<const Transaction> transactions);

// Whether the transaction's records still apply to the stored state at the next height
// (true for a transaction without records).
Result<bool, ChainError> registry_records_hold_on_tip(Chain& chain, const Transaction& tx);

// The staking reward plan of a template on the tip.
Result<RewardPlan, ChainError> template_staking_reward(Chain& chain, std::span<const BlockVote> votes,
                                                       bool cancels_tip);

struct StakingInfo {
  std::uint64_t apr_basis_points = 0;
  std::uint64_t voting_stake = 0;
};
Result<StakingInfo, ChainError> staking_info(Chain& chain);

Result<bool, ChainError> voting_active_at(Chain& chain, const Hash256& id);

// Whether the active child of an active block cancelled it; false for the tip.
Result<bool, ChainError> is_block_cancelled(Chain& chain, const Hash256& id);

// The stored registry, each list in key order.
Result<RegistrySnapshot, ChainError> delegation_view(const Chain& chain);

}  // namespace qmar::chain
