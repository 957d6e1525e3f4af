/*
 * Answers questions about the active chain's height, ids, work, supply and finality, and gathers
 * the node's warnings into one list. The small queries lock the chain, read one value and return.
 * get_blockchain_info collects the offline state, clock lag and pool size, then lets chain_info
 * build the answer while the chain stays locked, so its chain figures belong to one tip.
 */
#include "node/rpc/chain_methods.h"

#include <algorithm>

#include "consensus/epoch.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_finality.h"
#include "node/chain/serve_records.h"
#include "node/net/node.h"
#include "node/net/node_services.h"

namespace qmar::rpc {
namespace {

// A figure for the answer; nothing here checks the minted amount against it.
constexpr std::uint64_t MAX_SUPPLY_UNITS = 2'100'000'000'000'000;

}  // namespace

std::string chain_work_hex(const U512& work) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(128);
  // Walks the limbs from the last, most significant one down, and each 64-bit limb from its top
  // four bits. Eight limbs of 16 digits make the 128, so a work of 0x1f is 126 zeros and then
  // "1f". The test i-- > 0 lets an unsigned index reach 0 without wrapping.
  for (std::size_t i = work.limbs.size(); i-- > 0;)
    for (int shift = 60; shift >= 0; shift -= 4) out += DIGITS[(work.limbs[i] >> shift) & 0xF];
  return out;
}

CallResult get_block_count(Node& node) {
  MutexLock lock(node.chain_mutex);
  return Json(node.chain.tip_height());
}

CallResult get_best_block_hash(Node& node) {
  MutexLock lock(node.chain_mutex);
  return json_hash(node.chain.tip_id());
}

CallResult get_block_hash(Node& node, std::uint64_t height) {
  MutexLock lock(node.chain_mutex);
  // The active list is indexed by height from 0, so with 101 ids height 100 is answered and 101 is
  // refused.
  if (height >= node.chain.active.size()) return Err{RpcError{"height is beyond the chain tip", CODE_FAILED}};
  return json_hash(node.chain.active[height]);
}

// has_votes picks the wording: a branch with votes is called fully checked, one without is called
// unverified, so the operator can tell how far the claim was examined.
std::string format_conflicting_finality_warning(const chain::FinalityConflict& c) {
  return std::string("CONFLICTING FINALITY: a ") +
         (c.has_votes ? "fully checked" : "longer than this node checks, so unverified,") + " branch (tip " +
         format_hash_hex(c.candidate) + ", forking at height " + std::to_string(c.fork_height) +
         ") finalised epoch " + std::to_string(c.conflict_epoch) + " at block " + format_hash_hex(c.conflict_block) +
         ", against this node's final epoch " + std::to_string(c.own_final_epoch) + " at block " +
         format_hash_hex(c.own_final_block) +
         ". This node stays on its own chain. Stakers found signing both sides are burned when this node's evidence "
         "reaches a block. Switch with `choosefinal <tip hash>` only on the project's signed announcement of which "
         "chain the network follows, never on anyone else's word.";
}

std::vector<std::string> upgrade_warnings(const std::vector<std::uint8_t>& bits) {
  std::vector<std::string> out;
  out.reserve(bits.size());
  for (std::uint8_t bit : bits)
    out.push_back("upgrade required: most recent blocks signal upgrade bit " + std::to_string(bit) +
                  ", which this node does not know");
  return out;
}

namespace {

// The chain object from a chain the caller holds locked.
Json chain_info(chain::Chain& chain, bool long_offline, std::size_t pooled, const ClockLag& lag) {
  const NetworkParams& params = chain.network();
  const chain::IndexEntry* tip = chain.entry(chain.tip_id());
  Json info = Json::object();
  info["network"] = std::string(network_name(params.network));
  info["height"] = chain.tip_height();
  info["best_block_hash"] = hex_string(chain.tip_id());
  // Without an index entry for the tip, the work is reported as zero and the minimum as not
  // reached.
  info["chain_work"] = chain_work_hex(tip ? tip->chain_work : U512());
  info["minimum_chain_work_reached"] = tip != nullptr && tip->chain_work >= params.min_chain_work;
  info["minted_units"] = chain.totals.minted;
  info["staking_reserve_units"] = chain.totals.staking_reserve;
  info["max_supply_units"] = MAX_SUPPLY_UNITS;
  // The tip's own finalized checkpoint counts too, not only the one stored as final.
  if (auto final_height = chain::finalized_height(chain); final_height.ok()) {
    info["final_height"] = *final_height;
  } else {
    info["final_height"] = nullptr;
  }
  info["mempool_transactions"] = pooled;
  if (lag.trailing) {
    info["clock_lag_secs"] = lag.smallest_lag;
  } else {
    info["clock_lag_secs"] = nullptr;
  }
  Json warnings = Json::array();
  // The warnings come in a fixed order: upgrade bits, clock lag, long offline, conflicting
  // finality. With none of them the list is empty, not null.
  for (std::string& text : upgrade_warnings(chain::upgrade_signal_counts(chain))) warnings.push_back(std::move(text));
  if (lag.trailing) warnings.push_back(clock_lag_text(lag.smallest_lag));
  if (long_offline) warnings.push_back(LONG_OFFLINE_WARNING);
  if (chain.conflict) warnings.push_back(format_conflicting_finality_warning(*chain.conflict));
  info["warnings"] = std::move(warnings);
  return info;
}

}  // namespace

CallResult get_blockchain_info(Node& node) {
  // Both of these are asked before the chain lock is taken, so neither runs while this call holds
  // it.
  const bool long_offline = offline_too_long(node);
  const ClockLag lag = clock_lag_seconds(node);
  MutexLock lock(node.chain_mutex);
  std::size_t pooled = 0;
  {
    // The pool lock is taken inside the chain lock and dropped once the size is read. Code that
    // needs both must keep this order, since taking them the other way round could deadlock
    // against this call.
    MutexLock pool(node.mempool_mutex);
    pooled = node.mempool.size();
  }
  return chain_info(node.chain, long_offline, pooled, lag);
}

}  // namespace qmar::rpc
