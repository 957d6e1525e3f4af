// What the pools' callers read of the chain, under the chain lock, so that the pool
// operations themselves run with it released: the relevance bound, the next epoch's key set
// and the next block's finality state; the verdict on an evidence item against that state;
// and block intake's filing of the votes a connected block carries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/finality_records.h"
#include "consensus/finality_state.h"
#include "consensus/params.h"
#include "node/chain/chain.h"
#include "node/chain/chain_error.h"
#include "node/finality_pools/attestation_pool.h"
#include "node/finality_pools/evidence_pool.h"

namespace qmar::finality_pools {

// The view of the next block that the evidence paths judge by. Shared snapshots: it stays
// valid, and unchanged, after the chain lock is released.
struct EvidenceContext {
  Hash256 tip;
  std::uint64_t next_height = 0;
  RelevanceBound bound;
  std::shared_ptr<const std::set<BlsKey48>> epoch_keys;  // never null
  std::shared_ptr<const FinalityState> next_state;       // null when it could not be built
  FfgDomain domain;

  // Membership in `epoch_keys`, for the pool's key predicates (it shares the set).
  KeyPredicate in_epoch_set() const;
};

// The bound a finality state gives: its activation epoch - 1 (0 at 0), none without one.
RelevanceBound relevance_bound(const FinalityState& state);

// Reads the context under the chain lock. When the next block's finality state cannot be
// built, the context has no state, no bound and an empty key set (what `Unchecked` verdicts
// and skipped refreshes go by); `error` then holds why.
struct EvidenceContextRead {
  EvidenceContext context;
  std::optional<chain::ChainError> error;
};
EvidenceContextRead read_evidence_context(chain::Chain& chain);

// The verdict on an item found or received: `OutsideEpoch` when no common key is in the
// epoch set, else recheck_evidence's.
EvidenceVerdict judge_evidence(const EvidenceContext& context, const NetworkParams& params, const Evidence& item);

// The verdict on a pooled item picked by a refresh: `Unchecked` without a next state,
// `Burns` (stake burned per key) when it passes the block-content checks, is relevant and
// process_evidence succeeds on a copy of the state, `Rejected` otherwise. Signatures are
// checked: call it with no lock held.
EvidenceVerdict recheck_evidence(const EvidenceContext& context, const NetworkParams& params, const Evidence& item);

// What the intake of an evidence item from a peer makes of it, before it is filed as `Burns`.
struct PeerEvidenceJudgement {
  enum class Kind : std::uint8_t {
    NotForUs,   // no common key of the next epoch with a relevant lower target epoch: ignored
    Malformed,  // fails the block-content checks: the sender is answered "malformed evidence"
    Refused,    // fails the evidence rules on the next state; `error` is the sender's fault or empty
    Burns,      // to be filed with `verdict` and relayed when stored
  };
  Kind kind = Kind::NotForUs;
  std::string error;
  EvidenceVerdict verdict;
};

inline constexpr const char* MALFORMED_EVIDENCE = "malformed evidence";

// The intake's checks in order. Callers skip an item evidence_already_covered reports before
// this (the pool lock is not needed here). Of the evidence-rule failures only "evidence
// signature", "evidence inline proof" and "evidence names an invalid key" blame the sender:
// the others (nothing left to burn, say) may be honest news that came late.
PeerEvidenceJudgement judge_peer_evidence(const EvidenceContext& context, const NetworkParams& params,
                                          const Evidence& item);

// Whether the attestation's group already holds the signer index (the intake's first,
// cheap look, under the pool mutex alone).
bool signer_is_pooled(const AttestationPool& pool, const Attestation& attestation, std::uint64_t signer_index);

// Block intake's part in the attestation pool for one connected block: each key's
// signatures over the block's votes leave the pool (set aside under the block's id, for its
// disconnection), and each key's vote is filed. Block intake then prunes with the next
// block's epoch, (tip height + 1) / epoch length.
void take_block_votes(AttestationPool& pool, const Hash256& block, std::span<const SignedFinalityVote> votes);

}  // namespace qmar::finality_pools
