/*
 * Picks a height from numbers alone, then gathers what a checkpoint at that height needs from the
 * chain. pick_release_checkpoint reads the tip, finalized height and period, lets
 * choose_checkpoint_height decide, and looks up the block's index entry, stake root and undo
 * record. The first lookup that fails ends the run with an error text, so a checkpoint is returned
 * complete or not at all.
 */
#include "node/net/release_checkpoint.h"

#include <algorithm>

#include "node/chain/block_state.h"
#include "node/chain/chain_finality.h"
#include "node/chain/chain_queries.h"
#include "node/chain/connect_block.h"

namespace qmar {
namespace {

std::string gap() { return "active chain has a gap"; }

std::string n(std::uint64_t v) { return std::to_string(v); }

}  // namespace

Result<CheckpointHeight, std::string> choose_checkpoint_height(std::uint64_t tip, std::uint64_t final_height,
                                                               std::uint64_t period,
                                                               std::optional<std::uint64_t> requested) {
  std::uint64_t h = 0;
  bool is_final = false;
  if (requested) {
    h = *requested;
    // period must not be 0, as it divides here and below; pick_release_checkpoint raises it to at
    // least 1.
    if (h == 0 || h % period != 0)
      return Err{"height " + n(h) + " isn't at a voter period's start (a multiple of " + n(period) + " above 0)"};
    if (h > tip) return Err{"height " + n(h) + " is beyond the chain tip (" + n(tip) + ")"};
    // The subtraction can't wrap, since an h above the tip was refused just before.
    if (h > final_height && tip - h < CHECKPOINT_MIN_DEPTH)
      return Err{"height " + n(h) + " isn't final and is only " + n(tip - h) +
                 " blocks below the tip; a checkpoint needs finality or at least " + n(CHECKPOINT_MIN_DEPTH)};
    is_final = h <= final_height;
  } else {
    // With period 1,000, tip 5,250 and final height 4,100 this gives 4,000, final. With final
    // height 900 it gives 0, and the fallback takes (5,250 - 100) / 1,000 = 5 periods: 5,000, not
    // final.
    h = period * (std::min(tip, final_height) / period);
    is_final = true;
    if (h == 0) {
      // A tip of 100 or less counts as 0 here, which avoids a wrapped subtraction.
      h = period * ((tip > CHECKPOINT_MIN_DEPTH ? tip - CHECKPOINT_MIN_DEPTH : 0) / period);
      is_final = false;
    }
    if (h == 0)
      return Err{"no voter period's start is final or at least " + n(CHECKPOINT_MIN_DEPTH) +
                 " blocks below the tip (" + n(tip) + ") yet"};
  }
  return CheckpointHeight{h, is_final};
}

Result<ReleaseCheckpoint, std::string> pick_release_checkpoint(chain::Chain& chain,
                                                               std::optional<std::uint64_t> requested) {
  const NetworkParams& params = chain.network();
  const std::uint64_t tip = chain.tip_height();
  const Result<std::uint64_t, chain::ChainError> finalized = chain::finalized_height(chain);
  if (!finalized) return Err{finalized.error().text()};
  const std::uint64_t final_height = *finalized;
  const std::uint64_t period = std::max<std::uint64_t>(1, params.stake_snapshot_interval);
  const CheckpointHeight chosen = QMAR_TRY(choose_checkpoint_height(tip, final_height, period, requested));
  const std::uint64_t h = chosen.height;
  const bool is_final = chosen.is_final;
  if (h >= chain.active.size()) return Err{gap()};
  const Hash256 id = chain.active[h];
  const chain::IndexEntry* entry = chain::get_index_entry(chain, id);
  if (!entry) return Err{gap()};
  // h is a nonzero multiple of period, so h - period can't wrap; the root asked for is that of the
  // period before h.
  Result<std::optional<StakeRoot>, chain::ChainError> root = chain::stake_root_of_period(chain, h - period);
  if (!root) return Err{root.error().text()};
  if (!*root) return Err{gap()};
  Result<chain::UndoRecord, chain::ChainError> undo = chain::read_undo_record(chain, id, chain::PendingBlockData{});
  if (!undo) return Err{undo.error().text()};

  ReleaseCheckpoint c;
  c.chain_work = entry->chain_work;
  c.block_id = id;
  c.network = std::string(network_name(params.network));
  c.height = h;
  c.issued = undo->minted;
  c.tip_height = tip;
  c.final_bound = std::min(tip, final_height);
  c.stake_root = **root;
  c.is_final = is_final;
  return c;
}

}  // namespace qmar
