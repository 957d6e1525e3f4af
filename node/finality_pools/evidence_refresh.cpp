/*
 * Keeps the pool in step with the chain and draws from it. A refresh sinks stale entries to burn
 * 0, lets held items back into `secondary`, then picks a limited number of entries for a re-check
 * and returns their items; the caller judges these and files the verdicts, which match the picks
 * through the generation number. `collect_pooled_evidence` reads the strongest primary items, and
 * `demote_rejected_evidence` sinks those that were refused.
 */
#include "node/finality_pools/evidence_refresh.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "node/finality_pools/internal/pool_maps.h"

namespace qmar::finality_pools {

namespace {

// The values matter for sorting: among idle entries last checked in the same generation, secondary
// ones are picked before primary ones.
enum class Side : std::uint8_t { Secondary = 0, Primary = 1 };

bool stale(const PoolEntry& entry, const BlsKey48& key, const RelevanceBound& bound,
           const KeyPredicate& in_epoch_set) {
  return !is_relevant(bound, entry.min_target_epoch) || !in_epoch_set(key);
}

// An entry is not checked twice against the same tip. One that has no check recorded passes this
// test.
bool needs_recheck(const PoolEntry& entry, const BlsKey48& key, const Hash256& tip, const RelevanceBound& bound,
                   const KeyPredicate& in_epoch_set) {
  if (entry.last_check && entry.last_check->tip == tip) return false;
  return is_relevant(bound, entry.min_target_epoch) && in_epoch_set(key);
}

void push_unique(std::vector<Evidence>& out, const Evidence& item) {
  if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
}

}  // namespace

std::vector<Evidence> refresh_evidence_pool(EvidencePool& pool, const Hash256& tip, const RelevanceBound& bound,
                                            const KeyPredicate& in_epoch_set, bool reset_given_up) {
  // Raised first, so the picks below carry the new number and `file_rejection` ignores verdicts on
  // entries whose pending check is from an earlier refresh.
  ++pool.generation;
  if (reset_given_up) pool.given_up_keys.clear();

  // Live entries that no block could use any more sink to burn 0; they stay pooled in case
  // a re-check finds them burning again.
  std::vector<BlsKey48> keys;
  // Keys are collected before anything changes, because taking entries out would upset the loop
  // over the map.
  for (const auto& [key, entry] : pool.primary)
    if (entry.burn != 0 && stale(entry, key, bound, in_epoch_set)) keys.push_back(key);
  for (const BlsKey48& key : keys) demote_primary_entry(pool, key, take_entry(pool.primary, pool.primary_order, key));
  keys.clear();
  for (const auto& [key, entry] : pool.secondary)
    if (entry.burn != 0 && stale(entry, key, bound, in_epoch_set)) keys.push_back(key);
  for (const BlsKey48& key : keys) {
    // The burn is part of the order key, so the entry is taken out and put back rather than edited
    // in place.
    PoolEntry entry = take_entry(pool.secondary, pool.secondary_order, key);
    entry.burn = 0;
    put_entry(pool.secondary, pool.secondary_order, key, std::move(entry));
  }

  keys.clear();
  if (bound) {
    for (const auto& [key, item] : pool.held) {
      if (!is_relevant(bound, min_target_epoch(*item)) || pool.given_up_keys.contains(key)) continue;
      if (pool.primary.contains(key) || pool.secondary.contains(key) || !in_epoch_set(key)) continue;
      keys.push_back(key);
    }
  }
  for (const BlsKey48& key : keys) {
    PoolEntry entry;
    entry.evidence = pool.held.at(key);
    entry.min_target_epoch = min_target_epoch(*entry.evidence);
    // Held items enter with burn 0 and leave `held` only once stored. If the weakest entry of a
    // full `secondary` is (0, 6), an item of epoch 7 gets in and one of epoch 6 stays held.
    if (offer_pooled_evidence(pool, key, std::move(entry), /*same_item_replaces=*/false)) {
      pool.held.erase(key);
      pool.given_up_keys.erase(key);
    }
  }

  // Re-check picks: first live secondary entries strong enough to enter a full primary map,
  // strongest first; then unchecked and demoted entries, least recently checked first.
  std::vector<std::pair<Side, BlsKey48>> picks;
  // The strength an entry must exceed to enter a full `primary`. With a bar of (50, 9), a
  // secondary entry at (50, 10) can be picked and one at (50, 9) cannot. With room left there is
  // no bar.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> bar;
  if (pool.primary.size() >= pool.primary_capacity && !pool.primary_order.empty())
    bar = std::pair{std::get<0>(*pool.primary_order.begin()), std::get<1>(*pool.primary_order.begin())};
  for (auto it = pool.secondary_order.rbegin(); it != pool.secondary_order.rend(); ++it) {
    if (picks.size() >= MAX_RECHECKS_PER_REFRESH) break;
    const auto& [burn, epoch, key] = *it;
    // The walk runs from strongest to weakest, so only entries with burn 0 remain; they compete in
    // the idle list.
    if (burn == 0) break;
    if (bar && !(std::pair{burn, epoch} > *bar)) continue;
    if (needs_recheck(pool.secondary.at(key), key, tip, bound, in_epoch_set)) picks.emplace_back(Side::Secondary, key);
  }
  if (picks.size() < MAX_RECHECKS_PER_REFRESH) {
    std::vector<std::tuple<std::uint64_t, Side, BlsKey48>> idle;
    for (Side side : {Side::Primary, Side::Secondary}) {
      for (const auto& [key, entry] : side == Side::Primary ? pool.primary : pool.secondary) {
        if (entry.burn != 0 || !needs_recheck(entry, key, tip, bound, in_epoch_set)) continue;
        // An entry with no check counts as generation 0 and so sorts to the front. Equal
        // generations fall back to the side, then the key.
        idle.emplace_back(entry.last_check ? entry.last_check->generation : 0, side, key);
      }
    }
    const std::size_t room = MAX_RECHECKS_PER_REFRESH - picks.size();
    const std::size_t take = std::min(room, idle.size());
    // Only the part that fits the remaining room needs to be in order.
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(take), idle.end());
    for (std::size_t i = 0; i < take; ++i) picks.emplace_back(std::get<1>(idle[i]), std::get<2>(idle[i]));
  }

