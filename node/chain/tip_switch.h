// Working out, entirely in memory, what it takes to move the active chain to another indexed
// block: the walk down to where the branches meet, each block above that point taken off
// with its undo record, each block of the new branch put on, and every resulting change
// (coins, stakes, delegation, undo, finality, snapshot and serve records, supply totals)
// gathered into one TipPlan. Nothing is written: tip choice looks at the plan, and the commit
// writes it as one batch.
//
// Every caller holds the chain lock from the switch to the commit of its plan.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/hash.h"
#include "consensus/block.h"
#include "node/chain/chain.h"
#include "node/chain/chain_error.h"
#include "node/chain/coin_pass.h"
#include "node/chain/delegation_index.h"
#include "node/chain/pending_block_data.h"
#include "node/chain/store.h"

namespace qmar::chain {

struct TipPlan {
  DelegationChanges delegation;
  std::vector<Hash256> new_ids;  // fork height + 1 upwards
  std::vector<StoreOp> ops;      // undo, meta and serve records
  // Blocks whose transactions are now confirmed: the connected ones, and the cancelled
  // parents that taking their cancelling child off brings back. By id: each block is
  // decoded while it is worked on and dropped after, so that a plan holds little more than
  // its records.
  std::vector<Hash256> connected;
  // Blocks whose transactions no longer are: the disconnected ones, and the parents that a
  // connected block cancelled.
  std::vector<Hash256> disconnected;
  Hash256 tip;
  std::uint64_t fork_height = 0;
  // Set when this plan is a stage of a longer switch, short of where it goes: the commit
  // stores where it goes and by which route (meta "staged-switch"), so that a node stopped
  // between stages carries the switch on when it starts.
  std::optional<StagedSwitch> staged_toward;
  CoinChanges coin_changes;
  PendingBlockData overlay;
  ChainTotals totals;
};

struct SwitchOutcome {
  enum class Kind : std::uint8_t {
    Planned,
    BranchInvalid,  // `invalid_ids` (the failing block up to the new tip) break a rule
    Failed,         // the store, or stored data, failed
  };
  Kind kind = Kind::Failed;
  std::optional<TipPlan> plan;
  std::vector<Hash256> invalid_ids;
  ChainError error;
};

SwitchOutcome switch_tip(Chain& chain, const Hash256& new_tip);

}  // namespace qmar::chain
