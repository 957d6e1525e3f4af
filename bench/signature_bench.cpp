// Signature and committee costs. Read them as ratios within one run:
//  - BLS fast-aggregate verification over 64 keys should cost at most 5 times one BLS
//    verification (the extra is 64 key decompressions with subgroup checks, about 90 us
//    each here, and 63 point additions; the pairing check is done once);
//  - one BLS verification costs roughly 20 to 60 ECDSA verifications;
//  - a 125-seat committee draw over 100,000 stakes should cost at most 10 times one pass
//    that sums the snapshot's amounts (the Fenwick tree is built in one linear pass and
//    each seat is a logarithmic descent).
#include <benchmark/benchmark.h>

#include <vector>

#include "common/bls.h"
#include "common/secp256k1.h"
#include "consensus/stake.h"
#include "consensus/vote.h"

namespace {

using namespace qmar;

void BM_ecdsa_verify(benchmark::State& state) {
  ByteArray<32> b{};
  b[31] = 7;
  SecpSecretKey sk(b);
  SecpPublicKey pk = *secp256k1_public_key(sk);
  Hash256 digest = sha256(as_bytes("vote"));
  SecpSignature sig = *ecdsa_sign(sk, digest);
  for (auto _ : state) benchmark::DoNotOptimize(ecdsa_verify(pk, digest, sig));
}
BENCHMARK(BM_ecdsa_verify);

BlsSecretKey bls_key(std::uint8_t seed) {
  ByteArray<32> ikm;
  ikm.fill(seed);
  return *bls_keygen(ikm);
}

void BM_bls_verify(benchmark::State& state) {
  BlsSecretKey sk = bls_key(1);
  BlsPublicKey pk = *bls_public_key(sk);
  Hash256 digest = sha256(as_bytes("vote"));
  BlsSignature sig = *bls_sign(sk, digest.span());
  for (auto _ : state) benchmark::DoNotOptimize(bls_verify(pk, digest.span(), sig));
}
BENCHMARK(BM_bls_verify)->Unit(benchmark::kMicrosecond);

void BM_bls_fast_aggregate_verify_64(benchmark::State& state) {
  Hash256 digest = sha256(as_bytes("vote"));
  std::vector<BlsPublicKey> keys;
  std::vector<BlsSignature> sigs;
  for (int i = 0; i < 64; ++i) {
    BlsSecretKey sk = bls_key(std::uint8_t(i + 1));
    keys.push_back(*bls_public_key(sk));
    sigs.push_back(*bls_sign(sk, digest.span()));
  }
  BlsSignature agg = *bls_aggregate_signatures(sigs);
  for (auto _ : state) benchmark::DoNotOptimize(bls_fast_aggregate_verify(keys, digest.span(), agg));
}
BENCHMARK(BM_bls_fast_aggregate_verify_64)->Unit(benchmark::kMicrosecond);

StakeSnapshot big_snapshot() {
  StakeSnapshot s;
  s.entries.resize(100'000);
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    StakeEntry& e = s.entries[i];
    e.outpoint.txid.bytes[0] = std::uint8_t(i >> 16);
    e.outpoint.txid.bytes[1] = std::uint8_t(i >> 8);
    e.outpoint.txid.bytes[2] = std::uint8_t(i);
    e.amount = 1'000'000'000 + (i * 7919) % 100'000'000'000;
  }
  s.voting_active = true;
  return s;
}

void BM_sum_amounts_100k(benchmark::State& state) {
  StakeSnapshot s = big_snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(total_stake_amount(s.entries));
}
BENCHMARK(BM_sum_amounts_100k)->Unit(benchmark::kMicrosecond);

void BM_committee_draw_125_of_100k(benchmark::State& state) {
  StakeSnapshot s = big_snapshot();
  Hash256 seed = sha256(as_bytes("seed"));
  for (auto _ : state) benchmark::DoNotOptimize(draw_vote_committee(s, seed, 125));
}
BENCHMARK(BM_committee_draw_125_of_100k)->Unit(benchmark::kMicrosecond);

}  // namespace
