/*
 * Turns a decoded block into a stored index entry and hands its id to a callback that may move the
 * tip. add_block finds the parent, checks the header with the windows from header_context, or
 * takes the result kept in pow_checker, then checks the body and writes to the store before it
 * touches the index. The in-memory chain relies on the caller's chain lock, while pow_checker has
 * its own mutex, taken around each use. The remaining functions work on the same index without
 * adding blocks to it.
 */
#include "node/chain/add_block.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "consensus/block_check.h"
#include "consensus/checked_block.h"
#include "consensus/evidence_check.h"
#include "consensus/genesis.h"
#include "consensus/merged_seeds.h"
#include "consensus/pow_check.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_queries.h"
#include "node/chain/coin_views.h"
#include "node/chain/store_keys.h"

namespace qmar::chain {
namespace {

// More chain work than the tip's, or as much at a greater height.
bool beats_tip(const Chain& chain, const IndexEntry& entry) {
  // With no tip entry any candidate wins. An exact tie loses, so the current tip stays: against a
  // tip of work 500 at height 20, a candidate of 500 at 21 wins and 500 at 20 does not.
  const IndexEntry* tip = chain.entry(chain.tip_id());
  if (!tip) return true;
  if (entry.chain_work != tip->chain_work) return entry.chain_work > tip->chain_work;
  return entry.height > tip->height;
}

// `otherwise` is the kind reported when there is no callback or the candidate does not win. An
// error from the callback goes straight to the caller, although the block is already indexed by
// then.
Result<AddBlockOutcome, ChainError> offer(Chain& chain, const Hash256& id, const TipFollowUp& follow_up,
                                          AddBlockOutcome::Kind otherwise) {
  AddBlockOutcome out;
  out.id = id;
  out.kind = otherwise;
  if (!follow_up) return out;
  auto change = QMAR_TRY(follow_up(chain, id));
  if (change) {
    out.kind = AddBlockOutcome::Kind::TipChanged;
    out.change = std::move(*change);
  }
  return out;
}

bool is_randomx(const BlockHeader& header) { return header.algo == static_cast<std::uint8_t>(PowAlgorithm::randomx); }

}  // namespace

// m_block points either at the caller's block, which must then outlive this object, or into
// m_read; a copy would still point into the first object, hence the deleted copies. A read error
// and a missing block both leave it null.
ChangedBlock::ChangedBlock(const Chain& chain, const Hash256& id, const HeldBlock& held) {
  if (held.block != nullptr && held.id == id) {
    m_block = held.block;
    return;
  }
  auto read = read_block(chain, id);
  if (!read.ok() || !*read) return;
  m_read = std::move(**read);
  m_block = &*m_read;
}

// Walks parent links only until it meets the active chain. With a branch that left the active
// chain after height 99 and a tip at 102, a request for 90 steps through 102, 101 and 100, finds
// 99 active and returns active[90]; a request for 100 ends on the branch's own block.
std::optional<Hash256> ancestor_at_height(const Chain& chain, const Hash256& id, std::uint64_t height) {
  Hash256 current = id;
  for (;;) {
    const IndexEntry* entry = chain.entry(current);
    // This test also keeps active[height] below in bounds, since from here on height is at most
    // entry->height.
    if (!entry || entry->height < height) return std::nullopt;
    // On the active chain the answer is one lookup away.
    if (entry->height < chain.active.size() && chain.active[entry->height] == current) return chain.active[height];
    if (entry->height == height) return current;
    current = entry->header.parent;
  }
}

Result<AddBlockOutcome, ChainError> add_block(Chain& chain, const Block& block, std::uint64_t now,
                                              const TipFollowUp& follow_up) {
  return add_block(chain, block, block_id(block), now, follow_up);
}

Result<AddBlockOutcome, ChainError> add_block(Chain& chain, const Block& block, const Hash256& id, std::uint64_t now,
                                              const TipFollowUp& follow_up) {
  const NetworkParams& params = chain.network();

  // A block can be indexed without being the tip, for instance when an earlier follow-up failed or
  // none was given. Adding it again skips the checks and only repeats the offer, if it still beats
  // the tip.
  if (const IndexEntry* known = chain.entry(id)) {
    if (known->invalid) return Err{ChainError::known_invalid()};
    if (beats_tip(chain, *known)) return offer(chain, id, follow_up, AddBlockOutcome::Kind::Known);
    AddBlockOutcome out;
    out.id = id;
    return out;
  }

  const Hash256& parent_id = block.header.parent;
  const IndexEntry* parent = chain.entry(parent_id);
  if (!parent) return Err{ChainError::orphan()};
  if (parent->invalid) return Err{ChainError::invalid_parent()};
  // Copied: the index may grow (and move its entries) before this function is done.
  const IndexEntry parent_entry = *parent;

  const std::uint64_t height = parent_entry.height + 1;
  // The parent is indexed, so a broken walk to its ancestor is reported as corruption of this
  // node's data and not as a fault of the block.
  const auto native_seed = ancestor_at_height(chain, parent_id, native_seed_height(height));
  if (!native_seed) return Err{ChainError::corrupt(corrupt_text::ANCESTOR_MISSING)};
  const bool merged_seed = is_randomx(block.header) && block.header.extra != *native_seed;

  // A header sync may have checked this header in full already, against the same ancestors
  // (its id commits to them): then its proof of work is not hashed again, nor its context
  // rebuilt unless a merged seed needs the windows. The record is found by the block id, so
  // it vouches for this block's proof only where the id commits to the proof: an id of the
  // older header format is the header's hash alone, and the same id may come with any proof.
  std::optional<CheckedHeader> checked_before;
  if (header_format(block.header.version) >= HEADER_FORMAT_5) {
    // The guard ends with this scope, because the full header check below takes the same mutex
    // again.
    std::lock_guard lock(chain.pow_checker->mutex);
    checked_before = chain.pow_checker->checked.find(id, now);
  }

  HeaderCheckContext context;
  // Without a merged seed, a header checked before leaves the windows empty. Nothing below reads
  // them in that case, as the work comes from the kept record too.
  if (!checked_before || merged_seed) context.windows = QMAR_TRY(header_context(chain, parent_id));
  Hash256 pow_hash;
  if (checked_before) {
    pow_hash = checked_before->pow_hash;
  } else {
    context.recent = collect_recent_headers(chain, parent_id, MEDIAN_TIME_WINDOW);
    context.expected_seed = *native_seed;
    // Held for the whole check, since the hasher works on the checker's shared cache and queue.
    std::lock_guard lock(chain.pow_checker->mutex);
    PowCheckContext hasher(chain.pow_checker->cache, chain.pow_checker->queue);
    auto checked = check_header(block.header, block.pow_proof, parent_id, context, now, hasher, params);
    if (!checked.ok()) return Err{ChainError::invalid(checked.error())};
    pow_hash = *checked;
  }

  // These checks run on both paths: the kept record gives only the proof hash and the work, and
  // says nothing of the block's body.
  if (auto r = check_block_finality_data(block, params); !r.ok()) return Err{ChainError::invalid(r.error())};
  auto contents = identify_and_check_block_contents(block, parent_entry.header.filter_root, parallel_checks_of(chain));
  if (!contents.ok()) return Err{ChainError::invalid(contents.error())};

  U256 work;
  if (checked_before) {
    work = checked_before->work;
  } else {
    auto computed = normalized_block_work(block, parent_entry.header, parent_entry.height, context.windows, params);
    if (!computed.ok()) return Err{ChainError::invalid(computed.error())};
    work = *computed;
  }

  std::optional<MergedSeedState> new_seeds;
  if (merged_seed) {
    auto seeds = apply_merged_seed(context.windows.seeds, block.header.extra, height);
    if (!seeds.ok()) return Err{ChainError::invalid(seeds.error())};
    new_seeds = std::move(seeds).value();
  }

  // Overflow is returned as corrupt, not as an invalid block. The sum is what beats_tip compares:
  // a parent at 1000 and a work of 50 give 1050.
  const auto chain_work = checked_add(parent_entry.chain_work, U512(work));
  if (!chain_work) return Err{ChainError::corrupt(corrupt_text::CHAIN_WORK_OVERFLOW)};

  IndexEntry entry;
  entry.header = block.header;
  entry.height = height;
  entry.chain_work = *chain_work;
  // Each entry carries the nearest block of each algorithm, itself included, which lets
  // header_context jump from one block of an algorithm to the next.
  entry.algo_tips = parent_entry.algo_tips;
  if (block.header.algo < ALGORITHM_COUNT) entry.algo_tips[block.header.algo] = id;
  entry.has_proof = !block.pow_proof.is_none();
  // Names the latest block on this branch that brought a merged seed. If block 10 brings one and
  // 11 and 12 do not, all three point at 10, and only 10 has a row in the seeds column.
  entry.seed_tip = new_seeds ? std::optional<Hash256>(id) : parent_entry.seed_tip;
  entry.proof_digest = pow_proof_digest(block.pow_proof);
  entry.work_hash = work_hash(block.header, pow_hash);

  std::vector<StoreOp> ops;
  ops.push_back(put_op(ColumnFamily::blocks, id_key(id), encode_block(block)));
  ops.push_back(put_op(ColumnFamily::index, id_key(id), index_entry_bytes(entry)));
  if (entry.has_proof) {
    Encoder proof;
    encode_pow_proof(block.pow_proof, proof);
    ops.push_back(put_op(ColumnFamily::proofs, id_key(id), std::move(proof).take()));
  }
  if (new_seeds) {
    Encoder seeds;
    encode_merged_seed_state(*new_seeds, seeds);
    ops.push_back(put_op(ColumnFamily::seeds, id_key(id), std::move(seeds).take()));
  }
  // The store goes first: when the write fails, the index and last_checked are still as they were.
  if (auto written = chain.store->store_write(ops); !written.ok()) return Err{ChainError(written.error())};
  chain.index.insert_or_assign(id, std::move(entry));
  chain.last_checked = std::make_shared<const CheckedBlockRecord>(CheckedBlockRecord{id, std::move(contents).value()});
  // The kept result is spent, because a repeat of this id now ends at the index lookup at the top.
  if (checked_before) {
    std::lock_guard lock(chain.pow_checker->mutex);
    chain.pow_checker->checked.erase(id);
  }

  return offer(chain, id, follow_up, AddBlockOutcome::Kind::Indexed);
}

// Runs the lookups before the context check and returns nothing at the first step that does not
// fit. The block is not added and no proof is hashed here.
std::optional<SeedPreparation> check_header_in_context(Chain& chain, const Block& block, std::uint64_t now) {
  if (!is_randomx(block.header) || block.pow_proof.kind() != PowProof::Kind::Monero) return std::nullopt;
  if (chain.entry(block_id(block))) return std::nullopt;
  const Hash256& parent_id = block.header.parent;
  const IndexEntry* parent = chain.entry(parent_id);
  if (!parent) return std::nullopt;
  const std::uint64_t height = parent->height + 1;
  const auto native_seed = ancestor_at_height(chain, parent_id, native_seed_height(height));
  if (!native_seed || block.header.extra == *native_seed) return std::nullopt;

  auto windows = header_context(chain, parent_id);
  if (!windows.ok()) return std::nullopt;
  auto admission = check_merged_seed(windows->seeds, block.header.extra, height);
  if (!admission.ok() || admission->kind == SeedAdmission::Kind::LiveTracked) return std::nullopt;
  {
    // Locked for the lookup alone, so the checker is free during the context check that follows.
    std::lock_guard lock(chain.pow_checker->mutex);
    if (chain.pow_checker->cache.has_randomx_vm(block.header.extra)) return std::nullopt;
  }

  SeedPreparation out;
  out.context.recent = collect_recent_headers(chain, parent_id, MEDIAN_TIME_WINDOW);
  // Empties `windows`, so the seed admission check above has to come before it.
  out.context.windows = std::move(windows).value();
  out.context.expected_seed = *native_seed;
  if (!check_header_context(block.header, parent_id, out.context, now, chain.network()).ok()) return std::nullopt;
  out.height = height;
  out.native_seed = *native_seed;
  return out;
}

// Compares no chain work: the caller must pass the candidate that is to be kept. The store is
// written from a copy before chain.conflict changes, so a failed write leaves the old record in
// memory.
Result<bool, ChainError> record_ffg_conflict(Chain& chain, const Hash256& candidate, std::uint64_t conflict_epoch,
                                             const Hash256& conflict_block) {
  if (!chain.conflict || chain.conflict->conflict_epoch != conflict_epoch ||
      chain.conflict->conflict_block != conflict_block) {
    return false;
  }
  if (chain.conflict->candidate == candidate) return true;
  FinalityConflict updated = *chain.conflict;
  updated.candidate = candidate;
  std::vector<StoreOp> ops;
  ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::FFG_CONFLICT), finality_conflict_bytes(updated)));
  if (auto written = chain.store->store_write(ops); !written.ok()) return Err{ChainError(written.error())};
  chain.conflict = updated;
  return true;
}

