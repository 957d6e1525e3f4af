/*
 * Files an incoming finality vote under its keys and turns contradictions with earlier votes into
 * evidence. For each key not already covered, the filed votes are compared with the new one, the
 * conflicting pairs are sorted, and the first pair to pass the content check becomes the
 * candidate. A relevant candidate goes back to the caller and keeps the vote out of that key's
 * map; any other is held in the pool and the vote goes on to be filed. The maps hold only store
 * numbers, so a map entry, a store reference and a unit of pooled_vote_count must be added and
 * dropped together.
 */
#include "node/finality_pools/vote_filing.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>

#include "node/finality_pools/internal/pool_maps.h"

namespace qmar::finality_pools {

std::optional<ConflictPair> vote_conflict(const SignedFinalityVote& pooled, const SignedFinalityVote& incoming,
                                          const RelevanceBound& bound) {
  const FinalityVote& p = pooled.vote;
  const FinalityVote& n = incoming.vote;
  if (p == n) return std::nullopt;
  ConflictPair pair;
  // With pooled 3→8 and incoming 4→7, 3 < 4 and 7 < 8, so the pooled vote surrounds and comes
  // first. The comparisons are strict: 3→8 and 3→7 share a source and make no pair.
  if (p.target_epoch == n.target_epoch || (p.source_epoch < n.source_epoch && n.target_epoch < p.target_epoch)) {
    pair.first = &pooled;
    pair.second = &incoming;
  } else if (n.source_epoch < p.source_epoch && p.target_epoch < n.target_epoch) {
    pair.first = &incoming;
    pair.second = &pooled;
  } else {
    return std::nullopt;
  }
  pair.min_target_epoch = std::min(p.target_epoch, n.target_epoch);
  pair.relevant = is_relevant(bound, pair.min_target_epoch);
  return pair;
}

std::vector<ConflictPair> collect_vote_conflicts(const SignedFinalityVote& incoming, const FiledVotes& pooled,
                                                 const VoteStore& store, const RelevanceBound& bound) {
  std::vector<ConflictPair> pairs;
  for (const auto& [epoch, id] : pooled)
    if (auto pair = vote_conflict(store[id], incoming, bound)) pairs.push_back(std::move(*pair));
  return pairs;
}

void order_conflict_pairs(std::vector<ConflictPair>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const ConflictPair& a, const ConflictPair& b) {
    if (a.relevant != b.relevant) return a.relevant;
    return a.min_target_epoch > b.min_target_epoch;
  });
}

std::optional<Evidence> build_evidence_candidates(const std::vector<ConflictPair>& pairs,
                                                  const NetworkParams& params) {
  for (const ConflictPair& pair : pairs) {
    Evidence items[1];
    // The votes are copied, so the item stays good after the votes the pair points at are
    // released.
    items[0].first = *pair.first;
    items[0].second = *pair.second;
    if (check_finality_data({}, items, 0, params).ok()) return std::move(items[0]);
  }
  return std::nullopt;
}

VoteFiling find_conflicting_votes(EvidencePool& pool, SignedFinalityVote vote, const NetworkParams& params,
                                  const RelevanceBound& bound, const KeyPredicate& in_epoch_set) {
  VoteFiling out;
  if (vote.keys.empty() || vote.keys.size() > params.max_evidence_keys) return out;
  VoteStore& store = pool.vote_store;
  // The store's one reference to a new vote is this call's; each key it is filed under takes
  // one more, and the call gives its own back at the end.
  const VoteStore::Id id = store.add(std::move(vote));
  // This reference lasts to the end of the call: votes don't move when the store grows, and the
  // call's own reference keeps the vote alive even if the loops below drop it from every key.
  const SignedFinalityVote& incoming = store[id];
  const std::uint64_t target = incoming.vote.target_epoch;
  std::size_t filed_under = 0;  // keys the vote is filed under

  for (const BlsKey48& key : incoming.keys) {
    if (has_live_relevant_entry(pool, key, bound)) continue;  // covered: neither compared nor filed
    // One search serves both cases: the position found is either the key's entry or the hint for
    // inserting it.
    auto votes = pool.votes_by_key.lower_bound(key);
    if (votes != pool.votes_by_key.end() && votes->first == key) {
      std::vector<ConflictPair> pairs = collect_vote_conflicts(incoming, votes->second, store, bound);
      order_conflict_pairs(pairs);
      if (std::optional<Evidence> candidate = build_evidence_candidates(pairs, params)) {
        if (is_relevant(bound, min_target_epoch(*candidate))) {
          if (std::find(out.candidates.begin(), out.candidates.end(), *candidate) == out.candidates.end())
            out.candidates.push_back(std::move(*candidate));
          continue;
        }
        hold_evidence(pool, key, std::make_shared<const Evidence>(std::move(*candidate)), bound, in_epoch_set,
                      /*given_up=*/false);
      }
    } else {
      votes = pool.votes_by_key.emplace_hint(votes, std::piecewise_construct, std::forward_as_tuple(key),
                                             std::forward_as_tuple());
    }
    FiledVotes& by_epoch = votes->second;
    // A key holds one vote per target epoch, and the earlier one stays. No reference is taken for
    // the newcomer, so the same vote offered again while still filed changes nothing here.
    if (!by_epoch.try_emplace(target, id).second) continue;
    store.retain(id);
    ++filed_under;
    ++pool.pooled_vote_count;
    while (by_epoch.size() > MAX_FILED_VOTES_PER_KEY) {
      if (by_epoch.begin()->first == target) --filed_under;  // the vote was the key's lowest
      store.release(by_epoch.begin()->second);
      by_epoch.erase(by_epoch.begin());
      --pool.pooled_vote_count;
    }
  }

  bool dropped = false;  // votes of the lowest epoch were dropped from every key
  // Each round removes a whole target epoch from all keys, so the count can end well below the
  // limit. The lowest epoch comes from a map that has it, so a round drops at least one vote.
  while (pool.pooled_vote_count > MAX_FILED_VOTES) {
    dropped = true;
    std::uint64_t lowest = UINT64_MAX;
    for (const auto& [key, by_epoch] : pool.votes_by_key)
      if (!by_epoch.empty()) lowest = std::min(lowest, by_epoch.begin()->first);
    if (lowest == UINT64_MAX) break;  // the count and the maps disagree: nothing left to drop
    for (auto it = pool.votes_by_key.begin(); it != pool.votes_by_key.end();) {
      if (auto at = it->second.find(lowest); at != it->second.end()) {
        store.release(at->second);
        it->second.erase(at);
        --pool.pooled_vote_count;
      }
      it = it->second.empty() ? pool.votes_by_key.erase(it) : std::next(it);
    }
  }

  // After a drop from every key, the vote is filed where a key's vote of its target epoch is
  // this very vote (a rare pass: the drop itself went over every key).
  if (!dropped || filed_under == 0) {
    out.filed = filed_under > 0;
  } else {
    for (const BlsKey48& key : incoming.keys) {
      auto votes = pool.votes_by_key.find(key);
      if (votes == pool.votes_by_key.end()) continue;
      auto at = votes->second.find(target);
      // The number is compared too, because a different vote may hold this epoch under the key. It
      // can't have been given out again, as the call's reference is still held.
      if (at != votes->second.end() && at->second == id) {
        out.filed = true;
        break;
      }
    }
  }
  // If no key kept the vote, this frees it and its number; `incoming` must not be used afterwards.
  store.release(id);
  return out;
}

}  // namespace qmar::finality_pools
