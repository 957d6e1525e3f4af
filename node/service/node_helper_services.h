// The helper-node signer's view of the running node: the tip's committee as the node's vote
// intake judges it, and that intake itself, which pools and relays the signer's votes like
// a peer's.
#pragma once

#include <memory>
#include <set>

#include "node/service/helper_node_services.h"

namespace qmar {

class Node;

// The committee stakes that may still vote on the tip: the seats open now (as many as a
// block made now could carry), less stakes whose finality key is burned and those whose vote
// on the tip is pooled already. Nothing to sign (an empty list) while voting is off. Takes
// the chain lock and, inside it, the vote pool's.
Result<HelperView, std::string> helper_node_view(Node& node);

class NodeHelperServices final : public HelperNodeServices {
 public:
  explicit NodeHelperServices(std::shared_ptr<Node> node) : m_node(std::move(node)) {}

  bool is_stopping() override;
  std::uint64_t unix_now() override;
  bool is_regtest() override;
  HelperPeers peers() override;
  CarriedVotes carried_votes_since(const Hash256& last_tip) override;
  std::optional<HelperTip> tip() override;
  Result<HelperView, std::string> view() override;
  bool accept_vote(const BlockVote& vote) override;

 private:
  std::shared_ptr<Node> m_node;
};

}  // namespace qmar
