// What one block changes in the staking layer on top of its parent, worked out without
// writing anything: the check of its votes on the parent and the cancellation they may
// cause, its step of the finality state, the restored stakes its finality step burns again,
// the service-node duty counters, and at a voter period's first block the next period's
// voting snapshot and the stake root. The caller turns the delta into store writes. Also the
// lookups around it: a voter period's snapshot and stake root, the stake root a template
// must carry, and the idle voters of a period that ends.
//
// Every caller holds the chain lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/block.h"
#include "consensus/stake.h"
#include "consensus/stake_root.h"
#include "node/chain/block_state.h"
#include "node/chain/chain.h"
#include "node/chain/chain_error.h"
#include "node/chain/coin_views.h"
#include "node/chain/delegation_index.h"
#include "node/chain/pending_block_data.h"
#include "node/chain/registry_updates.h"

namespace qmar::chain {

using SharedSnapshot = std::shared_ptr<const StakeSnapshot>;

// A restored stake of a cancelled parent that the block's finality step burned again.
struct RestoredSpend {
  UndoEntry coin;
  bool same_block = false;
};

struct CancelledParent {
  Block block;
  Amount issued = 0;  // what the parent added to the supply
};

// The stake root of a voter period's first block with what it was built from.
struct PeriodRecord {
  StakeRoot root;
  std::vector<StakeEntry> top;
  std::vector<StakeEntry> rest;
  RegistrySnapshot registry;
  // The finality state the root's finality part commits to (the snapshot pages copy it).
  FinalityState finality;
};

struct ConnectDelta {
  std::optional<CancelledParent> cancelled_parent;
  std::vector<RestoredSpend> restored_spends;
  SharedFinalityRecord finality;
  std::set<OutPoint> missed_duty_voters;
  SharedSnapshot vote_snapshot;  // its voting flag says whether the votes counted
  SharedSnapshot next_snapshot;  // set where the next period's voters are frozen
  std::optional<PeriodRecord> period;
  Amount minted = 0;             // the totals after a cancelled parent's issue is taken back
  Amount staking_reserve = 0;
};

// The block's staking-layer changes at `height` (its parent's plus one). `coins` and
// `delegation` are the update's pending changes, read and changed; `pending` holds what
// earlier blocks of the same update produced. On an error the overlays may hold part of
// the block's changes; the caller drops them.
Result<ConnectDelta, ChainError> connect_block(Chain& chain, const Block& block, std::uint64_t height,
                                               CoinOverlay& coins, DelegationSession& delegation,
                                               const PendingBlockData& pending, Amount minted,
                                               Amount staking_reserve);

// The running totals after a connected block: the delta's (a cancelled parent's issue taken
// back) with what the block issued and moved in or out of the staking reserve. A block that
// would take the supply and the reserve together past 21,000,000 coins is SupplyCapExceeded.
Result<ChainTotals, ChainError> totals_after_block(const ConnectDelta& delta, const BlockCoinEffects& effects);

// The snapshot that votes at the block after `from_id` (at `from_height`), taken at the
// first block of the voter period before: the pending one, the cached one, or the stored
// one. An empty snapshot when `snapshot_height` is nothing.
Result<SharedSnapshot, ChainError> period_snapshot(Chain& chain, const Hash256& from_id, std::uint64_t from_height,
                                                   std::optional<std::uint64_t> snapshot_height,
                                                   const PendingBlockData* pending);

// The snapshot the committee voting on the block is drawn from.
Result<SharedSnapshot, ChainError> snapshot_for_block(Chain& chain, const Hash256& id);

// The stake root in force at a height of the active chain; nothing above the tip.
Result<std::optional<StakeRoot>, ChainError> stake_root_of_period(const Chain& chain, std::uint64_t height);

// The stake root in force at `height` on the branch ending in `from_id`.
Result<StakeRoot, ChainError> branch_stake_root(const Chain& chain, const Hash256& from_id, std::uint64_t height,
                                                const PendingBlockData* pending);

// The stake-root digest a template at `height` carries in its header.
Result<Hash256, ChainError> stake_root_for_template(Chain& chain, const Block& block, std::uint64_t height);

// The stakes to leave out of the next snapshot: those that held seats in the voter period
// ending with the parent but never voted.
Result<std::set<OutPoint>, ChainError> period_inactive_voters(Chain& chain, std::span<const BlockVote> votes,
                                                              const Hash256& parent_id, std::uint64_t parent_height,
                                                              const StakeSnapshot& next,
                                                              const PendingBlockData* pending);

}  // namespace qmar::chain
