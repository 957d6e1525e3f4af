/*
 * Answers the signer's questions from the live node and passes its votes to the same intake that
 * peers' votes go through. The chain is read under the chain lock, taken anew in each call, so the
 * tip may change between one call and the next. Chain errors become text, and intake refusals
 * become a plain false.
 */
#include "node/service/node_helper_services.h"

#include "consensus/vote.h"
#include "node/chain/chain_queries.h"
#include "node/net/node.h"
#include "node/net/signer_views.h"
#include "node/net/vote_intake.h"
#include "node/votes/vote_committee.h"

namespace qmar {

Result<HelperView, std::string> helper_node_view(Node& node) {
  auto owing = qmar::helper_node_view_of_tip(node);
  if (!owing.ok()) return Err{owing.error().text()};
  return HelperView{owing->tip, std::move(owing->owing)};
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
  // With last_tip 20 blocks back, the newest 16 are read and the oldest 4 are not. The bound also
  // ends the walk after a reorganisation, when last_tip may not be on this branch at all.
  for (std::size_t read = 0; read < CARRIED_WALK_BLOCKS && id != last_tip; ++read) {
    auto block = chain::read_block(chain, id);
    if (!block.ok() || !*block) break;
    for (const BlockVote& v : (*block)->votes) out.carried.insert(SignedVoteRef{v.stake, v.block});
    // A block that names itself as parent would otherwise be read again until the bound.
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
  // False covers both a refusal and a vote the intake already had, so the signer counts only new
  // ones.
  return taken.ok() && *taken;
}

}  // namespace qmar
