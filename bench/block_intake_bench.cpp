// Block intake against the chain's own add_block of the same blocks.
//
// Target, read from the "ratio" counter (accept_block time / add_block time, per block):
//   BM_AcceptBlockRatio  ratio <= 1.2
// Each round hands block i to a node with eight registered peers (accept_block: add and
// tip switch under the chain lock, the mempool update, the announcements framed once and
// queued to each peer, the watches) and to a bare chain (add_block with the same tip
// follow-up). The blocks carry payments, so the chain work is a real block's.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/bench_util.h"
#include "node/chain/add_block.h"
#include "node/chain/chain_load.h"
#include "node/chain/memory_store.h"
#include "node/net/block_intake.h"
#include "node/net/node.h"
#include "node/net/tests/net_fixture.h"
#include "platform/clock.h"
#include "testing/chain/chain_fixture.h"
#include "transport/encrypted_connection.h"

namespace qmar {
namespace {

constexpr std::size_t kBlocks = 60;
constexpr std::size_t kPayments = 40;

const std::vector<Block>& intake_blocks() {
  static const std::vector<Block> blocks = [] {
    test::ChainFixture f(test::FixtureStore::memory);
    std::vector<Block> out;
    for (int i = 0; i < 3; ++i) out.push_back(f.mine());
    while (out.size() < kBlocks) {
      test::BlockContents contents;
      auto coins = f.spendable();
      for (std::size_t i = 0; i < coins.size() && i < kPayments; ++i)
        contents.transactions.push_back(f.pay(coins[i].first, coins[i].second, test::fixture_lock(2), 2'000));
      out.push_back(f.mine(contents));
    }
    return out;
  }();
  return blocks;
}

chain::Chain fresh_chain() {
  return chain::load_chain_state(std::make_unique<chain::MemoryStore>(), test::fixture_params()).value();
}

void BM_AcceptBlockRatio(benchmark::State& state) {
  const std::vector<Block>& blocks = intake_blocks();
  ManualClock clock(blocks.back().header.time);
  StaticKeypair key = derive_static_keypair(X25519Secret{3});
  NodeOptions options;
  options.clock = &clock;
  options.log = [](std::string_view) {};
  std::shared_ptr<Node> node = new_node(fresh_chain(), key, options).value();
  std::vector<std::shared_ptr<Peer>> peers;
  for (std::uint64_t id = 1; id <= 8; ++id) peers.push_back(add_registered_peer(*node, id));
  chain::Chain bare = fresh_chain();
  const chain::TipFollowUp follow_up = node_tip_follow_up();

  bench::Paired timing;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == blocks.size()) {
      state.SkipWithError("out of blocks");
      break;
    }
    const Block& block = blocks[next++];
    timing.round(
        [&] {
          if (!accept_block(*node, block, std::nullopt).ok()) std::abort();
        },
        [&] {
          if (!chain::add_block(bare, block, clock.unix_seconds(), follow_up).ok()) std::abort();
        });
    state.PauseTiming();
    for (auto& p : peers)
      while (p->send_queue.queued_frames() > 0) (void)p->send_queue.next();
    state.ResumeTiming();
  }
  timing.report(state, "accept_block", "add_block");
}
BENCHMARK(BM_AcceptBlockRatio)->Iterations(kBlocks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qmar
