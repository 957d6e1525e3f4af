// The signer's view of the running node.
//
// The confirmation gate reads the tips that the peers this node dialled report (seed
// servers, network groups, a branch deep below the tip). The signer's votes go through the
// same intake as the peers' (checked, pooled, relayed, compared with the key's other votes),
// and the votes it has seen of a key are those the attestation pool filed under it.
#pragma once

#include <memory>
#include <vector>

#include "node/ffg_signer/signer_services.h"
#include "node/net/node.h"

namespace qmar {

class NodeSignerServices : public SignerServices {
 public:
  explicit NodeSignerServices(std::shared_ptr<Node> node) : m_node(std::move(node)) {}

  bool is_stopping() override { return m_node->is_stopping(); }
  std::uint64_t unix_now() override { return m_node->unix_now(); }
  bool is_regtest() override { return m_node->params.network == Network::regtest; }
  std::uint64_t finality_epoch_blocks() override { return m_node->params.finality_epoch_blocks; }
  bool has_outbound_full_node() override;
  Result<SignerTip, std::string> tip() override;
  Result<std::optional<SignerDuty>, std::string> duty(const BlsPublicKey& key) override;
  std::uint64_t count_group_confirmations() override;
  std::uint64_t count_seed_confirmations() override;
  bool peer_shows_conflicting_branch() override;
  std::vector<FinalityVote> votes_seen_for_key(const BlsPublicKey& key) override;
  bool accept_finality_vote(const Attestation& vote, const BlsPublicKey& key) override;

 private:
  std::shared_ptr<Node> m_node;
};

}  // namespace qmar
