/*
 * Files evidence items key by key in the bounded maps and keeps each map in step with its order
 * set. A verdict enters through `add_to_evidence_pool`, which splits the item into its common keys
 * and treats each key on its own, so one item can be primary under one key and held under another.
 * Strength is the pair of burn and target epoch: stronger offers push weaker entries from
 * `primary` to `secondary`, while `held` ranks its items by another rule. The lookups at the end
 * read the pool without changing it, and `check_evidence_pool` spells out the invariants the
 * filing functions must leave intact.
 */
#include "node/finality_pools/evidence_pool.h"

#include <algorithm>
#include <utility>

#include "node/finality_pools/internal/pool_maps.h"

namespace qmar::finality_pools {

namespace {

using Pair = std::pair<std::uint64_t, std::uint64_t>;

// Both overloads drop the key, so strength comparisons ignore it: two entries with burn 50 and
// epoch 7 are equal here, although the order set still tells them apart by key.
Pair pair_of(const PoolEntry& e) { return {e.burn, e.min_target_epoch}; }
Pair pair_of(const OrderKey& k) { return {std::get<0>(k), std::get<1>(k)}; }

// The check fields start absent and `demoted` false. With no pending check, `file_rejection`
// leaves the entry alone until a refresh has picked it.
PoolEntry fresh_entry(const SharedEvidence& item, std::uint64_t burn, std::uint64_t y) {
  PoolEntry e;
  e.evidence = item;
  e.burn = burn;
  e.min_target_epoch = y;
  return e;
}

// The rank a full `held` map keeps items by: false < true, then the epoch.
std::tuple<bool, bool, std::uint64_t> hold_rank(const Evidence& item, const RelevanceBound& bound,
                                                const KeyPredicate& in_epoch_set) {
  // One common key in the epoch set is enough, even if it is not the key the item is held under.
  bool in_set = false;
  for (const BlsKey48& k : common_keys(item)) {
    if (in_epoch_set(k)) {
      in_set = true;
      break;
    }
  }
  const std::uint64_t y = min_target_epoch(item);
  // The tuple compares left to right, so an irrelevant item with a key in the set, (true, false,
  // 9), outranks a relevant one without, (false, true, 20).
  return {in_set, is_relevant(bound, y), y};
}

// Places a burning item under each key that has a positive amount. Each key is compared with its
// own primary entry first, then with the weakest one if the map is full, and falls back to
// `secondary` when it is too weak.
void file_burns(EvidencePool& pool, const SharedEvidence& item, const std::vector<BlsKey48>& keys,
                const std::map<BlsKey48, std::uint64_t>& amounts, const RelevanceBound& bound,
                const KeyPredicate& in_epoch_set, bool& stored) {
  const std::uint64_t y = min_target_epoch(*item);
  bool any_positive = false;
  for (const BlsKey48& key : keys) {
    auto amount = amounts.find(key);
    if (amount == amounts.end() || amount->second == 0) continue;
    // Set before a place is found, so an item that burns stake but is too weak to be stored is not
    // marked as given up below.
    any_positive = true;
    const Pair offered{amount->second, y};

    auto in_primary = pool.primary.find(key);
    if (in_primary != pool.primary.end()) {
      // A tie keeps what is there: against (100, 8), an offer of (100, 8) is skipped and (100, 9)
      // replaces it. A demoted entry has burn 0, so a new positive verdict on the same item lifts
      // it back as a fresh entry.
      if (pair_of(in_primary->second) >= offered) continue;
      erase_entry(pool.primary, pool.primary_order, key);
    } else if (pool.primary.size() >= pool.primary_capacity) {
      if (pool.primary_order.empty() || offered <= pair_of(*pool.primary_order.begin())) {
        // The same item is replaced even by a weaker offer, because the new verdict is the current
        // one: a secondary entry with burn 80 drops to 30 if that is what the item burns now.
        stored |= offer_pooled_evidence(pool, key, fresh_entry(item, offered.first, y), /*same_item_replaces=*/true);
        continue;
      }
    }

    // A key may not sit in both maps, so its secondary entry must go before the primary one is
    // stored. A different item found there is kept aside for `held`; the same item needs no second
    // place.
    SharedEvidence aside;
    auto in_secondary = pool.secondary.find(key);
    if (in_secondary != pool.secondary.end()) {
      if (!same_item(in_secondary->second.evidence, *item)) aside = in_secondary->second.evidence;
      erase_entry(pool.secondary, pool.secondary_order, key);
    }

    // Checked again because replacing the key's own entry has already made room, in which case no
    // other key is pushed out.
    if (pool.primary.size() >= pool.primary_capacity && !pool.primary_order.empty()) {
      // A copy, since taking the entry out removes the order element this key is read from.
      const BlsKey48 weakest = std::get<2>(*pool.primary_order.begin());
      PoolEntry pushed = take_entry(pool.primary, pool.primary_order, weakest);
      // The displaced entry keeps its check fields. If `secondary` refuses it, it is dropped.
      offer_pooled_evidence(pool, weakest, std::move(pushed), /*same_item_replaces=*/false);
    }

    put_entry(pool.primary, pool.primary_order, key, fresh_entry(item, offered.first, y));
    stored = true;
    // Clearing the held item comes before holding `aside`; in the other order the item just set
    // aside would be erased.
    pool.held.erase(key);
    pool.given_up_keys.erase(key);
    if (aside) hold_evidence(pool, key, aside, bound, in_epoch_set, /*given_up=*/false);
  }
  // No key has anything to burn, so the item is held as given up and refreshes pass over it until
  // the marks are reset. An entry the key has in `secondary` stays.
  if (!any_positive) {
    for (const BlsKey48& key : keys)
      if (!pool.primary.contains(key)) hold_evidence(pool, key, item, bound, in_epoch_set, /*given_up=*/true);
  }
}

// Applies a rejection in two stages per key: the first leaves the item pooled with burn 0 and
// `demoted` set, the second moves it to `held` as given up. If an entry was picked in generation 5
// and not again in 6, a rejection filed during 6 does nothing to it.
void file_rejection(EvidencePool& pool, const SharedEvidence& item, const std::vector<BlsKey48>& keys,
                    const RelevanceBound& bound, const KeyPredicate& in_epoch_set) {
  for (const BlsKey48& key : keys) {
    auto p = pool.primary.find(key);
    const bool in_primary = p != pool.primary.end() && same_item(p->second.evidence, *item);
    // Only the verdict of a re-check started in this generation may demote an entry: an
    // older one may judge a state the entry has since been checked against again.
    if (in_primary && p->second.pending_check != pool.generation) continue;
    auto s = pool.secondary.find(key);
    const bool in_secondary = s != pool.secondary.end() && same_item(s->second.evidence, *item);
    if (in_secondary && s->second.pending_check != pool.generation) continue;

    if (in_primary) {
      PoolEntry entry = take_entry(pool.primary, pool.primary_order, key);
      if (entry.demoted) {
        hold_evidence(pool, key, entry.evidence, bound, in_epoch_set, /*given_up=*/true);
      } else {
        // With the pending check cleared, a repeated verdict from the same re-check cannot count
        // as the second rejection.
        entry.pending_check.reset();
        entry.demoted = true;
        demote_primary_entry(pool, key, std::move(entry));
      }
    } else if (in_secondary) {
      PoolEntry entry = take_entry(pool.secondary, pool.secondary_order, key);
      if (entry.demoted) {
        hold_evidence(pool, key, entry.evidence, bound, in_epoch_set, /*given_up=*/true);
      } else {
        // Zeroed here because `offer_pooled_evidence` stores the burn it is given. Taking the
        // entry out has freed its slot, so the offer finds room.
        entry.burn = 0;
        entry.pending_check.reset();
        entry.demoted = true;
        offer_pooled_evidence(pool, key, std::move(entry), /*same_item_replaces=*/false);
      }
    } else if (p == pool.primary.end()) {
      // The item is not pooled under this key, so it is held without a mark and a later refresh
      // may try it again. When `primary` has another item for the key, nothing is kept.
      hold_evidence(pool, key, item, bound, in_epoch_set, /*given_up=*/false);
    }
  }
}

}  // namespace

// The bound itself counts: with a bound of 7, epoch 7 is relevant and 6 is not.
bool is_relevant(const RelevanceBound& bound, std::uint64_t min_target_epoch) {
  return bound.has_value() && min_target_epoch >= *bound;
}

std::vector<BlsKey48> common_keys(const Evidence& item) {
  const auto& second = item.second.keys;
  // Items reach the pool checked, so the second list is sorted; a list that is not is
  // searched from end to end rather than trusted to bisection.
  const bool sorted = std::is_sorted(second.begin(), second.end());
  std::vector<BlsKey48> out;
  for (const BlsKey48& k : item.first.keys) {
    const bool named = sorted ? std::binary_search(second.begin(), second.end(), k)
                              : std::find(second.begin(), second.end(), k) != second.end();
    // Repeats in the first list are dropped, so callers handle an item once per key: [A, B, A]
    // against [B, A] gives [A, B].
    if (named && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

std::uint64_t min_target_epoch(const Evidence& item) {
  return std::min(item.first.vote.target_epoch, item.second.vote.target_epoch);
}

// A null pointer matches nothing. Comparing addresses first saves the full comparison when the
// copy is shared.
bool same_item(const SharedEvidence& a, const Evidence& b) { return a && (a.get() == &b || *a == b); }

bool add_to_evidence_pool(EvidencePool& pool, Evidence item, const EvidenceVerdict& verdict,
                          const RelevanceBound& bound, const KeyPredicate& in_epoch_set) {
  return add_to_evidence_pool(pool, std::make_shared<const Evidence>(std::move(item)), verdict, bound, in_epoch_set);
}

bool add_to_evidence_pool(EvidencePool& pool, SharedEvidence item, const EvidenceVerdict& verdict,
                          const RelevanceBound& bound, const KeyPredicate& in_epoch_set) {
  if (!item) return false;
  const std::vector<BlsKey48> keys = common_keys(*item);
  bool stored = false;
  switch (verdict.kind) {
    case EvidenceVerdict::Kind::Burns:
      file_burns(pool, item, keys, verdict.burns, bound, in_epoch_set, stored);
      return stored;
    case EvidenceVerdict::Kind::Rejected:
      file_rejection(pool, item, keys, bound, in_epoch_set);
      return false;
    // Keys that already have a pooled entry keep it, and holding does not count as storing, hence
    // the false result.
    case EvidenceVerdict::Kind::OutsideEpoch:
      for (const BlsKey48& key : keys)
        if (!pool.primary.contains(key) && !pool.secondary.contains(key))
          hold_evidence(pool, key, item, bound, in_epoch_set, /*given_up=*/false);
      return false;
    case EvidenceVerdict::Kind::Unchecked: {
      const std::uint64_t y = min_target_epoch(*item);
      for (const BlsKey48& key : keys) {
        if (pool.primary.contains(key)) continue;
        // An unchecked item may replace its own key's entry but may not displace another key's.
        // Having burn 0, it only beats an entry with burn 0 and a lower epoch: (0, 7) replaces (0,
        // 5) but not (40, 3).
        if (pool.secondary.size() < pool.secondary_capacity || pool.secondary.contains(key)) {
          stored |= offer_pooled_evidence(pool, key, fresh_entry(item, 0, y), /*same_item_replaces=*/false);
        } else {
          hold_evidence(pool, key, item, bound, in_epoch_set, /*given_up=*/false);
        }
      }
      return stored;
    }
  }
  return false;
}

bool offer_pooled_evidence(EvidencePool& pool, const BlsKey48& key, PoolEntry entry, bool same_item_replaces) {
  auto it = pool.secondary.find(key);
  if (it != pool.secondary.end()) {
    const bool replaces = (same_item_replaces && entry.evidence && same_item(it->second.evidence, *entry.evidence)) ||
                          pair_of(it->second) < pair_of(entry);
    if (!replaces) return false;
  } else if (pool.secondary.size() >= pool.secondary_capacity) {
    // The offer must be strictly stronger than the weakest entry, so equal offers do not push each
    // other out in turn. An empty order set here means a capacity of 0.
    if (pool.secondary_order.empty() || !(pair_of(entry) > pair_of(*pool.secondary_order.begin()))) return false;
    const BlsKey48 weakest = std::get<2>(*pool.secondary_order.begin());
    erase_entry(pool.secondary, pool.secondary_order, weakest);
  }
  put_entry(pool.secondary, pool.secondary_order, key, std::move(entry));
  return true;
}

void hold_evidence(EvidencePool& pool, const BlsKey48& key, SharedEvidence item, const RelevanceBound& bound,
                   const KeyPredicate& in_epoch_set, bool given_up) {
  if (!item) return;
  auto it = pool.held.find(key);
  bool held_same = false;
  if (it != pool.held.end()) {
    // An equal item only swaps the shared pointer. `held_same` remembers this so that the given-up
    // mark survives below.
    if (*it->second == *item) {
      held_same = true;
      it->second = std::move(item);
    } else {
      // The item with the higher target epoch stays, and on a tie the older one. Returning here
      // also leaves the given-up mark as it was, whatever the caller passed.
      if (min_target_epoch(*it->second) >= min_target_epoch(*item)) return;
      it->second = std::move(item);
    }
  } else if (pool.held.size() < pool.held_capacity) {
    pool.held.emplace(key, std::move(item));
  } else {
    if (pool.held.empty()) return;  // a capacity of 0 holds nothing
    // `held` has no order set, so the weakest item is found by ranking all of them against the
    // current bound and key set. Ties go to the lowest key.
    auto weakest = pool.held.begin();
    auto weakest_rank = hold_rank(*weakest->second, bound, in_epoch_set);
    for (auto h = std::next(pool.held.begin()); h != pool.held.end(); ++h) {
      auto rank = hold_rank(*h->second, bound, in_epoch_set);
      if (rank < weakest_rank) {
        weakest = h;
        weakest_rank = rank;
      }
    }
    if (weakest_rank >= hold_rank(*item, bound, in_epoch_set)) return;
    // The mark goes first because the key is read from the element erased next. A mark left behind
    // would break the rule that given-up keys are held.
    pool.given_up_keys.erase(weakest->first);
    pool.held.erase(weakest);
    pool.held.emplace(key, std::move(item));
  }
  // Holding the same item again without `given_up` keeps an earlier mark; a different item starts
  // unmarked.
  if (given_up) {
    pool.given_up_keys.insert(key);
  } else if (!held_same) {
    pool.given_up_keys.erase(key);
  }
}

void demote_primary_entry(EvidencePool& pool, const BlsKey48& key, PoolEntry entry) {
  entry.burn = 0;
  put_entry(pool.primary, pool.primary_order, key, std::move(entry));
}

bool evidence_already_covered(const EvidencePool& pool, const Evidence& item, bool relevant_flag,
                              std::uint64_t bound) {
  // With the flag false, the value in `bound` is ignored.
  const RelevanceBound b = relevant_flag ? RelevanceBound(bound) : std::nullopt;
  for (const BlsKey48& key : common_keys(item))
    if (!has_live_relevant_entry(pool, key, b)) return false;
  return true;
}

bool key_has_evidence(const EvidencePool& pool, const BlsKey48& key, const FinalityVote& vote, bool relevant_flag,
                      std::uint64_t bound) {
  const RelevanceBound b = relevant_flag ? RelevanceBound(bound) : std::nullopt;
  if (has_live_relevant_entry(pool, key, b)) return true;
  auto votes = pool.votes_by_key.find(key);
  if (votes == pool.votes_by_key.end()) return false;
  auto at = votes->second.find(vote.target_epoch);
  // One vote is filed per key and target epoch, so a different vote for the same epoch does not
  // count. Only the vote content is compared, not its signature or key list.
  return at != votes->second.end() && pool.vote_store[at->second].vote == vote;
}

std::string check_evidence_pool(const EvidencePool& pool) {
  struct Side {
    const char* name;
    const std::map<BlsKey48, PoolEntry>& map;
    const std::set<OrderKey>& order;
    std::uint64_t capacity;
  };
  for (const Side& side : {Side{"primary", pool.primary, pool.primary_order, pool.primary_capacity},
                           Side{"secondary", pool.secondary, pool.secondary_order, pool.secondary_capacity}}) {
    // Equal sizes, together with each entry being found in the order set, prove an exact match,
    // because the key inside `OrderKey` makes every entry's element distinct.
    if (side.map.size() != side.order.size())
      return std::string(side.name) + " and its order set differ in size";
    for (const auto& [key, entry] : side.map) {
      if (!side.order.contains(OrderKey{entry.burn, entry.min_target_epoch, key}))
        return std::string(side.name) + " holds an entry its order set does not";
      if (!entry.evidence) return std::string(side.name) + " holds an entry without an item";
      if (entry.min_target_epoch != min_target_epoch(*entry.evidence))
        return std::string(side.name) + " holds an entry whose epoch is not its item's";
    }
    if (side.map.size() > side.capacity) return std::string(side.name) + " is above its capacity";
  }
  for (const auto& [key, entry] : pool.primary)
    if (pool.secondary.contains(key)) return "a key in both primary and secondary";
  if (pool.held.size() > pool.held_capacity) return "held is above its capacity";
  for (const auto& [key, item] : pool.held)
    if (!item) return "held holds no item";
  for (const BlsKey48& key : pool.given_up_keys)
    if (!pool.held.contains(key)) return "a given-up key with nothing held";
  std::uint64_t votes = 0;
  std::map<VoteStore::Id, std::uint32_t> filings;  // per stored vote, the keys it is filed under
  for (const auto& [key, by_epoch] : pool.votes_by_key) {
    if (by_epoch.empty()) return "a key with an empty vote map";
    if (by_epoch.size() > MAX_FILED_VOTES_PER_KEY) return "a key with more than 16 filed votes";
    for (const auto& [epoch, id] : by_epoch) {
      if (!pool.vote_store.holds(id)) return "a filed vote the store does not hold";
      const SignedFinalityVote& vote = pool.vote_store[id];
      if (vote.vote.target_epoch != epoch) return "a filed vote under another target epoch";
      // Bisection answers quickly for a sorted key list; the full search covers a list that is not
      // sorted.
      if (!std::binary_search(vote.keys.begin(), vote.keys.end(), key) &&
          std::find(vote.keys.begin(), vote.keys.end(), key) == vote.keys.end())
        return "a vote filed under a key it does not name";
      ++filings[id];
    }
    votes += by_epoch.size();
  }
  if (votes != pool.pooled_vote_count) return "the pooled vote count differs from the filed votes";
  // A vote filed under two of the three keys it names must have two references, not three.
  for (const auto& [id, keys] : filings)
    if (pool.vote_store.references(id) != keys) return "a stored vote whose references are not its filings";
  // Each counted id is known to be in the store, so equal sizes mean that no stored vote lacks a
  // filing.
  if (filings.size() != pool.vote_store.size()) return "a stored vote filed under no key";
  if (pool.pooled_vote_count > MAX_FILED_VOTES) return "more filed votes than the pool's limit";
  return {};
}

}  // namespace qmar::finality_pools
