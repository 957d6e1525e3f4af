// The finality data a template carries, chosen from what the pools offer: attestations that
// pass the same check a block's attestations meet (signatures included), that credit at least
// one signer not yet credited, no more than a block may carry, in the order a block must
// list them; and the evidence a block on the tip can carry.
//
// Checking here, not only in the pools, keeps the node from building a template its own
// validation would refuse: a pooled attestation may have been forged, or may have gone stale
// when the tip moved.
//
// The caller holds the chain lock for the whole template.
#pragma once

#include <span>
#include <vector>

#include "common/bls.h"
#include "consensus/finality_records.h"
#include "node/chain/chain.h"
#include "node/templates/block_template.h"

namespace qmar::templates {

// An aggregated attestation with its signers' keys in the order the aggregation made it.
struct AttestationCandidate {
  Attestation attestation;
  std::vector<BlsKey48> signers;
};

// The candidates whose aggregate signature verifies over their signers' keys, in order.
// Needs no chain and no lock: the signatures are the costly part of the choice, so the node
// checks them before it takes the chain lock.
std::vector<AttestationCandidate> keep_signed_candidates(const NetworkParams& params,
                                                         std::vector<AttestationCandidate> candidates);

// The candidates kept, in pool order, until the block's maximum; then put in block order
// with exact repeats dropped. A candidate whose check fails is left out silently. With
// `signatures_checked` the candidates came through keep_signed_candidates, and the chain's
// check then only confirms that the signers are the committee members the bits name.
std::vector<Attestation> choose_template_attestations(chain::Chain& chain,
                                                      std::span<const AttestationCandidate> candidates,
                                                      bool signatures_checked = false);

struct EvidenceSelection {
  std::vector<Evidence> carry;
  std::vector<Evidence> refused;  // can never be carried on this tip: for the pool to demote
};

// The candidates whose keys, inline proofs and signatures verify (kept in order), and those
// that do not (refused: no state makes them carriable). Needs no chain and no lock, like
// keep_signed_candidates: the node checks them before it takes the chain lock.
EvidenceSelection keep_signed_evidence(const NetworkParams& params, std::vector<Evidence> candidates);

// The evidence a block on the tip carries out of the candidates (pool order); nothing when
// the chain cannot say. With `signatures_checked` the candidates came through
// keep_signed_evidence, and the chain's check then runs only the rules that read its state.
EvidenceSelection choose_template_evidence(chain::Chain& chain, std::span<const Evidence> candidates,
                                           bool signatures_checked = false);

}  // namespace qmar::templates
