// Block intake against the chain's own add_block of the same blocks.
//
// Target, read from the "ratio" counter (accept_block time / add_block time, per block):
//   BM_AcceptBlockRatio  ratio <= 1.2
// Each round hands block i to a node with eight registered peers (accept_block: add and
// tip switch under the chain lock, the mempool update, the announcements framed once and
// queued to each peer, the watches) and to a bare chain (add_block with the same tip
// follow-up). The blocks carry payments, so the chain work is a real block's.
#include <benchmark/benchmark.h>

#include <array>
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

// One node with its peers and one bare chain, each fed the same blocks from the start.
struct Lane {
  std::shared_ptr<Node> node;
  std::vector<std::shared_ptr<Peer>> peers;
  chain::Chain bare;
};

// How many lanes take each block. A round of one block takes some hundreds of microseconds
// a side, and one round a block gave each block's ratio as it happened to fall: a round's
// two sides read 0.6 to 2.2 of each other in turn, since a page fault, a map growing on one
// side or a few milliseconds in which the host shared the core land on one side only, and
// the median of sixty such rounds went 0.99 to 1.20 from one run to the next (the host's
// sharing slowed both sides of a quiet run 1.8 times and moved the median 15 % with it).
// Each block is therefore added to several chains, one after another, and each side's few
// fastest rounds of a block are its time for that block: nothing makes an addition faster
// than its code, so those are the rounds nothing else slowed. Every lane's first block also
// runs the intake's cold paths, which the fastest rounds leave out. All lanes take some
// tenths of a second.
constexpr std::size_t kLanes = 16;

void BM_AcceptBlockRatio(benchmark::State& state) {
  const std::vector<Block>& blocks = intake_blocks();
  ManualClock clock(blocks.back().header.time);
  StaticKeypair key = derive_static_keypair(X25519Secret{3});
  NodeOptions options;
  options.clock = &clock;
  options.log = [](std::string_view) {};
  std::vector<Lane> lanes;
  for (std::size_t l = 0; l < kLanes; ++l) {
    Lane lane{new_node(fresh_chain(), key, options).value(), {}, fresh_chain()};
    for (std::uint64_t id = 1; id <= 8; ++id) lane.peers.push_back(add_registered_peer(*lane.node, id));
    lanes.push_back(std::move(lane));
  }
  const chain::TipFollowUp follow_up = node_tip_follow_up();

  bench::Paired timing;  // every round, for the mean times
  std::vector<double> block_ratios;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == blocks.size()) {
      state.SkipWithError("out of blocks");
      break;
    }
    const Block& block = blocks[next++];
    std::vector<double> accept_s, add_s;
    for (Lane& lane : lanes) {
      // The first side rotates with the rounds: each side goes first in half of a block's.
      const std::size_t first = timing.first_side();
      std::array<double, 2> t{};
      for (std::size_t k = 0; k < 2; ++k) {
        if ((first + k) % 2 == 0) {
          t[0] = bench::seconds([&] {
            if (!accept_block(*lane.node, block, std::nullopt).ok()) std::abort();
          });
        } else {
          t[1] = bench::seconds([&] {
            if (!chain::add_block(lane.bare, block, clock.unix_seconds(), follow_up).ok()) std::abort();
          });
        }
      }
      timing.add_round(t);
      accept_s.push_back(t[0]);
      add_s.push_back(t[1]);
    }
    const double add = bench::fastest_mean_of(add_s);
    block_ratios.push_back(add > 0 ? bench::fastest_mean_of(accept_s) / add : 0);
    state.PauseTiming();
    for (Lane& lane : lanes)
      for (auto& p : lane.peers)
        while (p->send_queue.queued_frames() > 0) (void)p->send_queue.next();
    state.ResumeTiming();
  }
  timing.report(state, "accept_block", "add_block");
  // Per block: the fastest rounds' ratio of each block, the median over the blocks.
  state.counters["ratio"] = bench::median_of(block_ratios);
}
BENCHMARK(BM_AcceptBlockRatio)->Iterations(kBlocks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qmar
