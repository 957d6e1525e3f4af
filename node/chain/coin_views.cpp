#include "node/chain/coin_views.h"

#include <map>
#include <utility>

#include "node/chain/chain_queries.h"

namespace qmar::chain {

SignaturePool* signature_pool_of(Chain& chain) {
  if (chain.serial_signatures) return nullptr;
  if (!chain.signature_pool) chain.signature_pool = make_signature_pool();
  return chain.signature_pool.get();
}

ParallelFor parallel_checks_of(Chain& chain) {
  SignaturePool* pool = signature_pool_of(chain);
  if (!pool) return {};
  return [pool](std::size_t n, const std::function<void(std::size_t)>& job) { pool->run(n, job); };
}

Result<BlockCoinEffects, ChainError> apply_block_coins(Chain& chain, const CheckedBlockView& checked,
                                                       std::uint64_t height, CoinOverlay& coins,
                                                       const RewardPlan& plan) {
  const Block& block = checked.block();
  CoinPassView view;
  for (const Transaction& tx : block.transactions) {
    for (const TxInput& in : tx.inputs) {
      const OutPoint& prev = in.prevout;
      if (view.coins.contains(prev)) continue;
      if (auto it = coins.find(prev); it != coins.end()) {
        if (it->second) insert_coin(view.coins, prev, *it->second);
        continue;
      }
      auto stored = QMAR_TRY(get_coin(chain, prev));
      if (stored) insert_coin(view.coins, prev, std::move(*stored));
    }
  }

  const NetworkParams& params = chain.network();
  const WitnessVerdicts verdicts = WitnessVerdicts::precheck(checked, view.coins, params, signature_pool_of(chain));
  auto effects = apply_block_transactions(checked, height, view, params, plan, &verdicts);
  if (!effects.ok()) return Err{ChainError::invalid(effects.error())};

  for (const UndoEntry& spent : effects->spent) coins.insert_or_assign(spent.outpoint, std::nullopt);
  // Every gathered coin was spent by the input that named it, so what the view still
  // holds are the block's new outputs.
  for (auto& [outpoint, coin] : view.coins) coins.insert_or_assign(outpoint, std::move(coin));
  return std::move(effects).value();
}

Result<std::vector<StakeEntry>, ChainError> current_stake_set(const ChainStore& store, const CoinOverlay& coins) {
  auto column = store.store_iterate(ColumnFamily::stakes);
  if (!column.ok()) return Err{ChainError(column.error())};
  std::map<OutPoint, StakeEntry> stakes;
  for (const KeyValue& kv : *column) {
    auto entry = decode_exact(kv.second, decode_stake_entry);
    if (!entry.ok()) return Err{corrupt_from_decode_error(entry.error())};
    OutPoint outpoint = entry->outpoint;
    stakes.insert_or_assign(outpoint, std::move(entry).value());
  }
  for (const auto& [outpoint, change] : coins) {
    if (!change || !change->output.kind.is_stake()) {
      stakes.erase(outpoint);
      continue;
    }
    stakes.insert_or_assign(outpoint, stake_entry_from_output(outpoint, change->output, change->height));
  }
  std::vector<StakeEntry> out;
  out.reserve(stakes.size());
  for (auto& [outpoint, entry] : stakes) out.push_back(std::move(entry));
  return out;
}

}  // namespace qmar::chain