std::optional<std::set<BlsKey48>> check_finality_record(const NetworkParams& params, const FinalityState* state,
                                                        std::uint64_t height, const Evidence& evidence) {
  const Evidence items[] = {evidence};
  if (!check_finality_data({}, items, 0, params).ok()) return std::nullopt;
  if (!state || !state->activation_epoch) return std::nullopt;
  // Votes may be one epoch older than activation: with activation at 5 the oldest target is 4, and
  // a pair with targets 3 and 6 gives nothing. The test for 0 stops the unsigned subtraction from
  // wrapping.
  const std::uint64_t oldest = *state->activation_epoch > 0 ? *state->activation_epoch - 1 : 0;
  if (std::min(evidence.first.vote.target_epoch, evidence.second.vote.target_epoch) < oldest) return std::nullopt;
  // The evidence is applied to a copy, so the caller's state keeps its stakes. Keys are then
  // looked up by burnt outpoint in that copy, and a burn whose stake is not found there adds no
  // key.
  FinalityState copy = *state;
  auto burns = process_evidence(copy, params, genesis_ffg_domain(params), height, evidence, FinalityExtras{}, true);
  if (!burns.ok()) return std::nullopt;
  std::set<BlsKey48> keys;
  for (const BurnEntry& burn : *burns) {
    if (const FinalityStake* stake = copy.stakes.get(burn.outpoint)) keys.insert(stake->finality_key);
  }
  return keys;
}

}  // namespace qmar::chain
