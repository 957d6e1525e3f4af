// The bounded cache of finality records by block id and of epoch committees by (epoch,
// seed). Records are computed on demand by replaying blocks from the nearest stored one, so
// the cache is what makes asking about nearby blocks again cheap; its bounds keep a long
// walk over heights, or a few huge states, from holding memory without end. Oldest
// insertion leaves first.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "consensus/committee.h"
#include "node/chain/pending_block_data.h"

namespace qmar::chain {

inline constexpr std::size_t FINALITY_CACHE_RECORDS = 128;
inline constexpr std::uint64_t FINALITY_CACHE_WEIGHT = 1'000'000;
inline constexpr std::size_t COMMITTEE_CACHE_LISTS = 16;

using SharedCommittees = std::shared_ptr<const std::vector<Committee>>;
using CommitteeKey = std::pair<std::uint64_t, Hash256>;  // epoch, seed

struct FinalityStateCache {
  std::deque<Hash256> state_order;             // ids of `states`, first insertion first
  std::deque<CommitteeKey> committee_order;    // keys of `committees`, first insertion first
  std::map<Hash256, SharedFinalityRecord> states;
  std::uint64_t state_weight = 0;              // the weights of `states` summed
  std::uint64_t weight_limit = FINALITY_CACHE_WEIGHT;
  std::map<CommitteeKey, SharedCommittees> committees;
};

// Validators plus the entries of the four maps (stakes, unbonding, proven and burned
// keys), at least 1.
std::uint64_t cached_state_weight(const FinalityRecord& record);

// Inserts or replaces a record, then drops the oldest ones while more than 128 are kept or
// their weight passes the limit. The newest record always stays.
void finality_cache_insert(FinalityStateCache& cache, const Hash256& block_id, SharedFinalityRecord record);

// The record cached for a block, or nullptr.
SharedFinalityRecord finality_cache_find(const FinalityStateCache& cache, const Hash256& block_id);

// Inserts or replaces the committee list of (epoch, seed), keeping at most 16 lists.
void cache_epoch_committees(FinalityStateCache& cache, std::uint64_t epoch, const Hash256& seed,
                            SharedCommittees committees);

}  // namespace qmar::chain
