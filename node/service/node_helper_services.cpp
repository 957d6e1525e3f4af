#include "node/service/node_helper_services.h"

#include "consensus/vote.h"
#include "node/chain/chain_queries.h"
#include "node/net/node.h"
#include "node/net/vote_intake.h"
#include "node/votes/vote_committee.h"

namespace qmar {

Result<HelperView, std::string> helper_node_view(Node& node) {
  MutexLock lock(node.chain_mutex);
  auto committee = tip_vote_committee(node);
  if (!committee.ok()) return Err{committee.error().text()};
  HelperView view;
  view.tip = committee->tip;
  // Nothing to sign while the tip's voter period isn't voting.
  if (!committee->committee) return view;
  const std::uint64_t seats = votes::open_seats(*committee, node.unix_now(), node.params);
  std::vector<BlockVote> pooled;
  {
    MutexLock pool_lock(node.vote_pool_mutex);
    pooled = node.vote_pool.votes_for_block(view.tip);
  }
  std::set<OutPoint> voted;
  for (const BlockVote& v : pooled) voted.insert(v.stake);
  const std::vector<StakeEntry>& drawn = *committee->committee;
  for (std::size_t seat = 0; seat < drawn.size() && seat < seats; ++seat) {
    const StakeEntry& stake = drawn[seat];
    if (committee->burned && committee->burned->contains(stake.finality_key)) continue;
    if (voted.contains(stake.outpoint)) continue;
    view.stakes.push_back(stake);
  }
  return view;
}

bool NodeHelperServices::is_stopping() { return m_node->is_stopping(); }
std::uint64_t NodeHelperServices::unix_now() { return m_node->unix_now(); }
bool NodeHelperServices::is_regtest() { return m_node->params.network == Network::regtest; }

HelperPeers NodeHelperServices::peers() {
  HelperPeers out;
  for (const PeerSnapshot& p : snapshot_peers(*m_node)) {
    out.any = true;
    if (!p.inbound && !p.client) out.outbound_full = true;
  }
  return out;
}

CarriedVotes NodeHelperServices::carried_votes_since(const Hash256& last_tip) {
  MutexLock lock(m_node->chain_mutex);
  chain::Chain& chain = m_node->chain;
  CarriedVotes out;
  out.tip = chain.tip_id();
  if (out.tip == last_tip) return out;
  out.moved = true;
  Hash256 id = out.tip;
  for (std::size_t read = 0; read < CARRIED_WALK_BLOCKS && id != last_tip; ++read) {
    auto block = chain::read_block(chain, id);
    if (!block.ok() || !*block) break;
    for (const BlockVote& v : (*block)->votes) out.carried.insert(SignedVoteRef{v.stake, v.block});
    if ((*block)->header.parent == id) break;
    id = (*block)->header.parent;
  }
  return out;
}

std::optional<HelperTip> NodeHelperServices::tip() {
  MutexLock lock(m_node->chain_mutex);
  chain::Chain& chain = m_node->chain;
  const chain::IndexEntry* entry = chain.entry(chain.tip_id());
  if (!entry) return std::nullopt;
  return HelperTip{chain.tip_id(), entry->header.time};
}

Result<HelperView, std::string> NodeHelperServices::view() { return helper_node_view(*m_node); }

bool NodeHelperServices::accept_vote(const BlockVote& vote) {
  // Refusals (a tip that moved meanwhile, a seat not open yet) are dropped without a word:
  // the next pass signs for whatever tip there is then.
  Result<bool, VoteRefusal> taken = qmar::accept_vote(*m_node, vote, std::nullopt);
  return taken.ok() && *taken;
}

}  // namespace qmar
