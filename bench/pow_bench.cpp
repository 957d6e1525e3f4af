// Proof-of-work costs, each against a baseline timed in the same loop (bench_util.h); read
// the "ratio" counters:
//  - BM_scrypt_openssl_vs_sodium: Scrypt through OpenSSL against libsodium, on 80- and
//    217-byte inputs, each side starting with clean vector registers ("ratio"), and each
//    right after a transport frame was sealed in the same thread ("ratio_after_seal"; OpenSSL's
//    AEAD returns with the registers' upper halves dirty, which slows SSE code after it, so
//    our seal clears them: "sodium_after_seal_ratio" is libsodium's time after a seal over
//    its time clean, about 1 while it does, about 1.2 without).
//    scrypt_hash uses OpenSSL: a ratio above 1 says libsodium's would be the faster;
//  - BM_scrypt_hash_vs_sha256d: the Scrypt header hash against the SHA-256d one;
//  - BM_randomx_light_large_vs_normal_pages: a RandomX light-mode hash on a machine in
//    large pages against one in normal pages ("large_pages" says whether the system gave
//    them; without a reserve both are normal and the ratio is about 1). A cache in normal
//    pages is asked for transparent huge pages ("huge_pages_asked": both caches were, or
//    were in large pages): one run read 1.70 when the first cache had come out of a free
//    block the heap held, which left it in 4 KiB pages (61 ms a hash against 36), and
//    that block's pages already resident (the benchmark's memory rose by one cache, not
//    two); such a cache is now made in a mapping of its own, as every other is;
//  - BM_check_merged_mining_proof_vs_sha256d: the merged-mining proof check without its
//    proof-of-work hash, against the SHA-256d header hash;
//  - BM_check_monero_proof_vs_keccak256: the Monero proof check without its proof-of-work
//    hash, against the Keccak-256 hash of a header (the hash its checks are made of; see
//    there why not SHA-256d).
// BM_randomx_cache_and_vm_build is the absolute cost of a machine for a new seed.
//
// Scrypt (Salsa20 on the integer and vector units) and the two Scrypt libraries are each
// slowed unequally, against their baselines, when the host shares the virtual core with
// another guest, which it does for some seconds at a time (OpenSSL's scalar Salsa20 1.6
// times, SHA-256 on the SHA instructions 1.2 times): those benchmarks take several seconds
// of rounds of a millisecond or less, and read each side's fastest rounds, those of the
// unshared core (Rounds::fastest, bench_util.h). The mean of the middle half of the rounds'
// ratios read the mix of the machine's states instead, and the mix moved with the share of a
// run spent shared: the Scrypt hash over SHA-256d read 1,308 in one run of the whole binary
// and 1,008 in the next, the two libraries 0.59 or 0.75. The merged-mining check, SHA-256 on
// both sides, and the Monero check, Keccak on both sides, read their fastest rounds alike.
// The two libraries' fastest rounds came from unlike states of the core, so that benchmark
// reads the rounds its probes found unshared (see there).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "bench/bench_util.h"
#include "common/crypto.h"
#include "common/hash.h"
#include "common/keccak.h"
#include "common/uint256.h"
#include "consensus/merged_mining.h"
#include "consensus/monero_proof.h"
#include "consensus/tests/proof_builders.h"
#include "pow-algos/randomx_engine.h"
#include "pow-algos/scrypt.h"
#include "transport/noise.h"

