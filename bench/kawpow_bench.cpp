// KawPow verifier costs. One full hash computes 64 2048-bit dataset items from the light cache
// and runs the period program over 16 lanes: it must stay under 15 ms on one core. Read
// kawpow_hash_full against kawpow_dataset_items_64 (the same 64 item computations alone): the
// program and the absorbs should add at most 10% (ratio <= 1.1). The context build at epoch 0
// is reported for reference (it runs once per epoch and cache miss).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "common/keccak.h"
#include "pow-algos/internal/kawpow_internal.h"
#include "pow-algos/kawpow.h"

namespace {

using namespace qmar;

const KawPowLightContext& epoch0() {
  static const std::unique_ptr<KawPowLightContext> ctx = build_kawpow_light_context(0);
  if (!ctx) std::abort();
  return *ctx;
}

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

void BM_kawpow_hash_full(benchmark::State& state) {
  const KawPowLightContext& ctx = epoch0();
  const Hash256 header = header_hash();
  std::uint64_t nonce = 0;
  for (auto _ : state) benchmark::DoNotOptimize(kawpow_hash_full(ctx, 1234, header, nonce++));
}
BENCHMARK(BM_kawpow_hash_full)->Unit(benchmark::kMillisecond);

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

}  // namespace
