/*
 * Bounds two maps, each paired with a queue of its keys in order of first insertion. A key is
 * queued only when its map gains it, and eviction takes the queue's front out of both. Lookups
 * leave the order alone, so use does not prolong a record's stay.
 */
#include "node/chain/finality_cache.h"

#include <algorithm>

#include "common/arith.h"

#include "common/arith.h"

namespace qmar::chain {

std::uint64_t cached_state_weight(const FinalityRecord& record) {
  const FinalityState& s = record.state;
  std::uint64_t w = s.validators.size();
  w = saturating_add(w, s.stakes.size());
  w = saturating_add(w, s.unbonding.size());
  w = saturating_add(w, s.proven_keys.size());
  w = saturating_add(w, s.burned_keys.size());
  return w == 0 ? 1 : w;
}

void finality_cache_insert(FinalityStateCache& cache, const Hash256& block_id, SharedFinalityRecord record) {
  const std::uint64_t weight = cached_state_weight(*record);
  cache.state_weight = saturating_add(cache.state_weight, weight);
  auto [it, inserted] = cache.states.try_emplace(block_id, record);
  if (inserted) {
    cache.state_order.push_back(block_id);
  } else {
    // The old record's weight must come off before its pointer is overwritten, since weights are
    // recomputed from the record and not stored.
    cache.state_weight = saturating_sub(cache.state_weight, cached_state_weight(*it->second));
    it->second = std::move(record);
  }
  // With the default limit, weights 600,000 then 500,000 sum to 1,100,000, so the first leaves; a
  // lone record of 1,200,000 stays.
  while (cache.state_order.size() > 1 &&
         (cache.state_order.size() > FINALITY_CACHE_RECORDS || cache.state_weight > cache.weight_limit)) {
    auto old = cache.states.find(cache.state_order.front());
    cache.state_order.pop_front();
    if (old == cache.states.end()) continue;
    cache.state_weight = saturating_sub(cache.state_weight, cached_state_weight(*old->second));
    cache.states.erase(old);
  }
}

SharedFinalityRecord finality_cache_find(const FinalityStateCache& cache, const Hash256& block_id) {
  auto it = cache.states.find(block_id);
  return it == cache.states.end() ? nullptr : it->second;
}

void cache_epoch_committees(FinalityStateCache& cache, std::uint64_t epoch, const Hash256& seed,
                            SharedCommittees committees) {
  CommitteeKey key{epoch, seed};
  auto [it, inserted] = cache.committees.insert_or_assign(key, std::move(committees));
  (void)it;
  // Queuing a replaced key again would count it twice and let its older copy evict the live list.
  if (inserted) cache.committee_order.push_back(key);
  while (cache.committee_order.size() > COMMITTEE_CACHE_LISTS) {
    cache.committees.erase(cache.committee_order.front());
    cache.committee_order.pop_front();
  }
}

}  // namespace qmar::chain
