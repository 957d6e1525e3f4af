// A block of close to 1,000,000 bytes travelling between two nodes over loopback: from the
// end of node A's accept_block to the end of node B's (A announces it, B asks for it, A
// reads it from its store and sends it, B decodes it, checks its work and accepts it),
// against a third node connecting the same block locally through accept_block (on a thread
// of its own, as B's session thread is), the two alternating in one loop.
// Every node starts each round from the same 111 blocks; the rounds' resets are not timed,
// nor are the first rounds, which start the nodes' threads.
//
// Target, read from the "ratio" counter (relay time / local accept time, the mean of the
// middle half of the rounds' ratios):
//   BM_BlockRelayOverLoopbackRatio  ratio <= 1.5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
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
    for (std::size_t c = 0; c < chain::COLUMN_COUNT; ++c) out.base[c] = *data->columns[c];
    return out;
  }();
  return s;
}

chain::Chain fresh_chain() {
  auto store = std::make_unique<chain::MemoryStore>();
  {
    std::lock_guard lock(store->data()->mutex);
    // Copied whole here, outside the timed accepts, where sharing the columns would copy
    // each on its first write inside them.
    for (std::size_t c = 0; c < chain::COLUMN_COUNT; ++c)
      store->data()->writable(static_cast<chain::ColumnFamily>(c)) = setup().base[c];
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

// Waits, asleep, until `node`'s tip is `id`. The relay is done by the nodes' own threads:
// a waiter that spun here would take a core from them on a busy machine, and one that
// spun on the tip took the chain lock so often that the session accepting the block
// waited for it (for a whole time slice when the waiter was preempted holding it). A
// sleep of this length wakes within a few hundredths of a millisecond of the tip's move,
// against a relay of tens of milliseconds. False when the tip hasn't moved after a minute:
// a relay that broke fails the benchmark rather than hanging the whole binary.
constexpr auto RELAY_PATIENCE = std::chrono::seconds(60);
bool await_tip(Node& node, const Hash256& id) {
  const auto give_up = std::chrono::steady_clock::now() + RELAY_PATIENCE;
  while (tip_of(node) != id) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

// Rounds that start the nodes' threads, fill the caches and heaps, and are not timed.
constexpr int WARM_ROUNDS = 2;

void BM_BlockRelayOverLoopbackRatio(benchmark::State& state) {
  bench::PeakMemory peak(state);
  const Setup& s = setup();
  const Hash256 id = block_id(s.large);
  std::shared_ptr<Node> a = make_node(), b = make_node(), local = make_node();
  const SocketAddress at = listen_on(a, SocketAddress::ipv4_loopback(0)).value();
  if (!connect_peer(b, at).ok()) std::abort();
  const auto stop_nodes = [&] {
    for (Node* n : {a.get(), b.get(), local.get()}) (void)stop_and_wait(*n, std::chrono::seconds(10));
  };
  const auto give_up = std::chrono::steady_clock::now() + RELAY_PATIENCE;
  while (a->peer_count() == 0 || b->peer_count() == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      state.SkipWithError("the two nodes never became peers");
      stop_nodes();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool stuck = false;

  // The local accept runs on a thread of its own, as B's runs on its session thread: each
  // then allocates from its own thread's heap, and finds the chain that the reset built on
  // the benchmark's thread as far away. On the benchmark's thread the local accept allocated
  // from the heap that every benchmark before it in the binary had used, and found in its
  // core's caches the chain its reset had just built, neither of which B's accept did.
  bench::OwnThread local_thread;
  // The relay is timed from the moment A's accept_block returns (its announcement is
  // queued by then) to B's tip being the block; the baseline is the local accept whole.
  const std::array<std::function<double()>, 2> sides = {
      [&] {
        if (!accept_block(*a, s.large, std::nullopt).ok()) std::abort();
        const auto t0 = bench::Clock::now();
        stuck |= !await_tip(*b, id);
        return std::chrono::duration<double>(bench::Clock::now() - t0).count();
      },
      [&] {
        double t = 0;
        local_thread.run([&] {
          t = bench::seconds([&] {
            if (!accept_block(*local, s.large, std::nullopt).ok()) std::abort();
          });
        });
        return t;
      }};
  const auto reset_all = [&] {
    reset(*a);
    reset(*b);
    reset(*local);
  };
  for (int i = 0; i < WARM_ROUNDS && !stuck; ++i) {
    for (const auto& side : sides) (void)side();
    reset_all();
  }
  // The two alternate which goes first. Each round's ratio is near the others' but for the
  // rounds in which another process took a core from one side: the ratio is the mean of
  // the middle half of the rounds' ratios, which such rounds move little.
  // "relay_fastest_ms" and "local_accept_fastest_ms" are each side's fastest rounds: beside
  // the ratio they show which side a run of the host's sharing moved. The nodes' threads are
  // not put on halves of the cores as the loopback sync's are: B's and the local node's
  // accepts check the block's signatures on a pool of the chain's, whose threads start with
  // the cores of the thread that first needs them, and on half the cores both accepts, and
  // the ratio with them, read slower and further apart from run to run (1.10 to 1.24 in four
  // runs in turn at load 10 to 17, against 1.09 to 1.12 with every thread anywhere).
  bench::Paired timing;
  for (auto _ : state) {
    if (stuck) {
      state.SkipWithError("the block didn't reach the second node within a minute");
      break;
    }
    std::array<double, 2> t{};
    for (std::size_t k = 0; k < 2; ++k) {
      const std::size_t i = (timing.first_side() + k) % 2;
      t[i] = sides[i]();
    }
    if (stuck) {
      state.SkipWithError("the block didn't reach the second node within a minute");
      break;
    }
    timing.add_round(t);
    reset_all();
  }
  timing.report(state, "relay", 1, "local_accept", 1, bench::Rounds::mid_mean);
  state.counters["relay_fastest_ms"] = timing.fastest_seconds(0) * 1e3;
  state.counters["local_accept_fastest_ms"] = timing.fastest_seconds(1) * 1e3;
  state.counters["block_bytes"] = static_cast<double>(encode_block(s.large).size());
  stop_nodes();
}
BENCHMARK(BM_BlockRelayOverLoopbackRatio)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();

}  // namespace
}  // namespace qmar
