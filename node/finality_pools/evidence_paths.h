// The evidence paths of the node in the order they run, as steps between which the caller
// changes locks: the search of new votes under the evidence-pool lock, the verdicts with no
// lock held, the filing under the pool lock again, and the refresh after a block. Each
// step is pure; the node decides which lock surrounds it.
//
//   chain lock:   ctx = read_evidence_context(chain)                        (then release)
//   pool lock:    found = search_votes(pool, votes, params, ctx)            (then release)
//   no lock:      judged = judge_all(ctx, params, found)
//   pool lock:    relay = file_judged(pool, judged, ctx)                    (then release)
//   no lock:      relay each item of `relay` as an evidence message
//
// After a block: the same context, then refresh_after_block under the pool lock,
// recheck_all with no lock, file_judged under the pool lock.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "consensus/finality_records.h"
#include "consensus/params.h"
#include "node/chain/chain.h"
#include "node/finality_pools/chain_views.h"
#include "node/finality_pools/evidence_pool.h"

namespace qmar::finality_pools {

struct JudgedEvidence {
  Evidence item;
  EvidenceVerdict verdict;
};

// find_conflicting_votes for each vote in turn, the candidates concatenated (no two equal).
std::vector<Evidence> search_votes(EvidencePool& pool, std::span<const SignedFinalityVote> votes,
                                   const NetworkParams& params, const EvidenceContext& context);

// judge_evidence for each candidate (signatures checked: no lock held).
std::vector<JudgedEvidence> judge_all(const EvidenceContext& context, const NetworkParams& params,
                                      std::vector<Evidence> items);

// recheck_evidence for each item a refresh picked.
std::vector<JudgedEvidence> recheck_all(const EvidenceContext& context, const NetworkParams& params,
                                        std::vector<Evidence> items);

// Files every item with its verdict; the items whose verdict is `Burns`, for the relay
// (whatever the filing made of them: a peer may lack what this pool already holds).
std::vector<Evidence> file_judged(EvidencePool& pool, std::vector<JudgedEvidence> judged,
                                  const EvidenceContext& context);

// refresh_evidence_pool with the context's tip, bound and key set.
std::vector<Evidence> refresh_after_block(EvidencePool& pool, const EvidenceContext& context, bool reset_given_up);

// The selections' skip test: a key that is not a finality key of the next epoch, or whose
// lookup fails. It reads the chain: use it only while the chain lock is held.
KeyPredicate skip_outside_epoch(chain::Chain& chain);

}  // namespace qmar::finality_pools