  std::vector<Evidence> out;
  for (const auto& [side, key] : picks) {
    PoolEntry& entry = side == Side::Primary ? pool.primary.at(key) : pool.secondary.at(key);
    entry.last_check = LastCheck{tip, pool.generation};
    entry.pending_check = pool.generation;
    // Each picked key is marked, but an item shared by several keys is returned once. An item
    // picked under 40 keys uses 40 picks and needs one verdict, which then applies to all of them.
    push_unique(out, *entry.evidence);
  }
  return out;
}

std::vector<Evidence> collect_pooled_evidence(const EvidencePool& pool, const KeyPredicate& skip_key,
                                              const RelevanceBound& bound, std::size_t limit) {
  std::vector<Evidence> out;
  // These point at the pool's own items, not into `out`, whose elements move as it grows.
  std::vector<const Evidence*> taken;
  for (auto it = pool.primary_order.rbegin(); it != pool.primary_order.rend() && out.size() < limit; ++it) {
    const auto& [burn, epoch, key] = *it;
    if (burn == 0) break;
    // Only this key is passed over; the same item can still be collected through another of its
    // keys.
    if (!is_relevant(bound, epoch) || skip_key(key)) continue;
    const SharedEvidence& item = pool.primary.at(key).evidence;
    const bool seen = std::any_of(taken.begin(), taken.end(),
                                  [&](const Evidence* t) { return t == item.get() || *t == *item; });
    if (seen) continue;
    taken.push_back(item.get());
    out.push_back(*item);
  }
  return out;
}

// Sinks refused items in `primary` without setting `demoted`, so this does not count as the first
// of the two rejections in `file_rejection`. A key whose entry is now a different item is left
// alone.
void demote_rejected_evidence(EvidencePool& pool, const Hash256& tip, const std::vector<Evidence>& refused) {
  for (const Evidence& item : refused) {
    for (const BlsKey48& key : common_keys(item)) {
      auto it = pool.primary.find(key);
      if (it == pool.primary.end() || !same_item(it->second.evidence, item)) continue;
      PoolEntry entry = take_entry(pool.primary, pool.primary_order, key);
      // Recording the tip keeps a refresh on the same tip from picking the entry; once the tip
      // changes it can be checked again.
      entry.last_check = LastCheck{tip, pool.generation};
      demote_primary_entry(pool, key, std::move(entry));
    }
  }
}

}  // namespace qmar::finality_pools
