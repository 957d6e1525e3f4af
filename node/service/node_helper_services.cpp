#include "node/service/node_helper_services.h"

#include "consensus/vote.h"
#include "node/chain/chain_finality.h"
#include "node/chain/chain_queries.h"
#include "node/chain/connect_block.h"
#include "node/net/node.h"
#include "node/net/relay.h"
#include "wire/message.h"

namespace qmar {

Result<HelperView, std::string> helper_node_view(Node& node, const std::set<SignedVoteRef>& already_voted) {
  MutexLock lock(node.chain_mutex);
  chain::Chain& chain = node.chain;
  HelperView view;
  view.tip = chain.tip_id();
  const chain::IndexEntry* entry = chain.entry(view.tip);
  if (!entry) return Err{std::string("the tip isn't indexed")};
  auto snapshot = chain::snapshot_for_block(chain, view.tip);
  if (!snapshot.ok()) return Err{snapshot.error().text()};
  const StakeSnapshot& stakes = **snapshot;
  if (!stakes.voting_active || stakes.entries.empty()) return view;
  const std::uint64_t size =
      vote_committee_size(entry->header.time, node.unix_now(), stakes.entries.size(), node.params);
  auto burned = chain::burned_keys_at(chain, view.tip);
  if (!burned.ok()) return Err{burned.error().text()};
  for (StakeEntry& stake : draw_vote_committee(stakes, entry->work_hash, size)) {
    if (burned->contains(stake.finality_key)) continue;
    if (already_voted.contains(SignedVoteRef{stake.outpoint, view.tip})) continue;
    view.stakes.push_back(std::move(stake));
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

Result<HelperView, std::string> NodeHelperServices::view() {
  std::set<SignedVoteRef> pooled;
  {
    MutexLock lock(m_mutex);
    pooled = m_pooled;
  }
  return helper_node_view(*m_node, pooled);
}

bool NodeHelperServices::accept_vote(const BlockVote& vote) {
  {
    MutexLock lock(m_node->chain_mutex);
    if (vote.block != m_node->chain.tip_id()) return false;
  }
  {
    MutexLock lock(m_mutex);
    // Votes count only on the tip, so the record of earlier tips' votes goes with them.
    if (m_pooled_tip != vote.block) {
      m_pooled.clear();
      m_pooled_tip = vote.block;
    }
    if (!m_pooled.insert(SignedVoteRef{vote.stake, vote.block}).second) return false;
  }
  (void)relay_message(*m_node, Message(msg::BlockVote{vote}), std::nullopt);
  return true;
}

}  // namespace qmar
