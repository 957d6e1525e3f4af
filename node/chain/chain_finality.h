// The finality rules put to work on the chain's own blocks: the finality record of a block
// on any branch (for tip choice and side-branch blocks), the signed finality votes a block's
// attestations stand for (which the evidence pool compares), the check of one attestation
// against the next block's state, the choice of the evidence a new block carries, the
// operator's move onto a conflicting final checkpoint, and the small questions the signer,
// the mempool, the templates, the RPC and the peers ask of the tip.
//
// A side branch's records are built with every attestation and evidence signature checked
// the first time (the chain never connected those blocks), and only verified records are
// kept, so no conflict is ever derived from a forged vote.
//
// Every caller holds the chain lock. Nothing here writes to the store but the conflict
// choice's commit operations, which the caller writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/finality_records.h"
#include "consensus/finality_state.h"
#include "node/chain/block_state.h"
#include "node/chain/chain.h"
#include "node/chain/chain_error.h"
#include "node/chain/pending_block_data.h"

namespace qmar::chain {

// The finality record of a block on any branch. `record` is empty when the branch holds a
// block that cancels its parent, or a block its finality rules refuse; `refused` then names
// that block and its error.
struct CandidateFinality {
  SharedFinalityRecord record;
  std::optional<std::pair<Hash256, ChainError>> refused;
};

Result<CandidateFinality, ChainError> cached_finality_state(Chain& chain, const Hash256& id);

// The signed votes of a connected block's attestations, signatures not checked again.
Result<std::vector<SignedFinalityVote>, ChainError> block_finality_votes(Chain& chain, const Hash256& id,
                                                                         const PendingBlockData& pending);

// The signed votes of a stored side-branch block whose every key has a proof of possession
// at the tip and whose aggregate signature verifies; the others are left out.
Result<std::vector<SignedFinalityVote>, ChainError> check_block_attestations(Chain& chain, const Hash256& id);

// The same in two steps, so that the signatures are checked without the chain lock: the
// votes that pass every other test, with the domain their signatures are made in, and then
// those whose aggregate signature verifies.
struct UnverifiedVotes {
  FfgDomain domain;
  std::vector<SignedFinalityVote> votes;
};
Result<UnverifiedVotes, ChainError> block_attestation_candidates(Chain& chain, const Hash256& id);
std::vector<SignedFinalityVote> keep_verified_votes(UnverifiedVotes candidates);

struct AttesterCheck {
  BlsKey48 key{};
  bool already_attested = false;
};

// One attestation against the state a block on the tip starts from.
Result<std::vector<AttesterCheck>, ChainError> check_attestation(Chain& chain, const Attestation& attestation,
                                                                 bool check_signatures);

struct EvidenceChoice {
  std::vector<Evidence> carry;
  std::vector<Evidence> refused;
};

// The evidence a block on the tip carries out of `candidates` (pool order, at most four
// chosen), and the candidates that can never be carried. With `signatures_checked` every
// candidate has passed check_evidence_signatures (with no lock held), and only the evidence
// rules that read the state run here.
Result<EvidenceChoice, ChainError> pick_block_evidence(Chain& chain, const std::vector<Evidence>& candidates,
                                                       bool signatures_checked = false);

// The refusals of the operator's choice of a block on the branch with the conflicting final
// checkpoint, checked before any switch: no conflict record, an unknown or invalid block, a
// block of this node's chain, or one off that branch.
Status<ChainError> check_conflicting_final_choice(const Chain& chain, const Hash256& id);
// The two writes that go with the switch's commit: the conflict record deleted and the
// final epoch set to `final_epoch` (the chosen block's finalized epoch).
std::vector<StoreOp> conflicting_final_ops(std::uint64_t final_epoch);
// The chain after that commit: the new final epoch, no conflict, empty finality caches.
void finish_conflicting_final(Chain& chain, std::uint64_t final_epoch);

// Tip queries.
Result<std::uint64_t, ChainError> finalized_height(Chain& chain);
Result<std::uint64_t, ChainError> tip_justified_epoch(Chain& chain);
Result<std::uint64_t, ChainError> justification_at_tip(Chain& chain);
Result<std::shared_ptr<const std::set<BlsKey48>>, ChainError> epoch_finality_key_set(Chain& chain);
Result<std::set<BlsKey48>, ChainError> burned_keys_at(Chain& chain, const Hash256& id);
Result<FinalityState, ChainError> tip_finality_state(Chain& chain);
Result<bool, ChainError> is_finality_key_burned(Chain& chain, const BlsKey48& key);
Result<std::uint64_t, ChainError> tip_safe_offline_blocks(Chain& chain);
Result<bool, ChainError> is_unlock_finished(Chain& chain, const OutPoint& outpoint);

struct AttestationDuty {
  std::uint32_t position = 0;
  std::uint64_t committee_size = 0;
  Checkpoint source;
  Hash256 target_hash;
  std::uint64_t slot_height = 0;
  std::uint64_t target_epoch = 0;
  std::uint32_t slot = 0;
};

// The key's attestation duty in the tip's epoch, once its slot has been reached.
Result<std::optional<AttestationDuty>, ChainError> attestation_duty(Chain& chain, const BlsKey48& key);

}  // namespace qmar::chain
