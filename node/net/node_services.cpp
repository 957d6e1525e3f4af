/*
 * Switches the chain to a conflicting final branch, and tells whether the node was offline too
 * long or its clock lags. The switch updates chain, mempool and votes under the chain lock, then
 * settles evidence and relays once that lock is released. The offline check also copies its
 * heights out under the lock, and a function without side effects compares them.
 */
#include "node/net/node_services.h"

#include <algorithm>

#include "node/chain/chain_finality.h"
#include "node/chain/tip_choice.h"
#include "node/net/relay.h"

namespace qmar {

Status<chain::ChainError> choose_final(Node& node, const Hash256& id) {
  const std::shared_ptr<const FinalityIntakeHooks> hooks = node.finality_hooks();
  std::optional<msg::TipNotice> notice;
  {
    MutexLock lock(node.chain_mutex);
    chain::TipChange change = QMAR_TRY(chain::choose_conflicting_final(node.chain, id));
    {
      MutexLock pool(node.mempool_mutex);
      node.mempool.update_for_tip(change.connected, change.disconnected, node.chain);
    }
    node.rejected_txs.clear();
    // No votes are filed from the switched-to blocks: what the disconnected blocks took out
    // of the attestation pool goes back where it fits, and the pool is pruned to the new
    // epoch.
    if (hooks && hooks->file_tip_votes) {
      const std::uint64_t epoch_blocks = node.params.finality_epoch_blocks;
      PoolTipChange pool_change;
      pool_change.disconnected = change.disconnected;
      // The guard avoids a division by zero; 2,500 active blocks in epochs of 1,000 give epoch 2.
      hooks->file_tip_votes(node, node.chain, pool_change,
                            epoch_blocks == 0 ? 0 : node.chain.active.size() / epoch_blocks);
    }
    // Without a readable justification the notice stays empty, and only the block id is relayed.
    if (auto justified = chain::justification_at_tip(node.chain); justified.ok())
      notice = msg::TipNotice{node.chain.tip_id(), *justified};
  }
  if (hooks && hooks->settle_evidence) hooks->settle_evidence(node, /*reorganised=*/true);
  if (notice) (void)relay_message(node, Message(*notice), std::nullopt);
  (void)relay_message(node, Message(msg::BlockIds{{id}}), std::nullopt);
  return {};
}

bool offline_window_passed(std::uint64_t final_height, std::uint64_t window, std::uint64_t tip_height,
                           std::uint64_t best_header_height) {
  if (final_height == 0) return false;
  const std::uint64_t best = std::max(tip_height, best_header_height);
  // The heights are unsigned, so a best height below the final one counts as distance 0 instead of
  // wrapping. With window 100 and final height 500, height 600 is still within it and 601 is past.
  return (best > final_height ? best - final_height : 0) > window;
}

bool offline_too_long(Node& node) {
  if (node.offline_warning_raised.load()) return true;
  std::uint64_t final_height = 0;
  std::uint64_t window = 0;
  std::uint64_t tip_height = 0;
  {
    MutexLock lock(node.chain_mutex);
    auto f = chain::finalized_height(node.chain);
    auto w = chain::tip_safe_offline_blocks(node.chain);
    // The flag stays unset here, so a later call tries the reads again.
    if (!f.ok() || !w.ok()) return false;
    final_height = *f;
    window = *w;
    tip_height = node.chain.tip_height();
  }
  if (!offline_window_passed(final_height, window, tip_height, node.best_header_height.load())) return false;
  node.offline_warning_raised.store(true);
  return true;
}

ClockLag clock_lag_seconds(const Node& node) { return node.block_times.check(node.unix_now()); }

}  // namespace qmar
