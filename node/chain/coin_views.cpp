#include "node/chain/coin_views.h"

#include <algorithm>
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

// The coins the block's inputs name, as the overlay and then the store show them; a spent
// or missing one is left out for the pass to refuse. Beside the view, the coin each input
// found (in `spent`, block order), pointing into copies of the pass's own that stay put
// while the view's coins are taken.
Result<void, ChainError> GatheredCoins::gather(const Chain& chain, const Block& block, const CoinOverlay& coins) {
  view = CoinPassView{};
  std::size_t inputs = 0;
  for (const Transaction& tx : block.transactions) inputs += tx.inputs.size();
  spent.assign(inputs, nullptr);
  // (outpoint, input) of every input the overlay does not answer.
  std::vector<std::pair<OutPoint, std::size_t>> unread;
  unread.reserve(inputs);
  std::size_t k = 0;
  for (const Transaction& tx : block.transactions) {
    for (const TxInput& in : tx.inputs) {
      const OutPoint& prev = in.prevout;
      if (auto it = coins.find(prev); it != coins.end()) {
        if (it->second) {
          view.coins.insert_or_assign(prev, *it->second);
          from_overlay.push_back(*it->second);
          spent[k] = &from_overlay.back().output;
        }
      } else {
        unread.emplace_back(prev, k);
      }
      ++k;
    }
  }
  // One batched read of the rest, each outpoint once and in order, which the view takes
  // at its end.
  std::sort(unread.begin(), unread.end());
  std::vector<OutPoint> keys;
  std::vector<std::size_t> slot(unread.size());
  keys.reserve(unread.size());
  for (std::size_t i = 0; i < unread.size(); ++i) {
    if (keys.empty() || keys.back() != unread[i].first) keys.push_back(unread[i].first);
    slot[i] = keys.size() - 1;
  }
  std::vector<std::optional<Coin>> read = QMAR_TRY(get_coins(chain, keys));
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (read[i]) view.coins.emplace_hint(view.coins.end(), keys[i], *read[i]);
  for (std::size_t i = 0; i < unread.size(); ++i)
    if (const std::optional<Coin>& coin = read[slot[i]]) spent[unread[i].second] = &coin->output;
  from_store.push_back(std::move(read));
  return {};
}

namespace {

// What a merge into the overlay replaced, so that it can be put back.
struct OverlayUndo {
  std::vector<std::pair<OutPoint, std::optional<std::optional<Coin>>>> replaced;  // nothing: was absent

  void put(CoinOverlay& coins, const OutPoint& outpoint, std::optional<Coin> coin) {
    auto [it, inserted] = coins.try_emplace(outpoint, std::move(coin));
    if (inserted) {
      replaced.emplace_back(outpoint, std::nullopt);
      return;
    }
    replaced.emplace_back(outpoint, std::move(it->second));
    it->second = std::move(coin);
  }
  void restore(CoinOverlay& coins) {
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
      if (it->second) {
        coins.insert_or_assign(it->first, std::move(*it->second));
      } else {
        coins.erase(it->first);
      }
    }
    replaced.clear();
  }
};

// The pass's outcome in the overlay: spent coins as spent, new outputs as live.
void merge_pass(CoinOverlay& coins, const BlockCoinEffects& effects, CoinPassView& view, OverlayUndo* undo) {
  for (const UndoEntry& spent : effects.spent) {
    if (undo) {
      undo->put(coins, spent.outpoint, std::nullopt);
    } else {
      coins.insert_or_assign(spent.outpoint, std::nullopt);
    }
  }
  // Every gathered coin was spent by the input that named it, so what the view still
  // holds are the block's new outputs.
  for (auto& [outpoint, coin] : view.coins) {
    if (undo) {
      undo->put(coins, outpoint, std::move(coin));
    } else {
      coins.insert_or_assign(outpoint, std::move(coin));
    }
  }
}

}  // namespace

BlockCoinPass::BlockCoinPass(Chain& chain, const CheckedBlockView& block, const CoinOverlay& coins,
                             const ParsedWitnessKeys* keys)
    : m_chain(chain), m_block(block) {
  if (auto gathered = m_coins.gather(chain, block.block(), coins); !gathered.ok()) {
    m_error = std::move(gathered).error();
    return;
  }
  m_verdicts = WitnessVerdicts::start(block, m_coins.spent, chain.network(), signature_pool_of(chain), keys);
}

BlockCoinPass::~BlockCoinPass() = default;

Result<BlockCoinEffects, ChainError> BlockCoinPass::finish(std::uint64_t height, CoinOverlay& coins,
                                                           const RewardPlan& plan) {
  if (m_error) return Err{std::move(*m_error)};
  const NetworkParams& params = m_chain.network();
  CoinPassView& view = m_coins.view;
  if (m_verdicts->checked() > 0) {
    // While the workers check the signatures, a trial pass takes every check they were
    // given as passing and records its outcome in the overlay. When every check did pass,
    // the trial's outcome is the pass's; otherwise the overlay is put back and the pass is
    // run again on the verdicts, which then decide exactly as a serial pass would.
    OverlayUndo undo;
    auto trial = apply_block_transactions(m_block, height, view, params, plan, m_verdicts.get(), /*trial=*/true);
    if (trial.ok()) merge_pass(coins, *trial, view, &undo);
    m_verdicts->finish();
    if (m_verdicts->all_passed()) {
      if (!trial.ok()) return Err{ChainError::invalid(trial.error())};
      return std::move(trial).value();
    }
    undo.restore(coins);
    // Gathered again into the same holder: the verdicts still point into the first copies,
    // which it keeps.
    QMAR_CHECK(m_coins.gather(m_chain, m_block.block(), coins));
  }

  auto effects = apply_block_transactions(m_block, height, view, params, plan, m_verdicts.get());
  if (!effects.ok()) return Err{ChainError::invalid(effects.error())};
  merge_pass(coins, *effects, view, nullptr);
  return std::move(effects).value();
}

Result<BlockCoinEffects, ChainError> apply_block_coins(Chain& chain, const CheckedBlockView& checked,
                                                       std::uint64_t height, CoinOverlay& coins,
                                                       const RewardPlan& plan, const ParsedWitnessKeys* keys) {
  BlockCoinPass pass(chain, checked, coins, keys);
  return pass.finish(height, coins, plan);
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
