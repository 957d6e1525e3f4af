// RandomX checks of a header group: spread over every core against one machine, timed
// alternately in the same loop, and a queued check against a computed one.
//
// Targets, read from the "ratio" counters of one run:
//   BM_RandomXGroupParallel   ratio (all cores / one machine, the median of the rounds)
//                             <= 2 / cores on an idle machine: the group runs at least half
//                             the core count times faster; on a shared one,
//                             speedup_per_free_core (over the cores the rest of the machine
//                             left free while it ran) >= 0.5
//   BM_RandomXQueuedCheck     ratio (queued / computed) <= 0.01
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <chrono>
#include <string>
#include <vector>

#include "node/chain/pow_check_context.h"

namespace qmar::chain {
namespace {

using bench::seconds;

Hash256 bench_seed() {
  Hash256 h;
  h.bytes.fill(0x5e);
  return h;
}

PowCache& bench_cache() {
  static PowCache cache = new_pow_cache(1, 1);
  return cache;
}

// Header-sized blobs under one seed, as a group of headers of one seed epoch.
std::vector<RandomXCheck> group_of(std::size_t n) {
  std::vector<RandomXCheck> checks;
  for (std::size_t i = 0; i < n; ++i) {
    Bytes blob(217, static_cast<std::uint8_t>(i));
    blob[0] = static_cast<std::uint8_t>(i >> 8);
    checks.push_back({bench_seed(), blob, U256::max()});
  }
  return checks;
}

// The spread group runs as many times a round as makes it about as long as one machine's
// pass over an eighth of it (the next eighth each round); the verdict is per core the rest
// of the machine left free while it ran. A one-machine pass over all 64 took five seconds,
// longer than this machine's cores keep one speed (the host shares them with other guests),
// and five such rounds gave the two sides different states: 35 or 43 ms a hash from one run
// to the next. Rounds of under a second, four times as many, give both sides the same.
void BM_RandomXGroupParallel(benchmark::State& state) {
  bench::PeakMemory memory(state);
  PowCache& cache = bench_cache();
  const std::vector<RandomXCheck> checks = group_of(64);
  (void)hash_randomx_group(cache, std::span(checks).first(1), 1);  // the cache is built outside the loop
  const unsigned cores = hashing_threads();
  constexpr std::size_t ONE_HASHES = 8;  // a round's share of the 64
  std::size_t slice = 0;
  const auto one = [&] {
    benchmark::DoNotOptimize(hash_randomx_group(cache, std::span(checks).subspan(slice, ONE_HASHES), 1));
    slice = (slice + ONE_HASHES) % checks.size();
  };
  const auto all = [&] { benchmark::DoNotOptimize(hash_randomx_group(cache, checks, cores)); };
  const int repeats = bench::repeats_to_match(one, all, 32, 1);
  std::vector<double> ratios, free, per_free;
  double t_one = 0, t_all = 0, one_s = 0, all_s = 0;
  bench::Alternation<2> timing;
  for (auto _ : state) {
    timing.round(
        [&] {
          one_s = bench::seconds(one) / ONE_HASHES;
          t_one += one_s;
        },
        [&] {
          const bench::CpuUse before = bench::CpuUse::now();
          for (int r = 0; r < repeats; ++r) all();
          const bench::CpuUse after = bench::CpuUse::now();
          all_s = (after.wall_s - before.wall_s) / repeats / static_cast<double>(checks.size());
          t_all += all_s;
          free.push_back(bench::CpuUse::free_cores(before, after, cores));
        });
    ratios.push_back(all_s / one_s);
    per_free.push_back(one_s / all_s / std::max(1.0, free.back()));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["one_us"] = t_one * 1e6 / n;
  state.counters["all_us"] = t_all * 1e6 / n;
  state.counters["cores"] = cores;
  state.counters["ratio"] = bench::median_of(ratios);
  state.counters["free_cores"] = bench::median_of(free);
  state.counters["speedup_per_free_core"] = bench::median_of(per_free);
}
BENCHMARK(BM_RandomXGroupParallel)->Unit(benchmark::kMillisecond)->Iterations(24);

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
