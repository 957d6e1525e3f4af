// The moves every evidence-pool operation makes on a map and its order set together, so
// that no path can change one without the other.
#pragma once

#include <map>
#include <set>
#include <utility>

#include "node/finality_pools/evidence_pool.h"

namespace qmar::finality_pools {

// Removes the key's entry and its order element; nothing when the key has none.
inline void erase_entry(std::map<BlsKey48, PoolEntry>& map, std::set<OrderKey>& order, const BlsKey48& key) {
  auto it = map.find(key);
  if (it == map.end()) return;
  order.erase(OrderKey{it->second.burn, it->second.min_target_epoch, key});
  map.erase(it);
}

// Removes and returns the key's entry, which must be there.
inline PoolEntry take_entry(std::map<BlsKey48, PoolEntry>& map, std::set<OrderKey>& order, const BlsKey48& key) {
  auto it = map.find(key);
  PoolEntry entry = std::move(it->second);
  order.erase(OrderKey{entry.burn, entry.min_target_epoch, key});
  map.erase(it);
  return entry;
}

// Stores the entry under the key in place of any old one.
inline void put_entry(std::map<BlsKey48, PoolEntry>& map, std::set<OrderKey>& order, const BlsKey48& key,
                      PoolEntry entry) {
  erase_entry(map, order, key);
  order.insert(OrderKey{entry.burn, entry.min_target_epoch, key});
  map.emplace(key, std::move(entry));
}

// A live entry (burn above 0) whose item is relevant, in `primary` or else `secondary`.
inline bool has_live_relevant_entry(const EvidencePool& pool, const BlsKey48& key, const RelevanceBound& bound) {
  for (const auto* map : {&pool.primary, &pool.secondary}) {
    auto it = map->find(key);
    if (it != map->end() && it->second.burn != 0 && is_relevant(bound, it->second.min_target_epoch)) return true;
  }
  return false;
}

}  // namespace qmar::finality_pools
