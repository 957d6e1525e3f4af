/*
 * Plans the next request for a branch whose headers were pre-synced. The branch first has to
 * qualify, by beating the active tip or as a near fork with enough work; that creates the proof
 * phase. Later calls drain the phase's download queue in batches and ask for more proven headers
 * when it is empty. Progress is kept in PresyncState between calls, so a call made while blocks
 * are outstanding yields an idle plan.
 */
#include "node/net/block_download.h"

#include <algorithm>
#include <optional>

#include "node/chain/chain_finality.h"
#include "node/chain/chain_queries.h"
#include "node/net/presync.h"

namespace qmar {

namespace {

std::uint64_t depth_above(std::uint64_t height, std::uint64_t fork_height) {
  return height > fork_height ? height - fork_height : 0;
}

std::optional<std::uint64_t> finalized(chain::Chain& chain) {
  auto f = chain::finalized_height(chain);
  if (!f.ok()) return std::nullopt;
  return *f;
}

// The part of the near-fork rules both forms share: short on both sides, and the branch's
// work since the fork at least the share of ours over the same heights.
bool near_and_heavy_enough(const PresyncState& state, const chain::Chain& chain) {
  const NetworkParams& params = chain.network();
  const std::uint64_t branch_height = state.branch.last_height;
  if (depth_above(branch_height, state.fork_height) > params.reorg_window) return false;
  if (depth_above(chain.tip_height(), state.fork_height) > params.reorg_window) return false;
  // Both sides are measured at the lower of the two heights, so our blocks above the branch's end
  // don't count against it: with our tip at 120 and the branch at 115, our work is read at 115.
  const std::uint64_t h = std::min(chain.tip_height(), branch_height);
  const chain::IndexEntry* ours = chain.entry(chain.active[h]);
  if (!ours) return false;
  const U512 our_work = ours->chain_work > state.fork_work ? ours->chain_work - state.fork_work : U512();
  return work_share_passes(state.branch.work, our_work, params.reorg_work_share_bp);
}

bool near_fork_with_announced_tip(const PresyncState& state, chain::Chain& chain) {
  // A full batch means more headers may follow, so the branch's end isn't known yet.
  if (!state.announced_tip || state.last_batch_full) return false;
  if (state.branch.last_id != state.announced_tip->tip) return false;
  auto justified = chain::justification_at_tip(chain);
  if (!justified.ok() || state.announced_tip->justified_epoch <= *justified) return false;
  const std::optional<std::uint64_t> f = finalized(chain);
  if (!f || state.fork_height < *f) return false;
  return near_and_heavy_enough(state, chain);
}

bool near_fork_below_finalized(const PresyncState& state, chain::Chain& chain) {
  const std::optional<std::uint64_t> f = finalized(chain);
  if (!f || state.fork_height >= *f || state.last_batch_full) return false;
  // A sum that wrapped is larger than any U512 minimum, so just an unwrapped total is compared.
  const auto [total, wrapped] = U512::overflowing_add(state.fork_work, state.branch.work);
  if (!wrapped && total < chain.network().min_chain_work) return false;
  return near_and_heavy_enough(state, chain);
}

SyncPlan more_headers_or_idle(const PresyncState& state, const chain::Chain& chain) {
  if (!state.last_batch_full) return SyncPlan{};
  return SyncPlan{SyncPlanKind::MoreHeaders, branch_locator(chain, state.branch.last_id)};
}

}  // namespace

bool work_share_passes(const U512& branch_work, const U512& our_work, std::uint64_t share_per_10000) {
  // Cross-multiplying at double width avoids both rounding and overflow. With a share of 6,000, a
  // branch of 60 against our 100 gives 600,000 on each side and passes.
  return U512::widening_mul(branch_work, U512(10'000)) >= U512::widening_mul(our_work, U512(share_per_10000));
}

std::vector<Hash256> branch_locator(const chain::Chain& chain, const Hash256& first) {
  std::vector<Hash256> ids;
  ids.push_back(first);
  for (const Hash256& id : chain::block_locator(chain)) {
    // The branch id takes one slot, so a full-length chain locator loses its tail here.
    if (ids.size() >= MAX_LOCATOR_IDS) break;
    ids.push_back(id);
  }
  return ids;
}

bool branch_beats_tip(const PresyncState& state, chain::Chain& chain) {
  const chain::IndexEntry* tip = chain.entry(chain.tip_id());
  if (!tip) return false;
  const auto [w, wrapped] = U512::overflowing_add(state.fork_work, state.branch.work);
  // Saturating keeps a wrapped sum from looking like a small one in the comparisons below.
  const U512 total = wrapped ? U512::max() : w;
  if (total < tip->chain_work) return false;
  if (total == tip->chain_work && tip->height >= state.branch.last_height) return false;
  if (const std::optional<std::uint64_t> f = finalized(chain); f && state.fork_height < *f) return false;
  return total >= chain.network().min_chain_work;
}

SyncPlan schedule_block_download(PresyncState& state, chain::Chain& chain) {
  if (!state.proof_phase) {
    if (branch_beats_tip(state, chain)) {
      // While a checkpoint is still to be met, even a qualifying branch gets header requests and
      // no proof phase.
      if (state.must_meet_checkpoint) return more_headers_or_idle(state, chain);
      state.near_fork_candidate = false;
    } else if (near_fork_with_announced_tip(state, chain) || near_fork_below_finalized(state, chain)) {
      if (state.must_meet_checkpoint) return more_headers_or_idle(state, chain);
      state.near_fork_candidate = true;
    } else {
      return more_headers_or_idle(state, chain);
    }
    auto fork = find_fork_point(chain, state.fork_id);
    if (!fork.ok()) return SyncPlan{};
    state.proof_phase = ProofPhase{};
    state.proof_phase->branch = std::move(fork).value();
  } else if (!state.near_fork_candidate && !branch_beats_tip(state, chain)) {
    return SyncPlan{};
  }

  ProofPhase& phase = *state.proof_phase;
  if (!phase.in_flight.empty()) {
    for (const Hash256& id : phase.in_flight) {
      // One block not yet indexed holds back the whole next batch.
      if (!chain.entry(id)) {
        state.waiting_for_blocks = true;
        return SyncPlan{};
      }
    }
    state.waiting_for_blocks = false;
  }
  std::vector<Hash256> batch;
  while (batch.size() < MAX_BLOCKS_PER_REQUEST && !phase.download_queue.empty()) {
    const Hash256 id = phase.download_queue.front();
    phase.download_queue.pop_front();
    // Ids indexed since they were queued are dropped without using up a place in the batch.
    if (!chain.entry(id)) batch.push_back(id);
  }
  // Copied before the batch is moved into the plan: the next call waits on these ids.
  phase.in_flight = batch;
  phase.in_flight_next = 0;
  if (!batch.empty()) return SyncPlan{SyncPlanKind::Blocks, std::move(batch)};
  // The queue is empty but the proven headers end below the pre-synced ones, so the next run is
  // asked for from where they end.
  if (phase.branch.last_height < state.branch.last_height)
    return SyncPlan{SyncPlanKind::ProvenHeaders, branch_locator(chain, phase.branch.last_id)};
  return SyncPlan{};
}

}  // namespace qmar
