// KawPow verifier costs. One full (light) hash computes 64 2048-bit dataset items of 512
// parents each from the light cache and runs the period program over 16 lanes.
//
// Targets:
//   BM_kawpow_hash_full   under 15 ms per hash on one core (absolute, on the machine at hand):
//                         the "core_ms" counter, one core's time per hash, for epoch 0 (16 MiB
//                         light cache) and epoch 339 (61 MiB). At threads:N it is each core's
//                         time while N cores hash at once; the line's Time is then the wall
//                         time per hash of all N together.
//   BM_kawpow_hash_full against BM_kawpow_dataset_items_64 (the same 64 item computations
//                         alone): the program and the absorbs add at most 10% (ratio <= 1.1).
//   BM_kawpow_blocks_of_one_epoch   ratio <= 1.05: hashing a run of blocks of one epoch through
//                         the proof-of-work cache costs what hashing them with a held context
//                         does, the context being built once for the epoch ("builds" = 1).
// The context build at epoch 0 is reported for reference (once per epoch and cache miss).
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "common/keccak.h"
#include "pow-algos/internal/kawpow_internal.h"
#include "pow-algos/kawpow.h"
#include "pow-algos/kawpow_engine.h"
#include "pow-algos/pow_cache.h"

namespace {

using namespace qmar;

using Clock = std::chrono::steady_clock;

// Built once per epoch and process; shared read-only by benchmark threads.
const KawPowLightContext& context_of(std::int32_t epoch) {
  static std::mutex mutex;
  static std::map<std::int32_t, std::unique_ptr<KawPowLightContext>> contexts;
  std::lock_guard lock(mutex);
  auto& slot = contexts[epoch];
  if (!slot) slot = build_kawpow_light_context(epoch);
  if (!slot) std::abort();
  return *slot;
}
const KawPowLightContext& epoch0() { return context_of(0); }

Hash256 header_hash() {
  Hash256 h;
  for (std::size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return h;
}

void BM_kawpow_context_build_epoch0(benchmark::State& state) {
  for (auto _ : state) {
    auto ctx = build_kawpow_light_context(0);
    benchmark::DoNotOptimize(ctx.get());
  }
}
BENCHMARK(BM_kawpow_context_build_epoch0)->Unit(benchmark::kMillisecond)->Iterations(3);

// Argument: the epoch.
void BM_kawpow_hash_full(benchmark::State& state) {
  const auto epoch = static_cast<std::int32_t>(state.range(0));
  const KawPowLightContext& ctx = context_of(epoch);
  const Hash256 header = header_hash();
  const std::int32_t height = epoch * KAWPOW_EPOCH_LENGTH + 1234;
  std::uint64_t nonce = static_cast<std::uint64_t>(state.thread_index()) << 40;
  const auto t0 = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(kawpow_hash_full(ctx, height, header, nonce++));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  state.counters["core_ms"] = benchmark::Counter(ms / static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_kawpow_hash_full)
    ->ArgName("epoch")
    ->Arg(0)
    ->Arg(339)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(4);

void BM_kawpow_dataset_items_64(benchmark::State& state) {
  const KawPowLightContext& ctx = epoch0();
  const auto items = static_cast<std::uint32_t>(ctx.full_dataset_items()) / 2;
  std::uint32_t index = 12345;
  alignas(64) std::uint32_t item[64] = {};
  for (auto _ : state) {
    for (int r = 0; r < 64; ++r) {
      index = (index * 2654435761u + item[r % 64]) % items;
      kawpow_internal::dataset_item_2048(ctx, index, item);
    }
    benchmark::DoNotOptimize(item);
  }
}
BENCHMARK(BM_kawpow_dataset_items_64)->Unit(benchmark::kMillisecond);

void BM_kawpow_hash_final_only(benchmark::State& state) {
  const Hash256 header = header_hash();
  const Hash256 mix = header_hash();
  std::uint64_t nonce = 0;
  for (auto _ : state) benchmark::DoNotOptimize(kawpow_hash_final_only(1234, header, mix, nonce++));
}
BENCHMARK(BM_kawpow_hash_final_only);

// Blocks of one epoch checked as the chain does (lock the proof-of-work cache, look the
// epoch's context up, hash), against hashes of blocks of the same epoch with the context's
// pointer kept from before the loop, timed alternately. The cache is warmed before timing:
// its one build is the context build reported above.
//
// A hash reads some 32,000 scattered lines of the 16 MiB light cache. The two sides once
// hashed the same block one right after the other, the held side first: the second found
// many of the first's lines still in the shared last-level cache, unless another process's
// memory use took them meanwhile, and the ratio of the two sides' summed times read 0.82 to
// 1.00 from run to run (5.2 against 5.9 ms a hash in one). With the first side going round,
// each side's fastest rounds were the ones it ran second, a tenth of its rounds or fewer
// (3.8 ms against 6.9 on average), and the ratio still read 0.97 to 1.05. So each side now
// hashes its own blocks, half an epoch apart (the same work: 64 items of 512 parents and a
// period's program), the first side of a round goes round (bench::Alternation), each side is
// read from its fastest rounds (Rounds::fastest), and a run takes some seconds of rounds so
// that each side has a few undisturbed ones whatever the host's sharing of the cores did.
// "held_fastest_ms" and "cache_fastest_ms" are the two figures of the ratio.
void BM_kawpow_blocks_of_one_epoch(benchmark::State& state) {
  int builds = 0;
  PowEngines engines = pow_engines();
  engines.kawpow = [&builds](std::uint64_t epoch) {
    ++builds;
    return create_kawpow_context(epoch);
  };
  std::mutex cache_mutex;  // the owner's lock over its cache
  PowCache cache = new_pow_cache(1, 2, std::move(engines));
  auto warm = cache.get_kawpow_context(0);
  if (!warm.ok()) std::abort();
  const KawPowContext& held = **warm;

  const Hash256 header = header_hash();
  std::uint64_t h = 0;
  qmar::bench::Paired timing;
  for (auto _ : state) {
    const std::uint64_t other = (h + KAWPOW_BLOCKS_PER_EPOCH / 2) % KAWPOW_BLOCKS_PER_EPOCH;
    timing.round([&] { benchmark::DoNotOptimize(kawpow_hash(held, h, header, h).value()); },
                 [&] {
                   std::lock_guard lock(cache_mutex);
                   auto ctx = cache.get_kawpow_context(other / KAWPOW_BLOCKS_PER_EPOCH);
                   if (!ctx.ok()) std::abort();
                   benchmark::DoNotOptimize(kawpow_hash(**ctx, other, header, other).value());
                 });
    h = (h + 1) % KAWPOW_BLOCKS_PER_EPOCH;
  }
  state.counters["held_ms"] = timing.ns_per_op(0) / 1e6;
  state.counters["cache_ms"] = timing.ns_per_op(1) / 1e6;
  state.counters["held_fastest_ms"] = timing.fastest_seconds(0) * 1e3;
  state.counters["cache_fastest_ms"] = timing.fastest_seconds(1) * 1e3;
  state.counters["ratio"] = timing.ratio(1, 0, qmar::bench::Rounds::fastest);
  state.counters["builds"] = builds;
}
BENCHMARK(BM_kawpow_blocks_of_one_epoch)->Unit(benchmark::kMillisecond)->MinTime(4);

}  // namespace
