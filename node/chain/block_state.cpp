/*
 * Works out what the index and store imply about a given block: its finality state, its undo
 * record and the windows the header checks need. finality_state_at walks back to the nearest known
 * record and replays forward through apply_block_to_finality_state; next_finality_state and
 * is_epoch_finality_key build on it for the block after the tip. Results are kept in
 * chain.state_cache, next_state and epoch_keys, the last two under the tip id they were made for.
 * Records passed as PendingBlockData are looked at before cache and store, and rows that ought to
 * exist but do not come back as corrupt errors.
 */
#include "node/chain/block_state.h"

#include <algorithm>
#include <array>
#include <utility>

#include "consensus/attestation_check.h"
#include "consensus/epoch.h"
#include "consensus/evidence_check.h"
#include "consensus/finality_records.h"
#include "consensus/genesis.h"
#include "consensus/merged_seeds.h"
#include "consensus/stake_changes_ffg.h"
#include "node/chain/store_keys.h"

namespace qmar::chain {
namespace {

// The first active block gives the domain its genesis id; before there is one, the id comes from
// the network parameters.
FfgDomain domain_of(const Chain& chain) {
  const NetworkParams& params = chain.network();
  return ffg_domain(params, chain.active.empty() ? genesis_block_id(params) : chain.active.front());
}

// The block of a replay step, which the index promises is stored.
Result<Block, ChainError> read_indexed_block(const Chain& chain, const Hash256& id) {
  auto block = QMAR_TRY(read_block(chain, id));
  if (!block) return Err{ChainError::corrupt(corrupt_text::BLOCK_HAS_NO_DATA)};
  return std::move(*block);
}

// The stored record of an epoch-boundary block, nothing when none is kept for it.
Result<SharedFinalityRecord, ChainError> read_stored_record(const Chain& chain, const Hash256& id) {
  auto stored = chain.store->store_get(ColumnFamily::meta, ffg_state_key(id));
  if (!stored.ok()) return Err{ChainError(stored.error())};
  // A null record is not an error here: finality_state_at takes it as a sign to keep walking back.
  if (!stored->has_value()) return SharedFinalityRecord{};
  auto record = decode_stored_state_record(**stored);
  if (!record.ok()) return Err{corrupt_from_decode_error(record.error())};
  return std::make_shared<const FinalityRecord>(std::move(record).value());
}

WindowEntry summary_of(const IndexEntry& e) { return WindowEntry{e.header.time, e.header.bits, e.header.algo}; }

ChainError ancestor_missing() { return ChainError::corrupt(corrupt_text::ANCESTOR_MISSING); }

}  // namespace

// Covers the epoch of `height` and the one before it. With epochs of 50 blocks, height 120 gives
// epochs 1 and 2, while height 30 gives epoch 0 alone, which also keeps epoch - 1 from wrapping.
// An epoch without a seed is left out of the result.
EpochCommittees get_epoch_committees(Chain& chain, const FinalityState& state, std::uint64_t height,
                                     const BranchView& branch) {
  EpochCommittees out;
  const NetworkParams& params = chain.network();
  const std::uint64_t length = params.finality_epoch_blocks;
  if (length == 0) return out;
  const std::uint64_t epoch = height / length;
  for (std::uint64_t e = height >= length ? epoch - 1 : epoch; e <= epoch; ++e) {
    auto seed = committee_seed(params, e, branch);
    if (!seed) continue;
    auto& cache = chain.state_cache;
    // The seed is part of the key, so branches with different seeds for the same epoch do not
    // share an entry.
    if (auto it = cache.committees.find(CommitteeKey{e, *seed}); it != cache.committees.end()) {
      out.emplace(e, it->second);
      continue;
    }
    auto lists = std::make_shared<const std::vector<Committee>>(epoch_committees(state, params, e, *seed));
    // The cache and the result share one list, so the result stays valid whatever happens to the
    // cache entry later.
    cache_epoch_committees(cache, e, *seed, lists);
    out.emplace(e, std::move(lists));
  }
  return out;
}

// `previous` must be the record at the block's parent, and height at least 1, since height - 1 is
// used unguarded. The work is done on a copy of the state, so an error leaves `previous` as it
// was. The steps below each see the state the former ones left, and their order is part of the
// result.
Result<AppliedBlock, ChainError> apply_block_to_finality_state(Chain& chain, const FinalityRecord& previous,
                                                               const Block& block, std::uint64_t height,
                                                               bool cancels_parent, bool check_signatures,
                                                               bool keep_snapshot) {
  const NetworkParams& params = chain.network();
  const ChainBranchView branch(chain, block.header.parent, height - 1);
  AppliedBlock out;
  FinalityState& state = out.record.state;
  state = previous.state;

  // The parent's effects are undone first, from the extras and burns kept in its record; that is
  // why a record holds more than the state. The burns this returns open the new record's list, and
  // those from evidence are appended later.
  if (cancels_parent) {
    auto burns = revert_cancelled_parent(state, params, height, previous.extras, previous.burns);
    if (!burns.ok()) return Err{ChainError::invalid(burns.error())};
    out.record.burns = std::move(burns).value();
  }
  const std::uint64_t length = params.finality_epoch_blocks;
  if (length != 0 && height % length == 0) process_epoch_boundary(state, params, height / length, branch);
  const std::uint64_t interval = params.stake_snapshot_interval;
  // Taken after the epoch boundary but before this block's own attestations, spends and evidence.
  if (keep_snapshot && interval != 0 && height % interval == 0) out.snapshot = state;

  // Read before the block's attestations are applied, so an attestation in the same block cannot
  // change which voters count as having missed.
  for (const BlockVote& vote : block.votes)
    if (stake_missed_finality_duty(state, params, height, vote.stake)) out.missed_duty_voters.insert(vote.stake);

  const FfgDomain domain = domain_of(chain);
  if (!block.attestations.empty()) {
    const EpochCommittees committees = get_epoch_committees(chain, state, height, branch);
    // The pointer it returns leads into lists that `committees` keeps alive, so it must not be
    // kept beyond this scope. An epoch not held or a slot past the end gives null.
    const CommitteeLookup lookup = [&](std::uint64_t epoch, std::uint32_t slot) -> const Committee* {
      auto it = committees.find(epoch);
      if (it == committees.end() || slot >= it->second->size()) return nullptr;
      return &(*it->second)[slot];
    };
    for (const Attestation& attestation : block.attestations) {
      auto applied = apply_attestation(state, params, domain, height, attestation, branch, lookup, check_signatures);
      if (!applied.ok()) return Err{ChainError::invalid(applied.error())};
    }
  }

  const std::vector<StakeChange> changes = collect_block_coin_changes(block.transactions);
  // Spends come before evidence because process_evidence takes the extras they produce.
  auto extras = apply_stake_spends(state, params, height, changes);
  if (!extras.ok()) return Err{ChainError::invalid(extras.error())};
  out.record.extras = std::move(extras).value();

  for (const Evidence& evidence : block.evidence) {
    auto burns = process_evidence(state, params, domain, height, evidence, out.record.extras, check_signatures);
    if (!burns.ok()) return Err{ChainError::invalid(burns.error())};
    out.record.burns.insert(out.record.burns.end(), burns->begin(), burns->end());
  }
  return out;
}

// Collects blocks on the way back until a record turns up, then applies them oldest first. With
// epochs of 50 blocks and empty caches, block 103 puts 103, 102 and 101 on the path, loads the
// stored record of 100 and replays 101 to 103. If 100 has no stored record it joins the path and
// the walk goes on.
Result<SharedFinalityRecord, ChainError> finality_state_at(Chain& chain, const Hash256& block_id,
                                                           const PendingBlockData& pending) {
  const std::uint64_t length = chain.network().finality_epoch_blocks;
  struct Step {
    Hash256 id;
    std::uint64_t height;
  };
  std::vector<Step> path;
  SharedFinalityRecord record;
  Hash256 current = block_id;
  while (!record) {
    if (auto it = pending.finality_records.find(current); it != pending.finality_records.end()) {
      record = it->second;
      break;
    }
    if ((record = finality_cache_find(chain.state_cache, current))) break;
    const IndexEntry* entry = chain.entry(current);
    if (!entry) return Err{corrupt_index_gap()};
    // Genesis ends the walk with a fresh state, so its block is not replayed.
    if (entry->height == 0) {
      record = std::make_shared<const FinalityRecord>(FinalityRecord{new_finality_state(), {}, {}});
      break;
    }
    // The store is asked only at epoch boundaries, and a length of 0 skips it, which also avoids
    // dividing by zero.
    if (length != 0 && entry->height % length == 0) {
      record = QMAR_TRY(read_stored_record(chain, current));
      if (record) break;
    }
    path.push_back(Step{current, entry->height});
    current = entry->header.parent;
  }

  for (auto step = path.rbegin(); step != path.rend(); ++step) {
    const Block block = QMAR_TRY(read_indexed_block(chain, step->id));
    // Each replayed block needs an undo record, pending or stored; without one the whole call
    // fails as corrupt.
    const bool cancels_parent = QMAR_TRY(read_undo_cancels_parent(chain, step->id, pending));
    AppliedBlock applied =
        QMAR_TRY(apply_block_to_finality_state(chain, *record, block, step->height, cancels_parent, false, false));
    record = std::make_shared<const FinalityRecord>(std::move(applied.record));
    // Steps are cached as they complete, so a later call for a nearby block has a shorter walk,
    // even if this one fails further on.
    finality_cache_insert(chain.state_cache, step->id, record);
  }
  return record;
}

// The state at the tip does not include the boundary step of the next block, so that step is run
// here. With 100 active blocks, heights 0 to 99, and epochs of 50, the next height is 100 and the
// boundary of epoch 2 is processed. It changes a copy, because the record at the tip is shared
// with the cache.
Result<std::shared_ptr<const FinalityState>, ChainError> next_finality_state(Chain& chain) {
  const Hash256 tip = chain.tip_id();
  if (chain.next_state && chain.next_state->first == tip) return chain.next_state->second;
  const SharedFinalityRecord record = QMAR_TRY(finality_state_at(chain, tip, PendingBlockData{}));
  auto state = std::make_shared<FinalityState>(record->state);
  const std::uint64_t next_height = chain.active.size();
  const std::uint64_t length = chain.network().finality_epoch_blocks;
  if (length != 0 && next_height % length == 0)
    process_epoch_boundary(*state, chain.network(), next_height / length, ChainBranchView(chain, tip, next_height - 1));
  chain.next_state.emplace(tip, state);
  return std::shared_ptr<const FinalityState>(std::move(state));
}

Result<bool, ChainError> is_epoch_finality_key(Chain& chain, const BlsKey48& key) {
  const Hash256 tip = chain.tip_id();
  // The key set is built once for each tip and rebuilt when the tip id differs, so repeated
  // queries cost one set lookup.
  if (!chain.epoch_keys || chain.epoch_keys->first != tip) {
    const auto state = QMAR_TRY(next_finality_state(chain));
    auto keys = std::make_shared<const std::set<BlsKey48>>(
        punishable_keys_if_on(*state, chain.network(), chain.active.size()));
    chain.epoch_keys.emplace(tip, std::move(keys));
  }
  return chain.epoch_keys->second->contains(key);
}

// A missing record is an error and not an empty result, so callers should ask only for blocks that
// have one.
Result<UndoRecord, ChainError> read_undo_record(const Chain& chain, const Hash256& block_id,
                                                const PendingBlockData& pending) {
  if (auto it = pending.undo_records.find(block_id); it != pending.undo_records.end()) return it->second;
  auto stored = chain.store->store_get(ColumnFamily::undo, id_key(block_id));
  if (!stored.ok()) return Err{ChainError(stored.error())};
  if (!stored->has_value()) return Err{ChainError::corrupt(corrupt_text::NO_UNDO_RECORD)};
  auto record = decode_exact(**stored, decode_undo_record);
  if (!record.ok()) return Err{corrupt_from_decode_error(record.error())};
  return std::move(record).value();
}

// Looks in the same places as read_undo_record but hands back the flag alone, which is all the
// replay needs.
Result<bool, ChainError> read_undo_cancels_parent(const Chain& chain, const Hash256& block_id,
                                                  const PendingBlockData& pending) {
  if (auto it = pending.undo_records.find(block_id); it != pending.undo_records.end()) return it->second.cancels_parent;
  auto stored = chain.store->store_get(ColumnFamily::undo, id_key(block_id));
  if (!stored.ok()) return Err{ChainError(stored.error())};
  if (!stored->has_value()) return Err{ChainError::corrupt(corrupt_text::NO_UNDO_RECORD)};
  auto flag = decode_exact(**stored, decode_undo_cancels_parent);
  if (!flag.ok()) return Err{corrupt_from_decode_error(flag.error())};
  return *flag;
}

// Returns the value add_block stored in the entry, as working it out again would need the
// proof-of-work hash.
Result<Hash256, ChainError> voted_block_work_hash(const Chain& chain, const Hash256& block_id) {
  const IndexEntry* entry = chain.entry(block_id);
  if (!entry) return Err{ChainError::corrupt(corrupt_text::VOTED_BLOCK_NOT_INDEXED)};
  return entry->work_hash;
}

bool is_indexed(const Chain& chain, const Hash256& block_id) { return chain.entry(block_id) != nullptr; }

// Returns summaries oldest first, ending with `start`. Near genesis the list is shorter: from
// height 3 with a count of 11 it holds heights 0 to 3. A gap in the index also just ends the list,
// where header_context would report an error.
std::vector<WindowEntry> collect_recent_headers(const Chain& chain, const Hash256& start, std::size_t count) {
  std::vector<WindowEntry> out;
  // A count from a caller never reserves more than the index could fill.
  out.reserve(std::min(count, chain.index.size()));
  Hash256 current = start;
  while (out.size() < count) {
    const IndexEntry* entry = chain.entry(current);
    if (!entry) break;
    out.push_back(summary_of(*entry));
    if (entry->height == 0) break;
    current = entry->header.parent;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Builds the windows for a child of `parent`. The walks go from newest to oldest, and the lists
// are reversed at the end so that they run oldest first.
Result<PowWindows, ChainError> header_context(const Chain& chain, const Hash256& parent) {
  const IndexEntry* block = chain.entry(parent);
  if (!block) return Err{ancestor_missing()};
  PowWindows out;

  // The block and the ancestors the walk for the recent algorithms visits, nearest first:
  // below[k] is k blocks below `block`, and its id is below[k - 1]'s parent (`parent` for
  // the block itself). Each algorithm's window walks down the same ancestors, one of that
  // algorithm's blocks and its parent at a time, so it takes them from here where the id
  // matches instead of looking each up in the index again: on a chain of one algorithm that
  // was some two hundred lookups a block, most of the time of a context.
  std::array<const IndexEntry*, MAX_RECENT_ALGOS + 1> below{};
  std::size_t known = 0;
  below[known++] = block;
  const IndexEntry* current = block;
  // Genesis is kept in `below` but its algorithm is not listed. From a parent at height 2 the list
  // gets the algorithms of 2 and 1, and `below` holds 2, 1 and 0. There is thus one more ancestor
  // than algorithms, which is why the array has the extra place.
  while (out.recent_algos.size() < MAX_RECENT_ALGOS && current->height != 0) {
    out.recent_algos.push_back(current->header.algo);
    current = chain.entry(current->header.parent);
    if (!current) return Err{ancestor_missing()};
    below[known++] = current;
  }
  std::reverse(out.recent_algos.begin(), out.recent_algos.end());
  const auto id_below = [&](std::size_t k) -> const Hash256& { return k == 0 ? parent : below[k - 1]->header.parent; };

  for (std::size_t a = 0; a < POW_ALGORITHM_COUNT; ++a) {
    AlgoWindow& window = out.algos[a];
    std::optional<Hash256> next = block->algo_tips[a];
    // Where the next entry can be among the known ancestors: at `from` or deeper, since an
    // algorithm's tip at a block is that block or one of its ancestors.
    std::size_t from = 0;
    while (next) {
      if (window.entries.size() >= MAX_WINDOW_ENTRIES) break;
      // Once an entry lies deeper than the known ancestors, `at` ends at or beyond `known`, and
      // from then on each lookup goes to the index.
      std::size_t at = from;
      while (at < known && id_below(at) != *next) ++at;
      const IndexEntry* entry = at < known ? below[at] : chain.entry(*next);
      if (!entry) return Err{ancestor_missing()};
      // The first entry visited is the algorithm's newest block, so last_height is its height and
      // is not overwritten by older ones.
      if (!window.has_block) {
        window.has_block = true;
        window.last_height = entry->height;
      }
      window.entries.push_back(summary_of(*entry));
      // The step goes through the parent because an entry's own tip for its algorithm is itself.
      // With a parent block at height 10 and this algorithm's blocks at 9 and 6, entry 9 is
      // below[1], and below[2] at height 8 names block 6 as the next.
      const IndexEntry* up = at + 1 < known ? below[at + 1] : chain.entry(entry->header.parent);
      if (!up) return Err{ancestor_missing()};
      next = up->algo_tips[a];
      from = at + 1;
    }
    std::reverse(window.entries.begin(), window.entries.end());
  }

  // The seed state is stored only under the block that last brought a merged seed, so it is read
  // by seed_tip and not by `parent`. Without a seed_tip the default state stays.
  if (block->seed_tip) {
    auto stored = chain.store->store_get(ColumnFamily::seeds, id_key(*block->seed_tip));
    if (!stored.ok()) return Err{ChainError(stored.error())};
    if (!stored->has_value()) return Err{ChainError::corrupt(corrupt_text::MERGED_SEED_MISSING)};
    auto seeds = decode_exact(**stored, decode_merged_seed_state);
    if (!seeds.ok()) return Err{corrupt_from_decode_error(seeds.error())};
    out.seeds = std::move(seeds).value();
  }
  // The height of the block about to be checked, one above the parent.
  out.height = block->height + 1;
  return out;
}

}  // namespace qmar::chain
