// Signature and committee costs, each against a baseline timed in the same loop
// (bench_util.h); read the "ratio" counters:
//  - BM_bls_fast_aggregate_64_vs_verify: fast-aggregate verification over 64 keys against
//    one BLS verification: ratio <= 5 (the extra is 64 key decompressions with subgroup
//    checks and 63 point additions; the pairing check is done once);
//  - BM_bls_verify_vs_ecdsa: one BLS verification against one ECDSA verification: ratio
//    roughly 20 to 60;
//  - BM_bls_verify_vs_portable_build: one BLS verification through the blst build in use
//    (with the ADX and BMI2 instructions where the machine that ran scripts/setup has
//    them) against the same through the portable build: ratio below 1 on such machines,
//    about 1 elsewhere ("adx_build" says which build is in use);
//  - BM_committee_draw_vs_sum: a 125-seat committee draw over 100,000 stakes against one
//    pass that sums the snapshot's amounts: ratio <= 10 (the Fenwick tree is built in one
//    linear pass and each seat is a logarithmic descent).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_util.h"
#include "bench/bls_portable.h"
#include "common/bls.h"
#include "common/secp256k1.h"
#include "consensus/stake.h"
#include "consensus/vote.h"

namespace {

using namespace qmar;

struct EcdsaFixture {
  SecpPublicKey pk;
  Hash256 digest;
  SecpSignature sig;
};

EcdsaFixture ecdsa_fixture() {
  ByteArray<32> b{};
  b[31] = 7;
  SecpSecretKey sk(b);
  Hash256 digest = sha256(as_bytes("vote"));
  return {*secp256k1_public_key(sk), digest, *ecdsa_sign(sk, digest)};
}

BlsSecretKey bls_key(std::uint8_t seed) {
  ByteArray<32> ikm;
  ikm.fill(seed);
  return *bls_keygen(ikm);
}

struct BlsFixture {
  BlsPublicKey pk;
  Hash256 digest;
  BlsSignature sig;
};

BlsFixture bls_fixture() {
  BlsSecretKey sk = bls_key(1);
  Hash256 digest = sha256(as_bytes("vote"));
  return {*bls_public_key(sk), digest, *bls_sign(sk, digest.span())};
}

void BM_bls_verify_vs_ecdsa(benchmark::State& state) {
  bench::PeakMemory memory(state);
  BlsFixture bls = bls_fixture();
  EcdsaFixture ec = ecdsa_fixture();
  bench::Paired timing;
  bool ok = true;
  for (auto _ : state) {
    timing.round(
        [&] {
          benchmark::DoNotOptimize(bls);
          ok &= bls_verify(bls.pk, bls.digest.span(), bls.sig);
        },
        [&] {
          benchmark::DoNotOptimize(ec);
          ok &= ecdsa_verify(ec.pk, ec.digest, ec.sig);
        });
  }
  if (!ok) state.SkipWithError("a signature failed to verify");
  timing.report(state, "bls_verify", "ecdsa_verify");
}
BENCHMARK(BM_bls_verify_vs_ecdsa)->Unit(benchmark::kMicrosecond);

bool blst_build_is_adx() {
  // scripts/setup records the build it made; the benchmark only reports it.
  std::FILE* f = std::fopen(QMAR_BLST_STAMP, "r");
  if (f == nullptr) return false;
  char line[512] = {};
  const bool adx = std::fgets(line, sizeof line, f) != nullptr && std::strstr(line, " adx ") != nullptr;
  std::fclose(f);
  return adx;
}

void BM_bls_verify_vs_portable_build(benchmark::State& state) {
  bench::PeakMemory memory(state);
  BlsFixture bls = bls_fixture();
  bench::Paired timing;
  bool ok = blst_portable::bls_sign(bls_key(1), bls.digest.span()) == bls.sig;
  for (auto _ : state) {
    timing.round(
        [&] {
          benchmark::DoNotOptimize(bls);
          ok &= bls_verify(bls.pk, bls.digest.span(), bls.sig);
        },
        [&] {
          benchmark::DoNotOptimize(bls);
          ok &= blst_portable::bls_verify(bls.pk, bls.digest.span(), bls.sig);
        });
  }
  if (!ok) state.SkipWithError("the two builds disagree");
  timing.report(state, "in_use", "portable");
  state.counters["adx_build"] = blst_build_is_adx() ? 1 : 0;
}
BENCHMARK(BM_bls_verify_vs_portable_build)->Unit(benchmark::kMicrosecond);

void BM_bls_fast_aggregate_64_vs_verify(benchmark::State& state) {
  bench::PeakMemory memory(state);
  Hash256 digest = sha256(as_bytes("vote"));
  std::vector<BlsPublicKey> keys;
  std::vector<BlsSignature> sigs;
  for (int i = 0; i < 64; ++i) {
    BlsSecretKey sk = bls_key(std::uint8_t(i + 1));
    keys.push_back(*bls_public_key(sk));
    sigs.push_back(*bls_sign(sk, digest.span()));
  }
  BlsSignature agg = *bls_aggregate_signatures(sigs);
  BlsFixture one = bls_fixture();
  bench::Paired timing;
  bool ok = true;
  for (auto _ : state) {
    timing.round(
        [&] {
          benchmark::DoNotOptimize(keys.data());
          ok &= bls_fast_aggregate_verify(keys, digest.span(), agg);
        },
        [&] {
          benchmark::DoNotOptimize(one);
          ok &= bls_verify(one.pk, one.digest.span(), one.sig);
        });
  }
  if (!ok) state.SkipWithError("a signature failed to verify");
  timing.report(state, "fast_aggregate_64", "verify");
}
BENCHMARK(BM_bls_fast_aggregate_64_vs_verify)->Unit(benchmark::kMicrosecond);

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

void BM_committee_draw_vs_sum(benchmark::State& state) {
  bench::PeakMemory memory(state);
  StakeSnapshot s = big_snapshot();
  Hash256 seed = sha256(as_bytes("seed"));
  const auto draw = [&] {
    benchmark::DoNotOptimize(seed);
    benchmark::DoNotOptimize(draw_vote_committee(s, seed, 125));
  };
  const auto sum = [&] {
    benchmark::DoNotOptimize(s.entries.data());
    benchmark::DoNotOptimize(total_stake_amount(s.entries));
  };
  // Both read the amounts of a 36 MB snapshot, a line of 64 bytes in each 360-byte entry:
  // each side starts right after an untimed pass over them, so that both find as many of
  // those lines in the caches, whichever side ran before and whatever other processes did
  // to the shared cache meanwhile (bench_util.h). Without it the ratio followed the
  // machine's load, 3.0 to 4.5.
  // The draw is one such pass (its prefix sums, stored as it goes), a pass over the tree's
  // 1.6 MB of nodes and then a hash, a division and a descent a seat; it used to be two
  // passes over the snapshot, the second adding each node into its parent, which waited on
  // the store before it, and took some 1.5 times as long.
  // Even so the pass, bound by how many lines a core can have in flight, and the draw, until
  // then two such passes and then arithmetic (the tree's sums, a hash, a division and a
  // descent a seat), were slowed unequally while the host shares the core, for spells of 20 ms to whole
  // minutes: in one process the rounds that the probes around both sides found unshared
  // (core_probe_seconds()) read 4.6, the pass 141 us and the draw 653 us, and the rounds a
  // little shared 3.0 to 3.3, the pass three times as slow and the draw twice, where the
  // probe's own integer work took only 1.1 to 1.5 times as long. Six seconds of rounds of a
  // millisecond, reduced by each side's fastest (Rounds::fastest, bench_util.h), read the
  // ratio of the cores left alone whenever a few rounds of each side had them: 4.65 there,
  // and still 4.63 to 4.75 from only those of its rounds whose probes read shared, since a
  // side often runs in a moment unshared that the probes around it miss (the median ratio
  // of the 25 of those with the fastest probes read 3.4 to 4.45). A run of the whole binary
  // that the host shared throughout had no such rounds at all and read 3.07, what the means
  // of its sides read too, the next 3.99. So the rounds are probed, and a run in which fewer
  // than LEAST_SHARED_ROUNDS rounds read unshared goes on for up to ten seconds more
  // (run_until_unshared), into the host's next unshared spell.
  bench::Paired timing;
  const auto round = [&] { timing.round_each_after_probed(sum, draw, sum); };
  bench::calibrate_core_probe();
  const auto loop_start = bench::Clock::now();
  for (auto _ : state) round();
  state.counters["extra_rounds"] =
      static_cast<double>(timing.run_until_unshared(state, loop_start, 6.0, bench::UNSHARED_BUDGET_S, round));
  timing.report(state, "draw_125", 1, "sum_100k", 1, bench::Rounds::fastest);
  state.counters["draw_125_fastest_ns"] = timing.fastest_seconds(0) * 1e9;
  state.counters["sum_100k_fastest_ns"] = timing.fastest_seconds(1) * 1e9;
  state.counters["unshared_rounds"] = static_cast<double>(timing.unshared_rounds());
}
BENCHMARK(BM_committee_draw_vs_sum)->Unit(benchmark::kMicrosecond)->MinTime(6.0);

}  // namespace
