// A block of close to 1,000,000 bytes travelling between two nodes over loopback: from the
// end of node A's accept_block to the end of node B's (A announces it, B asks for it, A
// reads it from its store and sends it, B decodes it, checks its work and accepts it),
// against a third node connecting the same block locally through accept_block, the two
// alternating in one loop.
// Every node starts each round from the same 111 blocks; the rounds' resets are not timed.
//
// Target, read from the "ratio" counter (relay time / local accept time):
//   BM_BlockRelayOverLoopbackRatio  ratio <= 1.5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "node/chain/add_block.h"
#include "node/chain/chain_load.h"
#include "node/chain/memory_store.h"
#include "node/chain/tip_choice.h"
#include "node/net/block_intake.h"
#include "node/net/listen.h"
#include "node/net/node.h"
#include "test-peer/regtest_blocks.h"

namespace qmar {
namespace {

using Columns = std::array<std::map<Bytes, Bytes>, chain::COLUMN_COUNT>;

struct Setup {
  Columns base;  // the store holding genesis and the 111 blocks below the large one
  Block large;
};

const Setup& setup() {
  static const Setup s = [] {
    Setup out;
    std::vector<Block> blocks = make_regtest_blocks(112, /*large=*/true);
    out.large = blocks.back();
    blocks.pop_back();
    auto store = std::make_unique<chain::MemoryStore>();
    const std::shared_ptr<chain::MemoryStore::Data> data = store->data();
    chain::Chain c = chain::load_chain_state(std::move(store), regtest_params()).value();
    for (const Block& b : blocks) {
      auto added = chain::add_block(c, b, b.header.time,
                                    [](chain::Chain& ch, const Hash256& id) { return chain::choose_and_commit_tip(ch, id); });
      if (!added.ok()) std::abort();
    }
    std::lock_guard lock(data->mutex);
    out.base = data->columns;
    return out;
  }();
  return s;
}

chain::Chain fresh_chain() {
  auto store = std::make_unique<chain::MemoryStore>();
  {
    std::lock_guard lock(store->data()->mutex);
    store->data()->columns = setup().base;
  }
  return chain::load_chain_state(std::move(store), regtest_params()).value();
}

std::shared_ptr<Node> make_node() {
  StaticKeypair key = generate_static_keypair().value();
  return new_node(fresh_chain(), key).value();
}

void reset(Node& node) {
  chain::Chain c = fresh_chain();
  MutexLock lock(node.chain_mutex);
  node.chain = std::move(c);
}

Hash256 tip_of(Node& node) { return node.tip_id(); }

void BM_BlockRelayOverLoopbackRatio(benchmark::State& state) {
  const Setup& s = setup();
  const Hash256 id = block_id(s.large);
  std::shared_ptr<Node> a = make_node(), b = make_node(), local = make_node();
  const SocketAddress at = listen_on(a, SocketAddress::ipv4_loopback(0)).value();
  if (!connect_peer(b, at).ok()) std::abort();
  while (a->peer_count() == 0 || b->peer_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The relay is timed from the moment A's accept_block returns (its announcement is
  // queued by then) to B's tip being the block; the baseline is the local accept whole.
  // The two alternate which goes first, and the ratio is the median over the rounds.
  std::vector<double> relay, accept, ratios;
  for (auto _ : state) {
    const bool relay_first = relay.size() % 2 == 0;
    double r = 0, l = 0;
    auto run_relay = [&] {
      if (!accept_block(*a, s.large, std::nullopt).ok()) std::abort();
      const auto t0 = bench::Clock::now();
      while (tip_of(*b) != id) std::this_thread::yield();
      r = std::chrono::duration<double>(bench::Clock::now() - t0).count();
    };
    auto run_local = [&] {
      l = bench::seconds([&] {
        if (!accept_block(*local, s.large, std::nullopt).ok()) std::abort();
      });
    };
    if (relay_first) {
      run_relay();
      run_local();
    } else {
      run_local();
      run_relay();
    }
    relay.push_back(r);
    accept.push_back(l);
    ratios.push_back(r / l);
    reset(*a);
    reset(*b);
    reset(*local);
  }
  auto mean_ns = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum * 1e9 / static_cast<double>(v.size());
  };
  std::sort(ratios.begin(), ratios.end());
  state.counters["relay_ns"] = mean_ns(relay);
  state.counters["local_accept_ns"] = mean_ns(accept);
  state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.counters["block_bytes"] = static_cast<double>(encode_block(s.large).size());
  request_stop(*a);
  request_stop(*b);
  request_stop(*local);
}
BENCHMARK(BM_BlockRelayOverLoopbackRatio)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
}  // namespace qmar
