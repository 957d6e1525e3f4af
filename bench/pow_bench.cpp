// Proof-of-work costs. Read them against the SHA-256d header hash of the same run: Scrypt
// through each library (scrypt_hash uses the faster), a RandomX light-mode hash, building a
// RandomX machine for a new seed (cache + VM), and the merged-mining and Monero proof checks.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "common/crypto.h"
#include "common/hash.h"
#include "common/uint256.h"
#include "consensus/merged_mining.h"
#include "consensus/monero_proof.h"
#include "consensus/tests/proof_builders.h"
#include "pow-algos/randomx_engine.h"
#include "pow-algos/scrypt.h"

namespace {

qmar::Bytes header_bytes(std::size_t size) {
  qmar::Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return b;
}

void BM_Sha256dHeader(benchmark::State& state) {
  auto h = header_bytes(217);
  for (auto _ : state) {
    h[0]++;
    benchmark::DoNotOptimize(qmar::sha256d(h));
  }
}
BENCHMARK(BM_Sha256dHeader);

void BM_ScryptOpenssl(benchmark::State& state) {
  auto h = header_bytes(static_cast<std::size_t>(state.range(0)));
  qmar::ByteArray<32> out{};
  for (auto _ : state) {
    h[0]++;
    if (!qmar::scrypt_openssl(h, h, 1024, 1, 1, out)) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ScryptOpenssl)->Arg(80)->Arg(217);

void BM_ScryptSodium(benchmark::State& state) {
  auto h = header_bytes(static_cast<std::size_t>(state.range(0)));
  qmar::ByteArray<32> out{};
  for (auto _ : state) {
    h[0]++;
    if (!qmar::scrypt_sodium(h, h, 1024, 1, 1, out)) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ScryptSodium)->Arg(80)->Arg(217);

void BM_ScryptHash(benchmark::State& state) {
  auto h = header_bytes(217);
  for (auto _ : state) {
    h[0]++;
    benchmark::DoNotOptimize(qmar::scrypt_hash(h));
  }
}
BENCHMARK(BM_ScryptHash);

void BM_RandomXLightHash(benchmark::State& state) {
  auto vm = qmar::create_randomx_vm(qmar::sha256(qmar::as_bytes("bench seed")));
  if (!vm.ok()) {
    state.SkipWithError("no RandomX machine");
    return;
  }
  auto h = header_bytes(217);
  for (auto _ : state) {
    h[0]++;
    benchmark::DoNotOptimize(qmar::randomx_hash(*vm, h));
  }
}
BENCHMARK(BM_RandomXLightHash)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_RandomXCacheAndVmBuild(benchmark::State& state) {
  std::uint8_t n = 0;
  for (auto _ : state) {
    qmar::Hash256 seed;
    seed.bytes[0] = n++;
    auto vm = qmar::create_randomx_vm(seed);
    benchmark::DoNotOptimize(vm);
  }
}
BENCHMARK(BM_RandomXCacheAndVmBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The proof checks without their proof-of-work hash: merged-mining (to the parent header's
// SHA-256d) and Monero (to the hashing blob, before RandomX), against BM_Sha256dHeader.
#include "consensus/tests/proof_builders.h"

namespace {

void BM_CheckMergedMiningProof(benchmark::State& state) {
  qmar::test::AuxBuilder b;
  const qmar::MergedMiningProof proof = b.build();
  for (auto _ : state) {
    auto r = qmar::check_merged_mining_proof(proof, b.block_hash, qmar::MERGED_MINING_CHAIN_ID, 0,
                                             qmar::U256::max());
    if (!r.ok()) std::abort();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckMergedMiningProof);

void BM_CheckMoneroProofToBlob(benchmark::State& state) {
  qmar::test::MoneroBuilder b;
  const qmar::MoneroProof proof = b.build();
  for (auto _ : state) {
    auto r = qmar::check_monero_proof(proof, b.block_hash, b.chain_id);
    if (!r.ok()) std::abort();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckMoneroProofToBlob);

}  // namespace
