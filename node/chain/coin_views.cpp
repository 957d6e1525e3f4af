#include "node/chain/coin_views.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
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

void GatheredCoins::take_overlay(const Block& block, const CoinOverlay& coins) {
  std::size_t inputs = 0;
  for (const Transaction& tx : block.transactions) inputs += tx.inputs.size();
  spent.assign(inputs, nullptr);
  m_unread.clear();
  m_unread.reserve(inputs);
  std::size_t k = 0;
  for (const Transaction& tx : block.transactions) {
    for (const TxInput& in : tx.inputs) {
      const OutPoint& prev = in.prevout;
      if (std::optional<std::optional<Coin>> change = coins.find(prev)) {
        if (*change) {
          view.coins.insert_or_assign(prev, **change);
          from_overlay.push_back(std::move(**change));
          spent[k] = &from_overlay.back().output;
        }
      } else {
        m_unread.emplace_back(prev, k);
      }
      ++k;
    }
  }
  ready.store(m_unread.empty() ? inputs : m_unread.front().second, std::memory_order_release);
}

Result<void, ChainError> GatheredCoins::read(const Chain& chain) {
  // Runs of inputs in block order, each read in one batched store read (its outpoints once
  // each and in order); the first run short, so that the checks waiting for it start soon.
  constexpr std::size_t FIRST_RUN = 32;
  constexpr std::size_t RUN = 256;
  const std::size_t inputs = spent.size();
  // However the read ends, a failed store read or a throw (memory ran out) included, the
  // checks still waiting for a coin go on: they find no coin and leave their inputs to the
  // pass. A throw unwinds through the pass's verdicts, whose end runs the checks no worker
  // took on this thread: waiting for a raise that never came, it would hold the chain's lock
  // for good.
  struct RaiseAll {
    std::atomic<std::size_t>& ready;
    std::size_t inputs;
    ~RaiseAll() {
      ready.store(inputs, std::memory_order_release);
      ready.notify_all();
    }
  } raise_all{ready, inputs};
  from_store.reserve(m_unread.size() / RUN + 2);
  std::vector<std::pair<OutPoint, const Coin*>> found;
  found.reserve(m_unread.size());
  std::optional<ChainError> failure;
  for (std::size_t begin = 0; begin < m_unread.size() && !failure;) {
    const std::size_t end = std::min(m_unread.size(), begin + (begin == 0 ? FIRST_RUN : RUN));
    std::vector<OutPoint> keys;
    keys.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) keys.push_back(m_unread[i].first);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    auto read = get_coins(chain, keys);
    if (!read.ok()) {
      failure = std::move(read).error();
      break;
    }
    std::vector<std::optional<Coin>>& coins = from_store.emplace_back(std::move(read).value());
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (coins[i]) found.emplace_back(keys[i], &*coins[i]);
    for (std::size_t i = begin; i < end; ++i) {
      const auto at = std::lower_bound(keys.begin(), keys.end(), m_unread[i].first);
      if (const std::optional<Coin>& coin = coins[static_cast<std::size_t>(at - keys.begin())])
        spent[m_unread[i].second] = &coin->output;
    }
    begin = end;
    ready.store(begin < m_unread.size() ? m_unread[begin].second : inputs, std::memory_order_release);
    ready.notify_all();
  }
  if (failure) return Err{std::move(*failure)};
  // The view takes the coins in order, each at its end.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [outpoint, coin] : found) {
    if (view.coins.empty() || std::prev(view.coins.end())->first < outpoint) {
      view.coins.emplace_hint(view.coins.end(), outpoint, *coin);
    } else {
      view.coins.emplace(outpoint, *coin);
    }
  }
  return {};
}

Result<void, ChainError> GatheredCoins::gather(const Chain& chain, const Block& block, const CoinOverlay& coins) {
  take_overlay(block, coins);
  return read(chain);
}

namespace {

// What a merge into the overlay replaced, so that it can be put back.
struct OverlayUndo {
  std::vector<std::pair<OutPoint, CoinChanges::Replaced>> replaced;

  void put(CoinOverlay& coins, const OutPoint& outpoint, const std::optional<Coin>& coin) {
    replaced.emplace_back(outpoint, coins.replace(outpoint, coin));
  }
  void restore(CoinOverlay& coins) {
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) coins.put_back(it->first, it->second);
    replaced.clear();
  }
};

// The pass's outcome in the overlay: spent coins as spent, new outputs as live.
void merge_pass(CoinOverlay& coins, const BlockCoinEffects& effects, CoinPassView& view, OverlayUndo* undo) {
  for (const UndoEntry& spent : effects.spent) {
    if (undo) {
      undo->put(coins, spent.outpoint, std::nullopt);
    } else {
      coins.set(spent.outpoint, std::nullopt);
    }
  }
  // Every gathered coin was spent by the input that named it, so what the view still
  // holds are the block's new outputs.
  for (auto& [outpoint, coin] : view.coins) {
    if (undo) {
      undo->put(coins, outpoint, coin);
    } else {
      coins.set(outpoint, coin);
    }
  }
}

}  // namespace

