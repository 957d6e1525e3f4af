// Hashing and decoding costs. tagged_hash against sha256 of the same message length,
// timed alternately in one loop (bench_util.h): with the cached tag midstate, the "ratio"
// of tagged_hash/32 should be at most 1.5 (and about 1 for 64 bytes).
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "common/codec.h"
#include "common/hash.h"
#include "common/tags.h"

namespace {

using namespace qmar;

constexpr int PER_ROUND = 256;

void tagged_vs_sha256(benchmark::State& state, const HashTag& tag, std::size_t size) {
  bench::PeakMemory memory(state);
  Bytes msg(size, 0x5a);
  bench::Paired timing;
  std::size_t n = 0;
  for (auto _ : state) {
    // Each round at the next stack depth (bench::at_stack_depth): at one depth in 256 the
    // contexts on the stack collide with what the compression loads, and the two sides
    // read 0.72 or 1.17 instead of 0.98 in the processes whose stack started there.
    bench::at_stack_depth(n++, [&] {
      timing.round(
          [&] {
            for (int i = 0; i < PER_ROUND; ++i) {
              benchmark::DoNotOptimize(msg.data());
              benchmark::DoNotOptimize(tagged_hash(tag, msg));
            }
          },
          [&] {
            for (int i = 0; i < PER_ROUND; ++i) {
              benchmark::DoNotOptimize(msg.data());
              benchmark::DoNotOptimize(sha256(msg));
            }
          });
    });
  }
  // The sides differ in what surrounds the one compression each does (a cached midstate
  // against a fresh context), which the host's sharing of the cores slows unequally: the
  // mean of the middle half of all rounds read 0.88 or 1.0 from one run of the whole binary
  // to the next, as the share of the run spent shared went. Four seconds of rounds of some
  // tens of microseconds, reduced by each side's fastest (Rounds::fastest, bench_util.h),
  // read the ratio of the cores left alone whenever a few rounds of each side had them.
  timing.report(state, "tagged_hash", PER_ROUND, "sha256", PER_ROUND, bench::Rounds::fastest);
}

void BM_tagged_hash_vs_sha256_32(benchmark::State& state) { tagged_vs_sha256(state, tags::TXID_V1(), 32); }
BENCHMARK(BM_tagged_hash_vs_sha256_32)->MinTime(4.0);

void BM_tagged_hash_vs_sha256_64(benchmark::State& state) { tagged_vs_sha256(state, tags::MERKLE_NODE(), 64); }
BENCHMARK(BM_tagged_hash_vs_sha256_64)->MinTime(4.0);

void BM_sha256d_header_217(benchmark::State& state) {
  bench::PeakMemory memory(state);
  Bytes header(217, 0x11);
  for (auto _ : state) {
    benchmark::DoNotOptimize(header.data());
    benchmark::DoNotOptimize(sha256d(header));
  }
}
BENCHMARK(BM_sha256d_header_217);

void BM_decode_bytes_1mb(benchmark::State& state) {
  bench::PeakMemory memory(state);
  Encoder e;
  e.write_bytes(Bytes(1'000'000, 0x33));
  const Bytes encoded = std::move(e).take();
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoded.data());
    auto r = decode_exact(encoded, [](Decoder& d) { return d.read_bytes(2'000'000); });
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1'000'000);
}
BENCHMARK(BM_decode_bytes_1mb);

}  // namespace
