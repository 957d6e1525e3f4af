// How soon the chain's worker pool gets its workers going on a batch: every multi-threaded
// check in the node (a block's signatures, the admission's phases, a template's decoding)
// hands the pool a batch and waits for its last index, so the time the workers take to come
// up is time every such batch waits.
//
// No targets and no ratios: the figures are times of one machine's wake-ups, read beside the
// ratios of the benchmarks that wait on them (connect_bench.cpp, mempool_bench.cpp).
//   BM_SignaturePoolBatchStart/N/quiet  a batch of N jobs of some 15 us of integer work each,
//       handed to a pool of one worker per core beside the caller, after the pool has gone
//       quiet (2 ms without a batch: every worker asleep), or (quiet = 0) right after the
//       last batch. Per batch: "first_us" is when the first worker began an index, counted
//       from just before the batch was handed out; "half_us" when half of the threads the
//       batch could use (one per index, at most one per core) had begun one, "all_us" when all
//       of them had, counted in the batches they all joined ("all_joined_share" of them);
//       "joined" how many threads began an index at all, and "batch_us" how long the batch
//       took end to end. Each is the median over every batch of the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "node/chain/signature_pool.h"

namespace qmar {
namespace {

unsigned cores() { return std::max(2u, std::thread::hardware_concurrency()); }

// Some 15 us of integer work on one core, fixed by count (not by clock) so that a slowed core
// makes its job longer, as it does a real check.
std::uint64_t job_work(std::uint64_t seed) {
  std::uint64_t x = seed | 1;
  for (int i = 0; i < 8'000; ++i) x = (x ^ (x >> 29)) * 0xbf58476d1ce4e5b9ULL + static_cast<std::uint64_t>(i);
  return x;
}

// A small number for the calling thread, another for each worker, the same for as long as
// the thread lives.
unsigned thread_slot() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned slot = next++;
  return slot;
}

void BM_SignaturePoolBatchStart(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const bool quiet = state.range(1) != 0;
  static chain::SignaturePool pool(cores() - 1);
  const unsigned usable = static_cast<unsigned>(std::min<std::size_t>(n, pool.workers() + 1));
  constexpr unsigned SLOTS = 256;
  std::vector<std::atomic<std::int64_t>> began(SLOTS);
  std::vector<double> first, half, all, joined, batch;
  std::atomic<std::uint64_t> sink{0};
  bench::Clock::time_point posted;
  const std::function<void(std::size_t)> job = [&](std::size_t i) {
    const unsigned slot = thread_slot() % SLOTS;
    const std::int64_t at = (bench::Clock::now() - posted).count();
    std::int64_t none = -1;
    began[slot].compare_exchange_strong(none, at, std::memory_order_relaxed);
    sink.fetch_add(job_work(i), std::memory_order_relaxed);
  };
  const unsigned caller = thread_slot() % SLOTS;
  for (auto _ : state) {
    if (quiet) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (auto& b : began) b.store(-1, std::memory_order_relaxed);
    posted = bench::Clock::now();
    pool.run(n, job);
    const double took = std::chrono::duration<double, std::micro>(bench::Clock::now() - posted).count();
    std::vector<double> starts;
    double first_worker = -1;
    for (unsigned s = 0; s < SLOTS; ++s) {
      const std::int64_t at = began[s].load(std::memory_order_relaxed);
      if (at < 0) continue;
      const double us = std::chrono::duration<double, std::micro>(bench::Clock::duration(at)).count();
      starts.push_back(us);
      if (s != caller && (first_worker < 0 || us < first_worker)) first_worker = us;
    }
    std::sort(starts.begin(), starts.end());
    if (first_worker >= 0) first.push_back(first_worker);
    const std::size_t halfway = (usable + 1) / 2;
    if (starts.size() >= halfway) half.push_back(starts[halfway - 1]);
    if (starts.size() >= usable) all.push_back(starts[usable - 1]);
    joined.push_back(static_cast<double>(starts.size()));
    batch.push_back(took);
  }
  benchmark::DoNotOptimize(sink.load());
  state.counters["first_us"] = bench::median_of(first);
  state.counters["half_us"] = bench::median_of(half);
  state.counters["all_us"] = bench::median_of(all);
  state.counters["all_joined_share"] = batch.empty() ? 0 : static_cast<double>(all.size()) / static_cast<double>(batch.size());
  state.counters["joined"] = bench::median_of(joined);
  state.counters["batch_us"] = bench::median_of(batch);
  state.counters["usable"] = usable;
}
BENCHMARK(BM_SignaturePoolBatchStart)
    ->ArgNames({"jobs", "quiet"})
    ->Args({15, 1})
    ->Args({150, 1})
    ->Args({150, 0})
    ->Args({1500, 1})
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace
}  // namespace qmar
