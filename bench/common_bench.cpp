// Hashing and decoding costs. Read tagged_hash against sha256 of the same message length:
// with the cached tag midstate, tagged_hash/32 should cost at most 1.5 times sha256/32.
#include <benchmark/benchmark.h>

#include "common/codec.h"
#include "common/hash.h"
#include "common/tags.h"

namespace {

using namespace qmar;

void BM_sha256_32(benchmark::State& state) {
  Bytes msg(32, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(sha256(msg));
}
BENCHMARK(BM_sha256_32);

void BM_sha256_64(benchmark::State& state) {
  Bytes msg(64, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(sha256(msg));
}
BENCHMARK(BM_sha256_64);

void BM_sha256d_header_217(benchmark::State& state) {
  Bytes header(217, 0x11);
  for (auto _ : state) benchmark::DoNotOptimize(sha256d(header));
}
BENCHMARK(BM_sha256d_header_217);

void BM_tagged_hash_32(benchmark::State& state) {
  Bytes msg(32, 0x5a);
  const HashTag& tag = tags::TXID_V1();
  for (auto _ : state) benchmark::DoNotOptimize(tagged_hash(tag, msg));
}
BENCHMARK(BM_tagged_hash_32);

void BM_tagged_hash_64(benchmark::State& state) {
  Bytes msg(64, 0x5a);
  const HashTag& tag = tags::MERKLE_NODE();
  for (auto _ : state) benchmark::DoNotOptimize(tagged_hash(tag, msg));
}
BENCHMARK(BM_tagged_hash_64);

void BM_decode_bytes_1mb(benchmark::State& state) {
  Encoder e;
  e.write_bytes(Bytes(1'000'000, 0x33));
  const Bytes encoded = std::move(e).take();
  for (auto _ : state) {
    auto r = decode_exact(encoded, [](Decoder& d) { return d.read_bytes(2'000'000); });
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1'000'000);
}
BENCHMARK(BM_decode_bytes_1mb);

}  // namespace
