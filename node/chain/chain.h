// The Chain: the chain state over its store, one per process. The node keeps it behind its
// chain lock; every field here is read and changed only by a thread that holds that lock,
// except the proof-of-work cache and checker, shared handles with their own mutexes that peer
// sessions take under the chain lock and use after releasing it.
//
// The caches (marked "cache") hold values keyed by what never changes meaning (block ids,
// tip ids), are bounded, start empty at open and are never written to the store.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/siphash.h"
#include "consensus/block_check.h"
#include "consensus/finality_records.h"
#include "consensus/finality_state.h"
#include "consensus/params.h"
#include "consensus/stake.h"
#include "node/chain/chain_error.h"
#include "node/chain/finality_cache.h"
#include "node/chain/block_id_hasher.h"
#include "node/chain/index_entry.h"
#include "node/chain/meta_records.h"
#include "node/chain/pow_check_context.h"
#include "node/chain/signature_pool.h"
#include "node/chain/store.h"
#include "pow-algos/pow_cache.h"

namespace qmar::chain {

using BlockIndex = std::unordered_map<Hash256, IndexEntry, BlockIdHasher>;

// What the contents check of a block worked out, under the block's id: its id commits to
// every transaction with its witness, so any block of that id whose contents passed holds
// the same transactions, the copy read back from the store included.
struct CheckedBlockRecord {
  Hash256 id;
  CheckedContents contents;
};

// A PowCache with its own lock.
struct SharedPowCache {
  SharedPowCache(std::uint64_t randomx_capacity, std::uint64_t kawpow_capacity)
      : cache(randomx_capacity, kawpow_capacity, pow_engines()) {}
  std::mutex mutex;
  PowCache cache;
};

// The chain's own proof-of-work cache: one RandomX machine and two KawPow contexts.
inline constexpr std::uint64_t CHAIN_POW_CACHE_RANDOMX = 1;
inline constexpr std::uint64_t CHAIN_POW_CACHE_KAWPOW = 2;

// At most this many period snapshots are kept; the map is emptied whole when it holds more
// than one less before an insert.
inline constexpr std::size_t PERIOD_SNAPSHOT_CACHE_LIMIT = 12;
// Block ids tip choice has examined, at most.
inline constexpr std::size_t CHECKED_BLOCKS_LIMIT = 64;

// A tip switch that takes off and puts on more blocks than this together goes in stages of
// at most this many blocks, each committed on its own. A plan holds about 3 MB for a full
// block whose transactions make many outputs, and its commit batch about as much again, so
// 64 blocks keep a stage below about 200 MB of plan and 400 MB at its commit's peak, where a
// whole switch of 2 x 2880 blocks would need some 16 GB and could never finish on a small
// machine. Shorter switches, every one in ordinary running, keep their one plan and batch.
inline constexpr std::uint64_t SWITCH_STAGE_BLOCKS = 64;

// A conflict record carries at most this many votes.
inline constexpr std::size_t MAX_CONFLICT_VOTES = 4096;

struct Chain {
  Chain(std::unique_ptr<ChainStore> store, const NetworkParams& params);
  Chain(Chain&&) = default;
  Chain& operator=(Chain&&) = default;

  // Element h is the id of the active block at height h: genesis first, the tip last;
  // never empty once loaded.
  std::vector<Hash256> active;
  // Every entry of column "index", kept in step with the store.
  BlockIndex index;
  std::unique_ptr<ChainStore> store;
  // Shared, read-only, and outlives the chain (the built-in records are static).
  const NetworkParams* params;

  ChainTotals totals;        // meta "totals"
  FundTotals fund_totals;    // meta "fund-totals", counted at the tip
  // The fund totals could not be recounted after a stored tip change: `fund_totals` are
  // not the tip's, and the store's "fund-totals" names an older tip, so the next open
  // recounts them.
  bool fund_totals_stale = false;
  std::uint64_t final_epoch = 0;               // meta "ffg-final"; 0 when absent
  std::optional<FinalityConflict> conflict;    // meta "ffg-conflict"

  // meta "staged-switch": where a switch in stages is on its way to, and by which route,
  // from its first committed stage until the commit of a tip that is not one of its stages.
  std::optional<StagedSwitch> staged_switch;
  // Blocks a switch takes off and puts on in one plan at most; longer switches go in stages.
  std::uint64_t switch_stage_blocks = SWITCH_STAGE_BLOCKS;

  std::set<Hash256> checked_blocks;  // tip choice's examined ids; empty at open
  // The held conflict record with the attestations of its branch signed by keys this node's
  // chain knows (the evidence against them), when the record was made from a full plan.
  std::optional<std::pair<FinalityConflict, std::vector<SignedFinalityVote>>> conflict_branch;

  // Where the chain reports what it mended on its own (a failed recount); nullptr for
  // silence.
  std::FILE* warnings = stderr;

  // Taken as a second handle by peer sessions, which check proofs of work with it after
  // releasing the chain lock.
  std::shared_ptr<SharedPowCache> pow_cache;
  // Locked around the header check by add_block; peer sessions take a second handle under
  // the chain lock and queue the RandomX hashes of blocks they are about to hand in.
  std::shared_ptr<PowChecker> pow_checker;

  // The workers that check a connected block's input signatures, made on first use with one
  // per core; a chain made with `serial_signatures` set checks every signature on the
  // calling thread instead (the path the parallel one is tested against).
  std::shared_ptr<SignaturePool> signature_pool;
  bool serial_signatures = false;

  // cache: period snapshots read from meta "snapshot:" + id.
  std::map<Hash256, std::shared_ptr<const StakeSnapshot>> period_snapshots;
  // cache: finality records by block id and epoch committees (finality_state_at, the
  // commit and the committee lookups).
  FinalityStateCache state_cache;
  // cache: finality records of blocks on other branches, for tip choice.
  FinalityStateCache branch_state_cache;
  // cache: the finality state a block after the tip starts from, while the tip id matches.
  std::optional<std::pair<Hash256, std::shared_ptr<const FinalityState>>> next_state;
  // cache: what the contents check of the block added last worked out, so that connecting
  // it next neither hashes its transactions nor parses their keys again. One block only.
  std::shared_ptr<const CheckedBlockRecord> last_checked;
  // cache: the next block's epoch key set, while the tip id matches.
  std::optional<std::pair<Hash256, std::shared_ptr<const std::set<BlsKey48>>>> epoch_keys;

  const NetworkParams& network() const { return *params; }
  const Hash256& tip_id() const { return active.back(); }
  std::uint64_t tip_height() const { return active.size() - 1; }
  // The entry of an indexed block, or nullptr.
  const IndexEntry* entry(const Hash256& id) const;
};

// Sets the invalid flag of every listed block that is indexed (others are skipped), in
// memory and in column "index", in one batch. The flags stay set in memory when the write
// fails.
Result<void, ChainError> flag_blocks_invalid(Chain& chain, const std::vector<Hash256>& ids);

}  // namespace qmar::chain
