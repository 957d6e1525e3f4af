// Connecting a full block of 2-input payments: the block's content checks, its
// staking-layer step and its coin pass with the input signatures spread over the chain's
// worker pool, against the bare signature checks of the same inputs spread over the same
// pool, timed alternately in one loop.
//
// Targets, read from the "ratio" counter:
//   BM_ConnectFullBlockRatio        connect time / bare parallel signature time <= 1.3
//   BM_ConnectFullBlockSerialRatio  the same block with every check made on the calling
//                                   thread, against the bare signature checks on the
//                                   calling thread (reported, no target; connect_serial_ns
//                                   is the serial figure)
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/bench_util.h"
#include "consensus/block_check.h"
#include "consensus/checked_block.h"
#include "consensus/tx_check.h"
#include "node/chain/chain_queries.h"
#include "node/chain/coin_views.h"
#include "node/chain/connect_block.h"
#include "testing/chain/chain_fixture.h"

namespace qmar {
namespace {

constexpr std::size_t kFanOut = 2000;

struct FullBlock {
  std::unique_ptr<test::ChainFixture> fixture;
  Block block;
  std::vector<std::pair<std::size_t, std::uint32_t>> inputs;  // (transaction, input)
  std::vector<TxOutput> spent;                                 // per input
};

// A chain whose wallet holds enough small coins, and a block of 2-input payments on its tip
// as close to 1,000,000 bytes as the payments fit.
FullBlock& full_block() {
  static FullBlock fb = [] {
    FullBlock out;
    out.fixture = std::make_unique<test::ChainFixture>(test::FixtureStore::memory);
    test::ChainFixture& f = *out.fixture;
    f.mine_many(5);
    // Split four coinbases into 2000 coins each.
    test::BlockContents split;
    auto coins = f.spendable();
    for (std::size_t c = 0; c < 4 && c < coins.size(); ++c) {
      const Amount each = (coins[c].second.output.amount - COIN / 100) / kFanOut;
      std::vector<TxOutput> outs(kFanOut, TxOutput{each, test::fixture_lock(1), OutputKind::pay()});
      split.transactions.push_back(f.spend({coins[c]}, outs));
    }
    f.mine(split);
    f.mine();
    std::vector<std::pair<OutPoint, Coin>> small;
    for (auto& c : f.spendable())
      if (c.second.output.amount < COIN / 10) small.push_back(c);

    test::BlockContents contents;
    std::uint64_t size = 2000;  // the header, coinbase and lists
    for (std::size_t i = 0; i + 1 < small.size(); i += 2) {
      const Amount amount = small[i].second.output.amount + small[i + 1].second.output.amount - 1000;
      Transaction tx = f.spend({small[i], small[i + 1]}, {TxOutput{amount, test::fixture_lock(2), OutputKind::pay()}});
      const std::uint64_t tx_bytes = tx_size(tx);
      if (size + tx_bytes > MAX_BLOCK_SIZE) break;
      size += tx_bytes;
      out.spent.push_back(small[i].second.output);
      out.spent.push_back(small[i + 1].second.output);
      contents.transactions.push_back(std::move(tx));
    }
    out.block = f.make_block(contents);
    for (std::size_t t = 1; t < out.block.transactions.size(); ++t)
      for (std::uint32_t i = 0; i < out.block.transactions[t].inputs.size(); ++i) out.inputs.emplace_back(t, i);
    return out;
  }();
  return fb;
}

// What connecting the block costs the chain, short of the commit, as adding it and then
// switching the tip to it does the work: the contents check hashes the transactions and
// parses their keys, the coin pass starts the signature checks on those parses, and the
// staking-layer step is worked out while the workers verify.
void connect_once(chain::Chain& c, const Block& block) {
  const chain::IndexEntry* parent = c.entry(block.header.parent);
  auto contents = identify_and_check_block_contents(block, parent->header.filter_root, chain::parallel_checks_of(c));
  if (!contents.ok()) std::abort();
  const CheckedBlockView view(block, std::move(contents->identities));
  const std::uint64_t height = c.tip_height() + 1;
  chain::CoinOverlay coins;
  chain::DelegationChanges changes;
  chain::DelegationSession session(*c.store, changes);
  chain::BlockCoinPass pass(c, view, coins, &contents->keys);
  auto delta = chain::connect_block(c, block, height, coins, session, chain::PendingBlockData{}, c.totals.minted,
                                    c.totals.staking_reserve);
  if (!delta.ok()) std::abort();
  auto effects = pass.finish(height, coins, RewardPlan{});
  if (!effects.ok()) std::abort();
  benchmark::DoNotOptimize(effects->fees);
}

// The bare signature checks of every input, over the pool (or on the calling thread).
void bare_checks(const FullBlock& fb, const CheckedBlockView& view, const NetworkParams& params,
                 chain::SignaturePool* pool) {
  const Block& block = fb.block;
  std::vector<char> ok(fb.inputs.size());
  const auto check = [&](std::size_t j) {
    const auto [t, i] = fb.inputs[j];
    ok[j] = check_input_witness(block.transactions[t], view.txid(t), i, fb.spent[j], params).ok();
  };
  if (pool) {
    pool->run(fb.inputs.size(), check);
  } else {
    for (std::size_t j = 0; j < fb.inputs.size(); ++j) check(j);
  }
  benchmark::DoNotOptimize(ok.data());
}

// Each side is read against a baseline of its own shape: the connect over the workers
// against the bare checks over the same workers, the serial connect against the bare
// checks on the calling thread. A parallel side read against a serial baseline would
// follow how many cores the other processes leave free.
void run(benchmark::State& state, bool serial) {
  FullBlock& fb = full_block();
  chain::Chain& c = fb.fixture->chain();
  chain::SignaturePool* pool = chain::signature_pool_of(c);
  const Block& block = fb.block;
  const CheckedBlockView view(block);
  bench::Paired timing;
  for (auto _ : state) {
    timing.round(
        [&] {
          c.serial_signatures = serial;
          connect_once(c, block);
          c.serial_signatures = false;
        },
        [&] { bare_checks(fb, view, c.network(), serial ? nullptr : pool); });
  }
  state.counters["inputs"] = static_cast<double>(fb.inputs.size());
  state.counters["block_bytes"] = static_cast<double>(view.size_without_proof());
  state.counters["workers"] = serial ? 1 : pool->workers() + 1;
  timing.report(state, serial ? "connect_serial" : "connect", 1, serial ? "bare_serial_sigs" : "bare_parallel_sigs", 1,
                serial ? bench::Rounds::median : bench::Rounds::fastest);
  if (!serial) {
    // Each side's fastest rounds, what "ratio" reads: which side a run moved.
    state.counters["connect_fastest_ms"] = timing.fastest_seconds(0) * 1e3;
    state.counters["bare_fastest_ms"] = timing.fastest_seconds(1) * 1e3;
  }
}

// The parallel ratio is each side's fastest rounds (bench_util.h). The connect's calling
// thread carries a path of its own beside the workers (the coin pass in block order, the
// staking-layer step), about as long as one worker's share of the signatures, and whatever
// takes its core holds up the whole connect; the bare checks hand out one index at a time,
// so a worker that loses its core delays only the check it holds. Other processes on a few
// of the cores therefore slow the connect more than its baseline: in two runs of the same
// binary the bare checks took 26 and 40 ms, the connect 32 and 56 ms, and the rounds'
// median read 1.22 and 1.34. Time is only ever added to a round, so each side's fastest
// rounds are the ones in which nothing took a core from it; six seconds of rounds give each
// side some that nothing did. The serial ratio, one thread against one, keeps the median.
void BM_ConnectFullBlockRatio(benchmark::State& state) { run(state, false); }
void BM_ConnectFullBlockSerialRatio(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_ConnectFullBlockRatio)->Unit(benchmark::kMillisecond)->MinTime(6.0);
// About a second a round: a fixed number of rounds, enough for a steady median.
BENCHMARK(BM_ConnectFullBlockSerialRatio)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace
}  // namespace qmar
