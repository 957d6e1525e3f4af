// The chain's shared lookups of per-block state: the finality state at any indexed block
// (replayed from the nearest record that is pending, cached or stored), the state the next
// block builds on, whether a finality key belongs to the next block's epoch, a block's undo
// record, the work hash of a voted block, recent header summaries and the proof-of-work
// history a header check needs, and the step that applies one block to a finality record.
//
// Every caller holds the chain lock. The lookups read the chain and its store; the only
// things they change are the chain's caches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/block.h"
#include "consensus/branch_view.h"
#include "consensus/committee.h"
#include "consensus/finality_state.h"
#include "consensus/pow_rules.h"
#include "node/chain/chain.h"
#include "node/chain/chain_error.h"
#include "node/chain/chain_queries.h"
#include "node/chain/finality_cache.h"
#include "node/chain/pending_block_data.h"
#include "node/chain/undo_record.h"

namespace qmar::chain {

// What applying one block gives besides its record.
struct AppliedBlock {
  FinalityRecord record;
  // The stakes of the block's votes that missed their finality duty.
  std::set<OutPoint> missed_duty_voters;
  // The state after the epoch-boundary step, when asked for at a stake-snapshot height.
  std::optional<FinalityState> snapshot;
};

// The block's finality record from its parent's, on a copy of the parent's state: the
// burns of a cancelled parent, the epoch-boundary step, the duty test of its voters, its
// attestations, its stake changes and its evidence, in that order. A broken finality rule
// is Invalid with the block error.
Result<AppliedBlock, ChainError> apply_block_to_finality_state(Chain& chain, const FinalityRecord& previous,
                                                               const Block& block, std::uint64_t height,
                                                               bool cancels_parent, bool check_signatures,
                                                               bool keep_snapshot);

// The committee lists of the epoch of `height` and of the one before it, by epoch, from
// the chain's committee cache or computed and cached. An epoch without a seed is left out.
using EpochCommittees = std::map<std::uint64_t, SharedCommittees>;
EpochCommittees get_epoch_committees(Chain& chain, const FinalityState& state, std::uint64_t height,
                                     const BranchView& branch);

// The finality record after a block of any branch. Records built by the replay go into the
// chain's state cache; the one the walk starts from does not.
Result<SharedFinalityRecord, ChainError> finality_state_at(Chain& chain, const Hash256& block_id,
                                                           const PendingBlockData& pending);

// The state a block on the tip starts from (after the epoch-boundary step when its height
// opens an epoch), kept while the tip stays.
Result<std::shared_ptr<const FinalityState>, ChainError> next_finality_state(Chain& chain);

// Whether the key holds something in the next block's epoch that evidence could burn; the
// key set is kept while the tip stays.
Result<bool, ChainError> is_epoch_finality_key(Chain& chain, const BlsKey48& key);

// A block's undo record: the pending one, else the stored one.
Result<UndoRecord, ChainError> read_undo_record(const Chain& chain, const Hash256& block_id,
                                                const PendingBlockData& pending);
// Its cancels_parent flag alone, with read_undo_record's answers and errors, without the
// record's coins.
Result<bool, ChainError> read_undo_cancels_parent(const Chain& chain, const Hash256& block_id,
                                                  const PendingBlockData& pending);

// The work hash of an indexed block, or Corrupt "a voted block isn't indexed".
Result<Hash256, ChainError> voted_block_work_hash(const Chain& chain, const Hash256& block_id);

bool is_indexed(const Chain& chain, const Hash256& block_id);

// The (time, bits, algorithm) of the block and its ancestors, at most `count`, oldest
// first; ends early at genesis or at a block that is not indexed.
std::vector<WindowEntry> collect_recent_headers(const Chain& chain, const Hash256& start, std::size_t count);

// What a header check needs about a parent block: the algorithms of up to 100 blocks ending
// with it, each algorithm's latest height and up to 101 of its latest headers, the merged
// seed state after it, and the next height.
Result<PowWindows, ChainError> header_context(const Chain& chain, const Hash256& parent);

}  // namespace qmar::chain
