// Filing the finality votes the node sees in the evidence pool, per key, and the search for
// two votes of one key that contradict each other: a double vote (two votes for one target
// epoch) or a surround vote (one vote's span strictly inside the other's). The first pair of
// a key that passes the block-content rules becomes an evidence candidate.
//
// Runs under the evidence-pool mutex alone; it never reads the chain.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "consensus/finality_records.h"
#include "consensus/params.h"
#include "node/finality_pools/evidence_pool.h"

namespace qmar::finality_pools {

// The two votes point at the pooled vote and the incoming one, and are good while neither
// is released.
struct ConflictPair {
  bool relevant = false;
  std::uint64_t min_target_epoch = 0;
  const SignedFinalityVote* first = nullptr;  // the item's first vote: the surrounding one, or the one filed earlier
  const SignedFinalityVote* second = nullptr;
};

struct VoteFiling {
  std::vector<Evidence> candidates;  // relevant evidence found, no two equal
  bool filed = false;                // the vote is still filed under at least one key
};

// Compares the vote with what each of its keys has filed, collects relevant candidates,
// holds candidates that are not relevant, and files the vote under the keys that have no
// live relevant evidence and no relevant candidate. A vote naming no key or more than
// `params.max_evidence_keys` keys is ignored. The vote is kept once in the pool's store, however
// many keys it is filed under (move it in).
VoteFiling find_conflicting_votes(EvidencePool& pool, SignedFinalityVote vote, const NetworkParams& params,
                                  const RelevanceBound& bound, const KeyPredicate& in_epoch_set);

// The pair a pooled and a new vote make, if they conflict.
std::optional<ConflictPair> vote_conflict(const SignedFinalityVote& pooled, const SignedFinalityVote& incoming,
                                          const RelevanceBound& bound);

// vote_conflict against every vote filed under one key (its numbers in `store`), in ascending
// target epoch.
std::vector<ConflictPair> collect_vote_conflicts(const SignedFinalityVote& incoming, const FiledVotes& pooled,
                                                 const VoteStore& store, const RelevanceBound& bound);

// Relevant pairs first, then by descending min target epoch; equal pairs keep their order.
void order_conflict_pairs(std::vector<ConflictPair>& pairs);

// The item of the first pair that passes the stateless checks of a block's finality data,
// with no inline proofs.
std::optional<Evidence> build_evidence_candidates(const std::vector<ConflictPair>& pairs,
                                                  const NetworkParams& params);

}  // namespace qmar::finality_pools
