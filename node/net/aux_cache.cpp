/*
 * Keeps a bounded set of merge-mining templates and a write-once payout setting. Filing runs in a
 * fixed order: drop entries of other tips, count per lock, evict at most one, insert. Counting
 * before the drop would let stale entries push out live ones.
 */
#include "node/net/aux_cache.h"

#include <tuple>

namespace qmar {

void file_aux_template(AuxCache& cache, const Hash256& tip, const Hash256& aux_hash, AuxBlockEntry entry) {
  auto& entries = cache.entries;
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->second.block.header.parent != tip) it = entries.erase(it);
    else ++it;
  }
  std::map<Hash256, std::size_t> per_lock;
  for (const auto& [hash, e] : entries) ++per_lock[e.payout_lock];

  std::optional<Hash256> evict_from;
  // A lock at its own limit gives up its own entry. Otherwise the total decides: with locks
  // holding 16, 16, 15 and 1, a new entry for the last evicts from the smaller of the two at 16.
  if (auto own = per_lock.find(entry.payout_lock); own != per_lock.end() && own->second >= AUX_ENTRIES_PER_LOCK) {
    evict_from = entry.payout_lock;
  } else if (entries.size() >= AUX_ENTRIES) {
    std::size_t most = 0;
    for (const auto& [lock, count] : per_lock) {
      if (count > most) {  // the map runs by lock bytes: the first of equal counts is the smallest
        most = count;
        evict_from = lock;
      }
    }
  }
  if (evict_from) {
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->second.payout_lock != *evict_from) continue;
      if (oldest == entries.end() ||
          std::tie(it->second.block.header.time, it->first) < std::tie(oldest->second.block.header.time, oldest->first))
        oldest = it;
    }
    if (oldest != entries.end()) entries.erase(oldest);
  }
  entries.insert_or_assign(aux_hash, std::move(entry));
}

void store_aux_payout(AuxCache& cache, const AuxPayoutSettings& settings) {
  if (cache.payout_set) return;
  cache.payout = settings;
  cache.payout_set = true;
}

}  // namespace qmar
