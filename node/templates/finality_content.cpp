/*
 * Narrows pooled attestations and evidence to what a template may carry, in two stages. The
 * signature stage needs only the network parameters and verifies each candidate by itself; the
 * chain stage reads the chain's state and leaves the signatures out when told that the first stage
 * has run. Attestations leave the chain stage capped, sorted and without repeats, while evidence
 * leaves either stage split into carried and refused items.
 */
#include "node/templates/finality_content.h"

#include <algorithm>
#include <tuple>

#include "consensus/evidence_check.h"
#include "consensus/genesis.h"
#include "node/chain/chain_finality.h"

namespace qmar::templates {

namespace {

// The order a block's attestations must follow.
auto block_order(const Attestation& a) {
  return std::tie(a.vote.target_epoch, a.slot_index, a.vote.slot_height, a.vote.source_epoch, a.vote.source_hash,
                  a.vote.target_hash);
}

// The chain works out the attesters itself, and their keys must equal the candidate's signers one
// for one, in the same order. With signatures_checked set, the signature was verified over
// c.signers alone, so this comparison is what ties it to the attesters the chain names. Credit is
// judged against the chain, not against candidates already kept: two that add the same new signer
// can both pass.
bool keeps(chain::Chain& chain, const AttestationCandidate& c, bool signatures_checked) {
  auto checked = chain::check_attestation(chain, c.attestation, /*check_signatures=*/!signatures_checked);
  if (!checked.ok()) return false;
  const std::vector<chain::AttesterCheck>& attesters = checked.value();
  if (attesters.empty() || attesters.size() != c.signers.size()) return false;
  bool credits_someone = false;
  for (std::size_t i = 0; i < attesters.size(); ++i) {
    if (attesters[i].key != c.signers[i]) return false;
    if (!attesters[i].already_attested) credits_someone = true;
  }
  return credits_someone;
}

}  // namespace

std::vector<AttestationCandidate> keep_signed_candidates(const NetworkParams& params,
                                                         std::vector<AttestationCandidate> candidates) {
  const FfgDomain domain = ffg_domain(params, genesis_block_id(params));
  std::vector<AttestationCandidate> out;
  out.reserve(candidates.size());
  for (AttestationCandidate& c : candidates) {
    // Without signers there are no keys to verify the signature over, so the candidate is dropped
    // before the aggregate check.
    if (c.signers.empty()) continue;
    const Hash256 message = finality_vote_digest(domain, c.attestation.vote);
    if (bls_fast_aggregate_verify(c.signers, message.span(), c.attestation.signature)) out.push_back(std::move(c));
  }
  return out;
}

std::vector<Attestation> choose_template_attestations(chain::Chain& chain,
                                                      std::span<const AttestationCandidate> candidates,
                                                      bool signatures_checked) {
  const std::uint64_t limit = chain.network().max_block_attestations;
  std::vector<Attestation> kept;
  for (const AttestationCandidate& c : candidates) {
    // Repeats count towards the limit, since they are dropped only after the sort: with a limit of
    // 2, passing candidates A, A, B give A alone.
    if (kept.size() >= limit) break;
    if (keeps(chain, c, signatures_checked)) kept.push_back(c.attestation);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Attestation& a, const Attestation& b) { return block_order(a) < block_order(b); });
  std::vector<Attestation> out;
  out.reserve(kept.size());
  for (Attestation& a : kept) {
    const bool repeat = std::any_of(out.begin(), out.end(), [&](const Attestation& b) {
      return block_order(a) == block_order(b) && a.participation_bits == b.participation_bits &&
             a.signature == b.signature;
    });
    if (!repeat) out.push_back(std::move(a));
  }
  return out;
}

EvidenceSelection keep_signed_evidence(const NetworkParams& params, std::vector<Evidence> candidates) {
  const FfgDomain domain = ffg_domain(params, genesis_block_id(params));
  EvidenceSelection out;
  for (Evidence& item : candidates) {
    if (check_evidence_signatures(item, domain).ok()) {
      out.carry.push_back(std::move(item));
    } else {
      out.refused.push_back(std::move(item));
    }
  }
  return out;
}

EvidenceSelection choose_template_evidence(chain::Chain& chain, std::span<const Evidence> candidates,
                                           bool signatures_checked) {
  EvidenceSelection out;
  if (candidates.empty()) return out;
  auto picked = chain::pick_block_evidence(chain, std::vector<Evidence>(candidates.begin(), candidates.end()),
                                           signatures_checked);
  // On failure both lists stay empty, so no candidate is reported as refused.
  if (!picked.ok()) return out;
  out.carry = std::move(picked.value().carry);
  out.refused = std::move(picked.value().refused);
  return out;
}

}  // namespace qmar::templates
