// The helper-node signer's view of the running node.
//
// The node's block-vote pool and the peers' vote intake are not in this node yet; until
// they are, the votes the signer hands over are checked against the tip here, kept once
// per (stake, block) so that a vote is new only once, and relayed to every connected peer
// as Message::BlockVote.
#pragma once

#include <memory>
#include <set>

#include "common/thread_safety.h"
#include "node/service/helper_node_services.h"

namespace qmar {

class Node;

// The committee of the tip that may still vote on it: the first N stakes drawn for the
// tip's voter period (N the committee size for the time since the tip's header time), less
// stakes whose finality key is burned and those in `already_voted` for the tip. Nothing to
// sign (an empty list) while voting is off. Takes the chain lock itself.
Result<HelperView, std::string> helper_node_view(Node& node, const std::set<SignedVoteRef>& already_voted);

class NodeHelperServices final : public HelperNodeServices {
 public:
  explicit NodeHelperServices(std::shared_ptr<Node> node) : m_node(std::move(node)) {}

  bool is_stopping() override;
  std::uint64_t unix_now() override;
  bool is_regtest() override;
  HelperPeers peers() override;
  CarriedVotes carried_votes_since(const Hash256& last_tip) override;
  std::optional<HelperTip> tip() override;
  Result<HelperView, std::string> view() override EXCLUDES(m_mutex);
  bool accept_vote(const BlockVote& vote) override EXCLUDES(m_mutex);

 private:
  std::shared_ptr<Node> m_node;
  Mutex m_mutex;
  Hash256 m_pooled_tip GUARDED_BY(m_mutex);
  std::set<SignedVoteRef> m_pooled GUARDED_BY(m_mutex);  // the votes taken for m_pooled_tip
};

}  // namespace qmar
