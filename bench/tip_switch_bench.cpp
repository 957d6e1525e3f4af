// A reorganisation of 10 blocks of close to 1,000,000 bytes each (twelve transactions per
// block, each spending a signed wallet coin into 2,000 outputs) against connecting the same 10
// blocks from their parent: the tip switch's plan on a chain whose tip is another 10 such
// blocks, and on a chain still at their fork point. Both plans are built in memory only and
// dropped, timed alternately in the same iterations.
//
// Target, read from the "ratio" counter (reorganisation / connecting from the parent): <= 2.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "bench/bench_util.h"
#include "common/secp256k1.h"
#include "consensus/sighash.h"
#include "node/chain/chain_queries.h"
#include "node/chain/commit.h"
#include "node/chain/tip_choice.h"
#include "node/chain/tip_switch.h"
#include "testing/chain/chain_fixture.h"
#include "testing/chain/store_columns.h"

namespace {

using namespace qmar;
using namespace qmar::chain;
using qmar::test::real_tip_choice;

constexpr std::size_t kBlocks = 10;
constexpr std::size_t kTxPerBlock = 12;
constexpr std::size_t kOutputs = 2'000;
constexpr std::uint8_t kWallet = 1;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "tip switch bench: " << what << "\n";
  std::abort();
}

void force_tip(Chain& chain, const Hash256& id) {
  SwitchOutcome outcome = switch_tip(chain, id);
  if (outcome.kind != SwitchOutcome::Kind::Planned) die("forcing the tip: " + outcome.error.text());
  if (!commit_state_changes(chain, std::move(*outcome.plan)).ok()) die("committing a forced tip");
}

Witness wallet_witness() {
  Witness w;
  w.threshold = 1;
  w.keys = {test::fixture_pubkey(kWallet)};
  w.signatures = {KeySignature{0, {}}};
  return w;
}

void sign(Transaction& tx, const TxOutput& spent) {
  const Hash256 digest = sighash_v1(test::fixture_params().magic, txid(tx), 0, spent);
  tx.inputs[0].witness.signatures[0].signature = *ecdsa_sign(test::fixture_secret(kWallet), digest);
}

// A transaction of the wallet's coin into `outputs` equal wallet coins.
Transaction fan_out(const OutPoint& op, const Coin& coin, std::size_t outputs) {
  Transaction tx;
  tx.inputs.push_back(TxInput{op, wallet_witness()});
  const Amount each = (coin.output.amount - 10'000) / outputs;
  for (std::size_t i = 0; i < outputs; ++i) tx.outputs.push_back(TxOutput{each, test::fixture_lock(kWallet), OutputKind::pay()});
  sign(tx, coin.output);
  return tx;
}

// The coin spread over 2,000 outputs to the lock of `payee`.
Transaction spread(const OutPoint& op, const TxOutput& spent, std::uint8_t payee) {
  Transaction tx;
  tx.inputs.push_back(TxInput{op, wallet_witness()});
  const Amount each = (spent.amount - 50'000) / kOutputs;
  for (std::size_t i = 0; i < kOutputs; ++i) tx.outputs.push_back(TxOutput{each, test::fixture_lock(payee), OutputKind::pay()});
  sign(tx, spent);
  return tx;
}

struct Setup {
  std::vector<Block> trunk, first, second;
};

// Ten big blocks on the fork point, twice over, spending the same coins differently.
Setup build() {
  Setup s;
  test::ChainFixture f;
  f.set_follow_up(real_tip_choice());
  f.mine_many(3);
  auto coins = f.spendable();
  if (coins.empty()) die("no spendable coin");
  test::BlockContents fan;
  const Transaction tx = fan_out(coins[0].first, coins[0].second, kBlocks * kTxPerBlock);
  fan.transactions.push_back(tx);
  f.mine(fan);
  f.mine();
  for (std::uint64_t h = 1; h <= f.height(); ++h) s.trunk.push_back(*read_block(f.chain(), f.chain().active[h]).value());
  const Hash256 fork = f.chain().tip_id();
  const Hash256 fan_id = txid(tx);
  for (int branch = 0; branch < 2; ++branch) {
    force_tip(f.chain(), fork);
    for (std::size_t b = 0; b < kBlocks; ++b) {
      test::BlockContents c;
      for (std::size_t t = 0; t < kTxPerBlock; ++t) {
        const std::uint32_t n = static_cast<std::uint32_t>(b * kTxPerBlock + t);
        c.transactions.push_back(spread(OutPoint{fan_id, n}, tx.outputs[n], static_cast<std::uint8_t>(branch + 2)));
      }
      Block mined = f.mine(c);
      if (encode_block(mined).size() < 900'000) die("a block under 900,000 bytes");
      (branch == 0 ? s.first : s.second).push_back(std::move(mined));
    }
  }
  return s;
}

void index_only(Chain& chain, const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    if (!add_block(chain, b, b.header.time).ok()) die("indexing a block");
  }
}

void BM_TipSwitchReorgRatio(benchmark::State& state) {
  const Setup s = build();
  test::ChainFixture reorg;
  reorg.set_follow_up(real_tip_choice());
  for (const auto* list : {&s.trunk, &s.first}) {
    for (const Block& b : *list) {
      if (!reorg.add(b).ok()) die("feeding the first branch");
    }
  }
  index_only(reorg.chain(), s.second);
  test::ChainFixture from_parent;
  from_parent.set_follow_up(real_tip_choice());
  for (const Block& b : s.trunk) {
    if (!from_parent.add(b).ok()) die("feeding the trunk");
  }
  index_only(from_parent.chain(), s.second);
  const Hash256 target = block_id(s.second.back());

  bench::Paired timing;
  std::size_t planned = 0;
  for (auto _ : state) {
    timing.round(
        [&] {
          SwitchOutcome o = switch_tip(reorg.chain(), target);
          if (o.kind != SwitchOutcome::Kind::Planned || o.plan->disconnected.size() != kBlocks) die("reorg plan");
          planned += o.plan->connected.size();
        },
        [&] {
          SwitchOutcome o = switch_tip(from_parent.chain(), target);
          if (o.kind != SwitchOutcome::Kind::Planned || !o.plan->disconnected.empty()) die("connect plan");
          planned += o.plan->connected.size();
        });
  }
  benchmark::DoNotOptimize(planned);
  // Rounds of 0.7 s: fifteen of them, reduced by the mean of their middle half
  // (bench_util.h), so that a state of the machine lasting a few rounds moves the figure in
  // proportion (five rounds gave 1.50 or 1.33 from one run to the next). Both plans connect
  // the ten blocks with their signature checks spread over the chain's workers, and only
  // the reorganisation's disconnects run on this thread alone, so the figure falls as other
  // processes take cores from those workers: 1.46 while they kept 13.6 cores busy (the
  // connection 325 ms), 1.60 to 1.67 while they kept 4 to 9 busy (188 to 205 ms).
  timing.report(state, "reorg", 1, "connect", 1, bench::Rounds::mid_mean);
}
BENCHMARK(BM_TipSwitchReorgRatio)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
