// RandomX checks of a header group: spread over every core against one machine, timed
// alternately in the same loop, and a queued check against a computed one.
//
// Targets, read from the "ratio" counters of one run:
//   BM_RandomXGroupParallel   ratio (all cores / one machine) <= 2 / cores: the group
//                             runs at least half the core count times faster
//   BM_RandomXQueuedCheck     ratio (queued / computed) <= 0.01
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <chrono>
#include <string>
#include <vector>

#include "node/chain/pow_check_context.h"

namespace qmar::chain {
namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double seconds(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

Hash256 bench_seed() {
  Hash256 h;
  h.bytes.fill(0x5e);
  return h;
}

PowCache& bench_cache() {
  static PowCache cache = new_pow_cache(1, 1);
  return cache;
}

// 256 header-sized blobs under one seed, as a group of headers of one seed epoch.
std::vector<RandomXCheck> group_of(std::size_t n) {
  std::vector<RandomXCheck> checks;
  for (std::size_t i = 0; i < n; ++i) {
    Bytes blob(217, static_cast<std::uint8_t>(i));
    blob[0] = static_cast<std::uint8_t>(i >> 8);
    checks.push_back({bench_seed(), blob, U256::max()});
  }
  return checks;
}

void BM_RandomXGroupParallel(benchmark::State& state) {
  bench::PeakMemory memory(state);
  PowCache& cache = bench_cache();
  const std::vector<RandomXCheck> checks = group_of(256);
  (void)hash_randomx_group(cache, std::span(checks).first(1), 1);  // the cache is built outside the loop
  const unsigned cores = hashing_threads();
  double t_one = 0, t_all = 0;
  for (auto _ : state) {
    t_one += seconds([&] { benchmark::DoNotOptimize(hash_randomx_group(cache, checks, 1)); });
    t_all += seconds([&] { benchmark::DoNotOptimize(hash_randomx_group(cache, checks, cores)); });
  }
  const double n = static_cast<double>(state.iterations() * checks.size());
  state.counters["one_us"] = t_one * 1e6 / n;
  state.counters["all_us"] = t_all * 1e6 / n;
  state.counters["cores"] = cores;
  state.counters["ratio"] = t_all / t_one;
}
BENCHMARK(BM_RandomXGroupParallel)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RandomXQueuedCheck(benchmark::State& state) {
  bench::PeakMemory memory(state);
  PowCache& cache = bench_cache();
  const std::vector<RandomXCheck> checks = group_of(32);
  RandomXResultQueue queue;
  double t_queued = 0, t_computed = 0;
  for (auto _ : state) {
    queue_randomx_group(cache, queue, checks, hashing_threads());
    PowCheckContext ctx(cache, queue);
    t_queued += seconds([&] {
      for (const RandomXCheck& c : checks) benchmark::DoNotOptimize(ctx.randomx_check(c.seed, c.blob, c.target));
    });
    t_computed += seconds([&] {
      for (const RandomXCheck& c : checks) benchmark::DoNotOptimize(ctx.randomx_check(c.seed, c.blob, c.target));
    });
  }
  state.counters["ratio"] = t_queued / t_computed;
}
BENCHMARK(BM_RandomXQueuedCheck)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace qmar::chain
