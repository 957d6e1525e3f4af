// The evidence pool: the finality votes seen on the network (vote_filing.h) and the
// evidence items (two conflicting signed votes) the node can put into blocks so that the
// stakes of the keys both votes name are burned.
//
// Evidence is filed per finality key. An item naming 40 keys may sit under 40 keys at once,
// all sharing one copy. Three bounded maps hold it: `primary`, what the node offers to
// blocks; `secondary`, overflow of `primary` and evidence not checked yet; `held`, evidence
// not pooled (not relevant now, outside the epoch, displaced or given up). The weakest entry
// of `primary` and `secondary` is the first of its order set: lowest burn, then lowest
// target epoch, then lowest key.
//
// It is an engine: no lock, thread or clock, and it never reads the chain. Callers work out
// the verdict on an item, the relevance bound and the epoch's key set under the chain lock
// (chain_views.h), release it, and file under the node's evidence-pool mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/hash.h"
#include "consensus/finality_records.h"
#include "node/finality_pools/key_order.h"
#include "node/finality_pools/small_sorted.h"
#include "node/finality_pools/vote_store.h"

namespace qmar::finality_pools {

inline constexpr std::uint64_t PRIMARY_CAPACITY = 4096;
inline constexpr std::uint64_t SECONDARY_CAPACITY = 4096;
inline constexpr std::uint64_t HELD_CAPACITY = 64;
inline constexpr std::size_t MAX_FILED_VOTES_PER_KEY = 16;
inline constexpr std::uint64_t MAX_FILED_VOTES = 100'000;

using SharedEvidence = std::shared_ptr<const Evidence>;
// One key's filed votes by target epoch, ascending: numbers of votes in the pool's store.
using FiledVotes = SmallSortedMap<std::uint64_t, VoteStore::Id>;

// Derived from the next block's finality state: its activation epoch - 1 (0 at 0), absent
// while finality has no activation epoch. An item is relevant when the bound is present and
// the lower of its target epochs is at least the bound; with no bound nothing is.
using RelevanceBound = std::optional<std::uint64_t>;
bool is_relevant(const RelevanceBound& bound, std::uint64_t min_target_epoch);

// Whether a key is a finality key of the next block's epoch (or, in the selections, whether
// to skip it).
using KeyPredicate = std::function<bool(const BlsKey48&)>;

// The keys of the first vote that the second also names, in the first vote's order.
std::vector<BlsKey48> common_keys(const Evidence& item);
// The lower of the two votes' target epochs.
std::uint64_t min_target_epoch(const Evidence& item);
// The same shared copy, or an equal item.
bool same_item(const SharedEvidence& a, const Evidence& b);

struct LastCheck {
  Hash256 tip;
  std::uint64_t generation = 0;
  friend bool operator==(const LastCheck&, const LastCheck&) = default;
};

struct PoolEntry {
  std::optional<LastCheck> last_check;         // when last picked for a re-check
  std::optional<std::uint64_t> pending_check;  // the generation of a re-check not filed yet
  SharedEvidence evidence;
  std::uint64_t burn = 0;  // what the item burns for this key; 0: unchecked or demoted
  std::uint64_t min_target_epoch = 0;
  bool demoted = false;  // a rejection has demoted it once
};

// (burn, min_target_epoch, key): the first element is the weakest entry.
using OrderKey = std::tuple<std::uint64_t, std::uint64_t, BlsKey48>;

struct EvidencePool {
  std::uint64_t primary_capacity = PRIMARY_CAPACITY;
  std::uint64_t secondary_capacity = SECONDARY_CAPACITY;
  std::uint64_t held_capacity = HELD_CAPACITY;
  // Pooled votes per key by target epoch (vote_filing.h); each filing holds one reference
  // to its vote in `vote_store`.
  std::map<BlsKey48, FiledVotes, FinalityKeyLess> votes_by_key;
  VoteStore vote_store;
  std::uint64_t pooled_vote_count = 0;
  std::map<BlsKey48, PoolEntry> primary;
  std::set<OrderKey> primary_order;
  std::map<BlsKey48, PoolEntry> secondary;
  std::set<OrderKey> secondary_order;
  std::map<BlsKey48, SharedEvidence> held;
  std::set<BlsKey48> given_up_keys;
  std::uint64_t generation = 0;  // raised by one at every refresh after a block
};

// What a caller found out about an item before filing it.
struct EvidenceVerdict {
  enum class Kind : std::uint8_t {
    Burns = 0,         // passes the block-content and evidence rules on the next state, relevant
    Rejected = 1,      // fails them, or is not relevant
    OutsideEpoch = 2,  // no common key is a finality key of the next epoch
    Unchecked = 3,     // the next block's finality state could not be built
  };
  Kind kind = Kind::Rejected;
  std::map<BlsKey48, std::uint64_t> burns;  // Burns: stake burned per key, summed

  static EvidenceVerdict burning(std::map<BlsKey48, std::uint64_t> burns) { return {Kind::Burns, std::move(burns)}; }
  static EvidenceVerdict rejected() { return {Kind::Rejected, {}}; }
  static EvidenceVerdict outside_epoch() { return {Kind::OutsideEpoch, {}}; }
  static EvidenceVerdict unchecked() { return {Kind::Unchecked, {}}; }
};

// Files an item by its verdict under each common key; true when it was stored in `primary`
// or `secondary` under at least one key.
bool add_to_evidence_pool(EvidencePool& pool, Evidence item, const EvidenceVerdict& verdict,
                          const RelevanceBound& bound, const KeyPredicate& in_epoch_set);
bool add_to_evidence_pool(EvidencePool& pool, SharedEvidence item, const EvidenceVerdict& verdict,
                          const RelevanceBound& bound, const KeyPredicate& in_epoch_set);

// Offers an entry to `secondary`; true when stored. An existing entry of the key gives way
// to a stronger offer, or to the same item when `same_item_replaces`; a new key in a full
// map displaces the weakest entry only when the offer is stronger.
bool offer_pooled_evidence(EvidencePool& pool, const BlsKey48& key, PoolEntry entry, bool same_item_replaces);

// Files an item in `held` under the key, by the rank (a common key in the epoch set,
// relevant, min target epoch) when the map is full; `given_up` marks the key as given up.
void hold_evidence(EvidencePool& pool, const BlsKey48& key, SharedEvidence item, const RelevanceBound& bound,
                   const KeyPredicate& in_epoch_set, bool given_up);

// Stores the entry in `primary` with burn 0, every other field kept: it stays pooled but
// sorts below every live entry and is never selected.
void demote_primary_entry(EvidencePool& pool, const BlsKey48& key, PoolEntry entry);

// Whether every common key has a live, relevant entry in `primary` or `secondary` (true for
// an item with no common key). Relevant here: `relevant_flag` and min target epoch >= `bound`.
bool evidence_already_covered(const EvidencePool& pool, const Evidence& item, bool relevant_flag,
                              std::uint64_t bound);

// Whether the key has a live relevant entry, or the very vote is pooled under it.
bool key_has_evidence(const EvidencePool& pool, const BlsKey48& key, const FinalityVote& vote, bool relevant_flag,
                      std::uint64_t bound);

// Whether the pool keeps its invariants: each map agrees with its order set, no map above its
// capacity, no key in both `primary` and `secondary`, the vote count matches the votes, no
// key above 16 votes or without any, every stored vote filed under as many keys as it has
// references and no other, given-up keys only in `held`. A description of the
// first broken one, or empty. For tests.
std::string check_evidence_pool(const EvidencePool& pool);

}  // namespace qmar::finality_pools