BlockCoinPass::BlockCoinPass(Chain& chain, const CheckedBlockView& block, const CoinOverlay& coins,
                             const ParsedWitnessKeys* keys)
    : m_chain(chain), m_block(block) {
  m_coins.take_overlay(block.block(), coins);
  SignaturePool* pool = signature_pool_of(chain);
  // A pass begun while another one's checks are under way checks its own on the spot.
  if (pool && pool->open()) pool = nullptr;
  if (!pool) {
    if (auto read = m_coins.read(chain); !read.ok()) m_error = std::move(read).error();
    m_verdicts = WitnessVerdicts::start(block, m_coins.spent, chain.network(), nullptr, keys);
    return;
  }
  // The checks start before the coins are read: each waits only for the run of inputs its
  // own coin is read in, so the reads hide behind the signature work.
  m_verdicts = WitnessVerdicts::start(block, m_coins.spent, chain.network(), pool, keys, &m_coins.ready);
  if (auto read = m_coins.read(chain); !read.ok()) m_error = std::move(read).error();
  m_verdicts->settle();
}

BlockCoinPass::~BlockCoinPass() = default;

Result<BlockCoinEffects, ChainError> BlockCoinPass::finish(std::uint64_t height, CoinOverlay& coins,
                                                           const RewardPlan& plan) {
  if (m_error) return Err{std::move(*m_error)};
  const NetworkParams& params = m_chain.network();
  CoinPassView* view = &m_coins.view;
  if (m_verdicts->checked() > 0) {
    // While the workers check the signatures, a trial pass takes every check they were
    // given as passing and records its outcome in the overlay. When every check did pass,
    // the trial's outcome is the pass's; otherwise the overlay is put back and the pass is
    // run again on the verdicts, which then decide exactly as a serial pass would.
    OverlayUndo undo;
    auto trial = apply_block_transactions(m_block, height, *view, params, plan, m_verdicts.get(), /*trial=*/true);
    if (trial.ok()) merge_pass(coins, *trial, *view, &undo);
    m_verdicts->finish();
    if (m_verdicts->all_passed()) {
      if (!trial.ok()) return Err{ChainError::invalid(trial.error())};
      return std::move(trial).value();
    }
    undo.restore(coins);
    // Gathered again apart: the verdicts still point into the first gather's coins.
    m_again = std::make_unique<GatheredCoins>();
    QMAR_CHECK(m_again->gather(m_chain, m_block.block(), coins));
    view = &m_again->view;
  }

  auto effects = apply_block_transactions(m_block, height, *view, params, plan, m_verdicts.get());
  if (!effects.ok()) return Err{ChainError::invalid(effects.error())};
  merge_pass(coins, *effects, *view, nullptr);
  return std::move(effects).value();
}

Result<BlockCoinEffects, ChainError> apply_block_coins(Chain& chain, const CheckedBlockView& checked,
                                                       std::uint64_t height, CoinOverlay& coins,
                                                       const RewardPlan& plan, const ParsedWitnessKeys* keys) {
  BlockCoinPass pass(chain, checked, coins, keys);
  return pass.finish(height, coins, plan);
}

// Called under the chain lock at every snapshot height, so the column is decoded one record
// at a time from a view: the stored bytes of every stake are never held beside the entries.
Result<std::vector<StakeEntry>, ChainError> current_stake_set(const ChainStore& store, const CoinOverlay& coins) {
  std::map<OutPoint, StakeEntry> stakes;
  (void)QMAR_TRY(scan_records(*store.store_view(), ColumnFamily::stakes,
                              [&](ByteSpan, ByteSpan value) -> Result<void, ChainError> {
                                auto entry = decode_exact(value, decode_stake_entry);
                                if (!entry.ok()) return Err{corrupt_from_decode_error(entry.error())};
                                OutPoint outpoint = entry->outpoint;
                                stakes.insert_or_assign(outpoint, std::move(entry).value());
                                return {};
                              }));
  coins.for_each([&](const OutPoint& outpoint, const CoinChanges::Kept& change) {
    if (change.deleted() || !change.stake()) {
      stakes.erase(outpoint);
      return true;
    }
    const Coin coin = change.coin();
    stakes.insert_or_assign(outpoint, stake_entry_from_output(outpoint, coin.output, coin.height));
    return true;
  });
  std::vector<StakeEntry> out;
  out.reserve(stakes.size());
  for (auto& [outpoint, entry] : stakes) out.push_back(std::move(entry));
  return out;
}

}  // namespace qmar::chain