namespace {

using namespace qmar;

Bytes header_bytes(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return b;
}

// SHA-256d of `n` different 217-byte headers.
void sha256d_headers(Bytes& h, int n) {
  for (int i = 0; i < n; ++i) {
    h[0]++;
    benchmark::DoNotOptimize(h.data());
    benchmark::DoNotOptimize(sha256d(h));
  }
}

// Keccak-256 of `n` different 217-byte headers.
void keccak256_headers(Bytes& h, int n) {
  for (int i = 0; i < n; ++i) {
    h[0]++;
    benchmark::DoNotOptimize(h.data());
    benchmark::DoNotOptimize(keccak256(h));
  }
}

void BM_scrypt_openssl_vs_sodium(benchmark::State& state) {
  bench::PeakMemory memory(state);
  Bytes h = header_bytes(static_cast<std::size_t>(state.range(0)));
  ByteArray<32> a{}, b{}, c{}, d{};
  // One 1 KiB transport frame, sealed as the transport does before a side of the second pair.
  const ByteArray<32> key{1, 2, 3};
  const Bytes frame(1024, 7);
  Bytes sealed(frame.size() + 16);
  std::uint64_t nonce = 0;
  const auto seal = [&] {
    chacha20poly1305_seal_into(key, noise::chachapoly_nonce(nonce++), ByteSpan{}, frame, sealed.data());
    benchmark::DoNotOptimize(sealed.data());
  };
  // Two pairs a round, each timed and probed on its own (below): the libraries with clean
  // vector registers, then each right after a seal.
  enum { OPENSSL, SODIUM };
  bench::Alternation<2> clean, after_seal;
  bool ok = true;
  const auto round = [&] {
    h[0]++;
    benchmark::DoNotOptimize(h.data());
    clean.round_probed(
        [&] {
          bench::clear_vector_upper_state();
          ok &= scrypt_openssl(h, h, 1024, 1, 1, a);
        },
        [&] {
          bench::clear_vector_upper_state();
          ok &= scrypt_sodium(h, h, 1024, 1, 1, b);
        });
    after_seal.round_probed(
        [&] {
          seal();
          ok &= scrypt_openssl(h, h, 1024, 1, 1, c);
        },
        [&] {
          seal();
          ok &= scrypt_sodium(h, h, 1024, 1, 1, d);
        });
    benchmark::DoNotOptimize(a);
    ok &= a == b && a == c && a == d;
  };
  bench::calibrate_core_probe();
  const auto loop_start = bench::Clock::now();
  for (auto _ : state) round();
  // OpenSSL's Salsa20 is scalar code, libsodium's vector code, and a core the host shares
  // with another guest slows the two unequally: over six seconds of rounds the ratio read
  // 0.58 in some runs of the whole binary and 0.75 to 0.78 in others, with each side's
  // fastest rounds (Rounds::fastest) as with the median. Those fastest rounds were not of
  // one state: OpenSSL's came from the few spells of some milliseconds that the host left the
  // core alone (219 us, the round's three probes within 2 % of the fastest probe),
  // libsodium's from rounds the host shared (324 to 350 us, probes 1.05 to 1.08 times the
  // fastest; 378 to 382 us in the unshared rounds), so they read 0.655 in a run whose
  // unshared rounds all read 0.58. So each pair's rounds are probed (core_probe_seconds()),
  // a pair at a time so that a round is short beside those spells, and a ratio is each
  // side's fastest among the rounds whose probes all came within UNSHARED_SCRYPT_MARGIN of
  // the fastest (Alternation::unshared_ratio_or_fastest): in that run the 7 to 11 rounds
  // within 1 to 3 % read 0.578 at the median, where the looser margin the other probed
  // benchmarks use (10 %) took in 2,165 rounds reading 0.68. Such spells come
  // a few times a minute at best, so a run that saw fewer than UNSHARED_SCRYPT_ROUNDS such
  // rounds in either pair goes on for up to ten seconds more. A pair that still has fewer
  // than UNSHARED_SCRYPT_READ was shared throughout and reads each side's fastest rounds of
  // the loop, as before: the rounds with the fastest probes there were no less shared
  // (OpenSSL 305 to 321 us) and read 0.79.
  constexpr double UNSHARED_SCRYPT_MARGIN = 1.03;
  constexpr std::size_t UNSHARED_SCRYPT_ROUNDS = 5;
  constexpr std::size_t UNSHARED_SCRYPT_READ = 3;  // the fewest that are read
  const auto too_few = [&] {
    return std::min(clean.unshared_rounds(UNSHARED_SCRYPT_MARGIN), after_seal.unshared_rounds(UNSHARED_SCRYPT_MARGIN)) <
           UNSHARED_SCRYPT_ROUNDS;
  };
  const std::size_t loop_rounds = clean.rounds();
  std::size_t extra = 0;
  if (!state.error_occurred() && std::chrono::duration<double>(bench::Clock::now() - loop_start).count() >= 6.0)
    extra = bench::run_while(too_few, bench::UNSHARED_BUDGET_S, round);
  bench::clear_vector_upper_state();  // for what runs after
  if (!ok) state.SkipWithError("the libraries disagree or refused");
  state.counters["openssl_ns"] = clean.ns_per_op(OPENSSL);
  state.counters["sodium_ns"] = clean.ns_per_op(SODIUM);
  // A pair with too few unshared rounds reads each side's fastest rounds of the loop's six
  // seconds alone: at a load of 50, over the sixteen seconds with the rounds run on, those
  // read 0.85 and 0.92 in two readings of eight, libsodium's fastest going on falling in a
  // shared state where it runs faster than unshared (see above) while OpenSSL's did not.
  const auto ratio = [&](const bench::Alternation<2>& pair) {
    if (pair.unshared_rounds(UNSHARED_SCRYPT_MARGIN) >= UNSHARED_SCRYPT_READ)
      return pair.unshared_ratio_or_fastest(OPENSSL, SODIUM, UNSHARED_SCRYPT_MARGIN, UNSHARED_SCRYPT_READ);
    const auto loop_part = [&](std::size_t side) {
      std::vector<double> t = pair.side_seconds(side);
      t.resize(std::min(t.size(), loop_rounds));
      return bench::fastest_mean_of(std::move(t));
    };
    const double sodium = loop_part(SODIUM);
    return sodium > 0 ? loop_part(OPENSSL) / sodium : 0;
  };
  state.counters["ratio"] = ratio(clean);
  state.counters["ratio_after_seal"] = ratio(after_seal);
  // libsodium after a seal against itself clean, a moment apart, is slowed alike either way:
  // the middle half's mean of each.
  const double sodium_clean = bench::mid_mean_of(clean.side_seconds(SODIUM));
  state.counters["sodium_after_seal_ratio"] =
      sodium_clean > 0 ? bench::mid_mean_of(after_seal.side_seconds(SODIUM)) / sodium_clean : 0;
  state.counters["unshared_rounds"] = static_cast<double>(clean.unshared_rounds(UNSHARED_SCRYPT_MARGIN));
  state.counters["extra_rounds"] = static_cast<double>(extra);
}
BENCHMARK(BM_scrypt_openssl_vs_sodium)->Arg(80)->Arg(217)->MinTime(6.0);

void BM_scrypt_hash_vs_sha256d(benchmark::State& state) {
  bench::PeakMemory memory(state);
  Bytes h = header_bytes(217), g = header_bytes(217);
  constexpr int SHA_BATCH = 64;
  const auto scrypt = [&] {
    h[0]++;
    benchmark::DoNotOptimize(h.data());
    benchmark::DoNotOptimize(scrypt_hash(h));
  };
  // Batches of SHA-256d hashes, as many as take the time of one Scrypt hash.
  const int batches = bench::repeats_to_match(scrypt, [&] { sha256d_headers(g, SHA_BATCH); });
  bench::Paired timing;
  for (auto _ : state) {
    // Both are SSE code that a thread's earlier AVX use would slow (bench_util.h).
    timing.round_each_after(bench::clear_vector_upper_state, scrypt, [&] {
      for (int i = 0; i < batches; ++i) sha256d_headers(g, SHA_BATCH);
    });
  }
  timing.report(state, "scrypt", 1, "sha256d", SHA_BATCH * batches, bench::Rounds::fastest);
}
BENCHMARK(BM_scrypt_hash_vs_sha256d)->MinTime(6.0);

void BM_randomx_light_large_vs_normal_pages(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const Hash256 seed = sha256(as_bytes("bench seed"));
  auto large = create_randomx_vm(seed);  // large pages where the system has them
  auto normal = create_randomx_vm_with_flags(seed.span(), randomx_recommended_flags());
  if (!large.ok() || !normal.ok()) {
    state.SkipWithError("no RandomX machine");
    return;
  }
  Bytes h = header_bytes(217);
  Hash256 a, b;
  bool same = true;
  bench::Paired timing;
  for (auto _ : state) {
    h[0]++;
    benchmark::DoNotOptimize(h.data());
    timing.round([&] { a = randomx_hash(*large, h); }, [&] { b = randomx_hash(*normal, h); });
    same &= a == b;
  }
  if (!same) state.SkipWithError("the two machines disagree");
  timing.report(state, "large_pages", "normal_pages");
  state.counters["large_pages"] = large->cache_in_large_pages() && large->vm_in_large_pages() ? 1 : 0;
  state.counters["huge_pages_asked"] =
      (large->cache_in_large_pages() || large->cache_asked_huge_pages()) && normal->cache_asked_huge_pages() ? 1 : 0;
}
BENCHMARK(BM_randomx_light_large_vs_normal_pages)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_randomx_cache_and_vm_build(benchmark::State& state) {
  bench::PeakMemory memory(state);
  std::uint8_t n = 0;
  bool large = true;
  for (auto _ : state) {
    Hash256 seed;
    seed.bytes[0] = n++;
    benchmark::DoNotOptimize(seed);
    auto vm = create_randomx_vm(seed);
    large &= vm.ok() && vm->cache_in_large_pages();
    benchmark::DoNotOptimize(vm);
  }
  state.counters["large_pages"] = large ? 1 : 0;
}
BENCHMARK(BM_randomx_cache_and_vm_build)->Unit(benchmark::kMillisecond)->Iterations(3);

// A proof check against header hashes, `hash_headers(g, n)` hashing n headers: as many as
// take the time of the checks (a proof check costs several hashes).
template <class Check, class HashHeaders>
void proof_vs_header_hashes(benchmark::State& state, const char* hash_name, Check&& check,
                            HashHeaders&& hash_headers) {
  constexpr int PER_ROUND = 16;
  Bytes g = header_bytes(217);
  bool ok = true;
  const auto checks = [&] {
    for (int i = 0; i < PER_ROUND; ++i) ok &= check();
  };
  const int batches = bench::repeats_to_match(checks, [&] { hash_headers(g, PER_ROUND); });
  bench::Paired timing;
  for (auto _ : state) {
    timing.round(checks, [&] {
      for (int i = 0; i < batches; ++i) hash_headers(g, PER_ROUND);
    });
  }
  if (!ok) state.SkipWithError("a proof failed");
  timing.report(state, "proof_check", PER_ROUND, hash_name, PER_ROUND * batches, bench::Rounds::fastest);
}

void BM_check_merged_mining_proof_vs_sha256d(benchmark::State& state) {
  bench::PeakMemory memory(state);
  test::AuxBuilder b;
  const MergedMiningProof proof = b.build();
  proof_vs_header_hashes(
      state, "sha256d",
      [&] {
        benchmark::DoNotOptimize(&proof);
        auto r = check_merged_mining_proof(proof, b.block_hash, MERGED_MINING_CHAIN_ID, 0, U256::max());
        benchmark::DoNotOptimize(r);
        return r.ok();
      },
      sha256d_headers);
}
BENCHMARK(BM_check_merged_mining_proof_vs_sha256d)->MinTime(6.0);

// The check is some seven Keccak-256 hashes (the miner transaction's three, the two
// branches) and the parsing of the miner transaction around them, all plain integer code;
// its unit is the Keccak-256 hash of a header. Against SHA-256d, on the processor's SHA
// instructions, it read 10.8 in a run of the whole binary and 13.4 in one the host of this
// virtual machine shared throughout: while the host shares a core with another guest,
// integer code that keeps every arithmetic unit busy runs up to 1.7 times as slowly and the
// SHA instructions 1.1 times (the check took 2.9 us against 5.5), and no reduction of the
// rounds finds an unshared state in a run that had none. Keccak-256 of a header slows as the
// check does.
void BM_check_monero_proof_vs_keccak256(benchmark::State& state) {
  bench::PeakMemory memory(state);
  test::MoneroBuilder b;
  const MoneroProof proof = b.build();
  proof_vs_header_hashes(
      state, "keccak256",
      [&] {
        benchmark::DoNotOptimize(&proof);
        auto r = check_monero_proof(proof, b.block_hash, b.chain_id);
        benchmark::DoNotOptimize(r);
        return r.ok();
      },
      keccak256_headers);
}
BENCHMARK(BM_check_monero_proof_vs_keccak256)->MinTime(6.0);

}  // namespace
