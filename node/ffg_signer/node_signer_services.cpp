/*
 * Answers the signer's questions from the running node. Peer, gate and vote calls pass to free
 * functions over the node, while tip and duty read the chain directly. Those two take chain_mutex
 * separately, so the tip can move between them.
 */
#include "node/ffg_signer/node_signer_services.h"

#include "node/chain/chain_finality.h"
#include "node/net/finality_vote_intake.h"
#include "node/net/signer_views.h"

namespace qmar {

bool NodeSignerServices::has_outbound_full_node() {
  for (const PeerSnapshot& p : snapshot_peers(*m_node))
    if (!p.inbound && !p.client) return true;
  return false;
}

// The qmar:: prefix is needed here and below: inside the class the bare name would find the member
// itself.
std::uint64_t NodeSignerServices::count_group_confirmations() { return qmar::count_group_confirmations(*m_node); }
std::uint64_t NodeSignerServices::count_seed_confirmations() { return qmar::count_seed_confirmations(*m_node); }
bool NodeSignerServices::peer_shows_conflicting_branch() { return qmar::peer_shows_conflicting_branch(*m_node); }

Result<SignerTip, std::string> NodeSignerServices::tip() {
  MutexLock lock(m_node->chain_mutex);
  chain::Chain& chain = m_node->chain;
  SignerTip t;
  t.height = chain.tip_height();
  // Without an index entry the block time stays 0, which looks very old, so the signer's round
  // normally ends at its age check.
  if (const chain::IndexEntry* e = chain.entry(chain.tip_id())) t.block_time = e->header.time;
  auto justified = chain::tip_justified_epoch(chain);
  if (!justified.ok()) return Err{justified.error().text()};
  t.justified_epoch = *justified;
  return t;
}

Result<std::optional<SignerDuty>, std::string> NodeSignerServices::duty(const BlsPublicKey& key) {
  MutexLock lock(m_node->chain_mutex);
  auto found = chain::attestation_duty(m_node->chain, key);
  if (!found.ok()) return Err{found.error().text()};
  // No duty is a success with an empty value, distinct from a chain error.
  if (!*found) return std::optional<SignerDuty>();
  const chain::AttestationDuty& d = **found;
  SignerDuty out;
  out.vote.slot_height = d.slot_height;
  out.vote.source_epoch = d.source.epoch;
  out.vote.source_hash = d.source.block_hash;
  out.vote.target_epoch = d.target_epoch;
  out.vote.target_hash = d.target_hash;
  out.position = d.position;
  out.committee_size = d.committee_size;
  out.slot_index = d.slot;
  return std::optional<SignerDuty>(out);
}

std::vector<FinalityVote> NodeSignerServices::votes_seen_for_key(const BlsPublicKey& key) {
  return qmar::votes_seen_for_key(*m_node, key);
}

bool NodeSignerServices::accept_finality_vote(const Attestation& vote, const BlsPublicKey& /*key*/) {
  // The chain names the signer's key itself; the node's own vote needs no permit.
  auto taken = qmar::accept_finality_vote(*m_node, vote, std::nullopt, std::nullopt, [] { return true; });
  // A rejected vote and one already known both read as false.
  return taken.ok() && *taken;
}

}  // namespace qmar
