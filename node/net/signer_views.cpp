/*
 * Weighs the node's tip against what its dialled peers report, and lists the stakes still to vote
 * on it. The three peer queries share a path: outbound_node_peers copies each peer's address, key
 * and reported tip, then the copies are tested against the block index. A peer may leave or report
 * a new tip in between, so an answer describes a moment just past. helper_node_view_of_tip asks no
 * peer and reads only the chain, the committee and the vote pool.
 */
#include "node/net/signer_views.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "node/addrbook/addr_book.h"
#include "node/net/vote_intake.h"

namespace qmar {

namespace {

inline constexpr std::uint64_t BRANCH_WALK_AHEAD = 64;
inline constexpr std::uint64_t BRANCH_WALK_LIMIT = 4'096;

bool on_active_chain(const chain::Chain& chain, const Hash256& id, std::uint64_t height) {
  return height < chain.active.size() && chain.active[height] == id;
}

struct OutboundPeer {
  SocketAddress address;
  X25519Public node_key{};
  std::optional<Hash256> tip;
};

std::vector<OutboundPeer> outbound_node_peers(Node& node) EXCLUDES(node.peers_mutex) {
  std::vector<OutboundPeer> out;
  MutexLock lock(node.peers_mutex);
  for (const auto& [id, peer] : node.peers)
    if (!peer->inbound && !peer->client) out.push_back(OutboundPeer{peer->address, peer->node_key, peer->reported_tip()});
  return out;
}

}  // namespace

bool tip_among_recent_blocks(const chain::Chain& chain, const Hash256& reported) {
  const chain::IndexEntry* e = chain.entry(reported);
  // Being on the active chain bounds the height by the tip, so the subtraction below can't wrap.
  // With the tip at 100, heights 94 to 100 pass.
  if (e == nullptr || !on_active_chain(chain, reported, e->height)) return false;
  return chain.tip_height() - e->height <= RECENT_TIP_DEPTH;
}

bool shows_conflicting_branch(const chain::Chain& chain, const Hash256& reported) {
  const chain::IndexEntry* e = chain.entry(reported);
  if (e == nullptr) return false;
  const std::uint64_t tip_height = chain.tip_height();
  const std::uint64_t ahead = e->height > tip_height ? e->height - tip_height : 0;
  // The most blocks the walk examines: the branch's lead plus 64, held to 4,096, plus one for the
  // reported block. A branch 10 blocks ahead gets 75; if none of them is active, it counts as
  // conflicting.
  const std::uint64_t limit = std::min(ahead + BRANCH_WALK_AHEAD, BRANCH_WALK_LIMIT) + 1;
  Hash256 b = reported;
  for (std::uint64_t steps = 0;; ++steps) {
    if (steps == limit) return true;
    // The first active block met is the fork point. With the tip at 100, a fork at 94 is shallow
    // and one at 93 conflicts. A reported block that is itself active has no branch, however old
    // it is.
    if (on_active_chain(chain, b, e->height)) return !(b == reported || tip_height - e->height <= RECENT_TIP_DEPTH);
    if (e->height == 0) return true;
    const Hash256 parent = e->header.parent;
    e = chain.entry(parent);
    if (e == nullptr) return true;
    b = parent;
  }
}

std::uint64_t count_seed_confirmations(Node& node) {
  std::vector<X25519Public> seeds;
  {
    MutexLock lock(node.seed_keys_mutex);
    seeds = node.seed_node_keys;
  }
  if (seeds.empty()) return 0;
  const std::vector<OutboundPeer> peers = outbound_node_peers(node);
  // A set of keys, so two connections to the same seed confirm once.
  std::set<X25519Public> confirming;
  MutexLock lock(node.chain_mutex);
  for (const OutboundPeer& p : peers)
    if (p.tip && std::find(seeds.begin(), seeds.end(), p.node_key) != seeds.end() &&
        tip_among_recent_blocks(node.chain, *p.tip))
      confirming.insert(p.node_key);
  return confirming.size();
}

std::uint64_t count_group_confirmations(Node& node) {
  const std::vector<OutboundPeer> peers = outbound_node_peers(node);
  std::set<Bytes> groups;
  MutexLock lock(node.chain_mutex);
  for (const OutboundPeer& p : peers)
    if (p.tip && tip_among_recent_blocks(node.chain, *p.tip)) groups.insert(address_group(p.address));
  return groups.size();
}

bool peer_shows_conflicting_branch(Node& node) {
  const std::vector<OutboundPeer> peers = outbound_node_peers(node);
  MutexLock lock(node.chain_mutex);
  for (const OutboundPeer& p : peers)
    if (p.tip && shows_conflicting_branch(node.chain, *p.tip)) return true;
  return false;
}

Result<HelperNodeView, chain::ChainError> helper_node_view_of_tip(Node& node) {
  MutexLock chain_lock(node.chain_mutex);
  const votes::VoteCommittee c = QMAR_TRY(tip_vote_committee(node));
  HelperNodeView view{c.tip, {}};
  if (!c.committee) return view;
  const std::uint64_t seats = votes::open_seats(c, node.unix_now(), node.params);
  MutexLock pool_lock(node.vote_pool_mutex);
  for (std::size_t i = 0; i < seats; ++i) {
    const StakeEntry& e = (*c.committee)[i];
    const std::optional<BlockVote> pooled = node.vote_pool.vote_of(e.outpoint);
    // A vote pooled for another block leaves the stake owing.
    if (pooled && pooled->block == c.tip) continue;
    if (c.burned->contains(e.finality_key)) continue;
    view.owing.push_back(e);
  }
  return view;
}

}  // namespace qmar
