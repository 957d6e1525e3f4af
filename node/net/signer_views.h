// What the node's two signers ask of the network before they sign: whether the peers this
// node dialled confirm its tip (seed servers and distinct network groups), whether one of
// them shows a branch that leaves the active chain deep below the tip, and which committee
// stakes still owe a vote on the tip.
//
// Each peer query copies what it needs under the peers lock and judges it afterwards under
// the chain lock: the two are never held together. Only outbound connections to full nodes
// count; an inbound peer or a client proves nothing about the network.
#pragma once

#include <cstdint>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/stake.h"
#include "node/chain/chain.h"
#include "node/chain/chain_error.h"
#include "node/net/node.h"

namespace qmar {

// Blocks below the tip that still count as a recent tip, and as a shallow fork.
inline constexpr std::uint64_t RECENT_TIP_DEPTH = 6;

// Whether `reported` is the active chain's block at one of the heights H - 6 .. H.
bool tip_among_recent_blocks(const chain::Chain& chain, const Hash256& reported);
// Whether the branch ending in `reported` leaves the active chain more than 6 blocks below
// the tip, or cannot be traced back to it; false for a block the index lacks.
bool shows_conflicting_branch(const chain::Chain& chain, const Hash256& reported);

std::uint64_t count_seed_confirmations(Node& node) EXCLUDES(node.seed_keys_mutex, node.peers_mutex, node.chain_mutex);
std::uint64_t count_group_confirmations(Node& node) EXCLUDES(node.peers_mutex, node.chain_mutex);
bool peer_shows_conflicting_branch(Node& node) EXCLUDES(node.peers_mutex, node.chain_mutex);

struct HelperNodeView {
  Hash256 tip;
  // Committee stakes in seat order, among the seats open now, with no vote pooled on the tip
  // and a finality key not burned.
  std::vector<StakeEntry> owing;
};
Result<HelperNodeView, chain::ChainError> helper_node_view_of_tip(Node& node)
    EXCLUDES(node.chain_mutex, node.vote_committee_mutex, node.vote_pool_mutex);

}  // namespace qmar
