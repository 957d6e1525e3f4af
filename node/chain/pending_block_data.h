// The per-block records of blocks that a tip switch being planned has connected but not yet
// written. Every reader of such records looks here before its caches and the store, so a
// switch can build on its own blocks; an empty one is passed where nothing is pending.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "common/hash.h"
#include "consensus/finality_state.h"
#include "consensus/stake.h"
#include "consensus/stake_root.h"
#include "node/chain/undo_record.h"

namespace qmar::chain {

// A block's finality state after it, with its stake-spend result and burn entries: what
// meta "ffg:" + id stores for epoch-boundary blocks. Shared and never changed once built.
using FinalityRecord = StoredFinalityRecord;
using SharedFinalityRecord = std::shared_ptr<const FinalityRecord>;

// A block's serve page counts: its transaction pages, then its snapshot pages.
using PageCounts = std::pair<std::uint32_t, std::uint32_t>;

struct PendingBlockData {
  std::map<Hash256, UndoRecord> undo_records;
  std::map<Hash256, SharedFinalityRecord> finality_records;
  std::map<Hash256, std::shared_ptr<const StakeSnapshot>> snapshots;
  std::map<Hash256, StakeRoot> stake_roots;
  std::map<Hash256, PageCounts> page_counts;
};

}  // namespace qmar::chain
