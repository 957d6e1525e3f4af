// The finality pools against their bare baselines, each pair timed alternately in one loop.
//
// Targets, read from the "ratio" counters (ours / baseline):
//   BM_AggregatePooledGroupRatio   aggregating 1,000 pooled signatures of one vote group
//                                  against 1,000 bare blst point additions: ratio <= 1.5
//   BM_FileVotesRatio              filing 50,000 votes into the evidence pool (a fresh pool
//                                  per round, one key per vote) against inserting the same
//                                  keys into a std::map: ratio <= 3
// BM_FileVotesByKeyRatio reads the attestation pool's per-key filing the same way, and
// BM_InsertPooledSignaturesRatio the cost of filing signatures against one aggregation from
// their bytes (no targets).
#include <benchmark/benchmark.h>

#include <blst.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "common/bls.h"
#include "consensus/params.h"
#include "node/finality_pools/attestation_pool.h"
#include "node/finality_pools/evidence_pool.h"
#include "node/finality_pools/vote_filing.h"

namespace qmar {
namespace {

using namespace finality_pools;

constexpr std::size_t kSigners = 1000;
constexpr std::size_t kVotes = 50'000;

FinalityVote group_vote() {
  FinalityVote v;
  v.slot_height = 1'000'006;
  v.source_epoch = 49'999;
  v.source_hash.bytes.fill(0x31);
  v.target_epoch = 50'000;
  v.target_hash.bytes.fill(0x32);
  return v;
}

struct SignedGroup {
  AttestationPool pool;
  std::vector<blst_p2_affine> points;
};

// One group of 1,000 signers with real signatures, and the same signatures as bare points.
const SignedGroup& signed_group() {
  static const SignedGroup g = [] {
    SignedGroup out;
    const FinalityVote v = group_vote();
    const Bytes msg = encode_finality_vote(v);
    for (std::size_t i = 0; i < kSigners; ++i) {
      ByteArray<32> ikm{};
      std::memcpy(ikm.data(), &i, sizeof i);
      ikm[31] = 0x5a;
      const BlsSecretKey sk = *bls_keygen(ikm);
      Attestation a;
      a.slot_index = 3;
      a.vote = v;
      const std::uint32_t pos[] = {static_cast<std::uint32_t>(i)};
      a.participation_bits = make_participation_bits(kSigners, pos);
      a.signature = *bls_sign(sk, msg);
      insert_attestation(out.pool, a, *bls_public_key(sk), i, kSigners);
      blst_p2_affine p;
      blst_p2_uncompress(&p, a.signature.data());
      out.points.push_back(p);
    }
    return out;
  }();
  return g;
}

void BM_AggregatePooledGroupRatio(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const SignedGroup& g = signed_group();
  const SignerFilter everyone = [](std::uint64_t, std::uint32_t, const FinalityVote&, std::uint64_t) {
    return true;
  };
  bench::Paired timing;
  std::vector<AggregatedAttestation> out;
  blst_p2 sum;
  bool agree = true;
  for (auto _ : state) {
    timing.round([&] { out = aggregate_pooled_attestations(g.pool, everyone); },
                 [&] {
                   std::memset(&sum, 0, sizeof sum);  // the point at infinity
                   for (const blst_p2_affine& p : g.points) blst_p2_add_or_double_affine(&sum, &sum, &p);
                   benchmark::DoNotOptimize(sum);
                 });
    BlsSignature compressed;
    blst_p2_compress(compressed.data(), &sum);
    agree &= out.size() == 1 && out[0].attestation.signature == compressed;
  }
  state.counters["agree"] = agree ? 1 : 0;
  timing.report(state, "pool_aggregate", 1, "blst_additions", 1);
}
BENCHMARK(BM_AggregatePooledGroupRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Where the decompression went: filing 1,000 single-signer attestations (each signature
// decompressed and checked once) against one aggregation of the same signatures that
// decompresses them all, as aggregating straight from the bytes would on every template.
void BM_InsertPooledSignaturesRatio(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const SignedGroup& g = signed_group();
  std::vector<SingleAttestation> singles = collect_rebroadcast_attestations(g.pool);
  std::vector<BlsSignature> sigs;
  for (const SingleAttestation& s : singles) sigs.push_back(s.attestation.signature);
  bench::Paired timing;
  std::uint64_t inserted = 0;
  for (auto _ : state) {
    timing.round(
        [&] {
          AttestationPool pool;
          for (std::size_t i = 0; i < singles.size(); ++i)
            inserted += insert_attestation(pool, singles[i].attestation, singles[i].key, i, kSigners);
        },
        [&] { benchmark::DoNotOptimize(bls_aggregate_signatures(sigs)); });
  }
  state.counters["inserted_per_round"] = static_cast<double>(inserted) / static_cast<double>(timing.rounds());
  timing.report(state, "pool_insert", 1, "aggregate_from_bytes", 1);
}
BENCHMARK(BM_InsertPooledSignaturesRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::vector<BlsKey48> random_keys(std::size_t n) {
  std::mt19937_64 rng(7);
  std::vector<BlsKey48> keys(n);
  for (BlsKey48& k : keys)
    for (std::size_t i = 0; i < k.size(); i += 8) {
      const std::uint64_t r = rng();
      std::memcpy(k.data() + i, &r, 8);
    }
  return keys;
}

std::vector<SignedFinalityVote> votes_of(const std::vector<BlsKey48>& keys) {
  std::vector<SignedFinalityVote> votes(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    votes[i].keys = {keys[i]};
    votes[i].vote = group_vote();
    votes[i].signature.fill(static_cast<std::uint8_t>(i));
  }
  return votes;
}

void BM_FileVotesRatio(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const std::vector<BlsKey48> keys = random_keys(kVotes);
  const std::vector<SignedFinalityVote> votes = votes_of(keys);
  const NetworkParams& params = regtest_params();
  const RelevanceBound bound = 49'999;
  const KeyPredicate in_set = [](const BlsKey48&) { return true; };
  bench::Paired timing;
  std::uint64_t filed = 0;
  for (auto _ : state) {
    // The votes arrive decoded; the pool takes each one over.
    std::vector<SignedFinalityVote> incoming = votes;
    timing.round(
        [&] {
          EvidencePool pool;
          for (SignedFinalityVote& v : incoming)
            filed += find_conflicting_votes(pool, std::move(v), params, bound, in_set).filed;
          benchmark::DoNotOptimize(pool.pooled_vote_count);
        },
        [&] {
          std::map<BlsKey48, std::uint64_t> map;
          for (const BlsKey48& k : keys) map.emplace(k, 1);
          benchmark::DoNotOptimize(map.size());
        });
  }
  state.counters["filed_per_round"] = static_cast<double>(filed) / static_cast<double>(timing.rounds());
  // The filing took 1.0 or 1.4 us a vote from one run of the whole binary to the next
  // while the map's insert stayed at 0.5 us: six seconds of rounds, reduced by the mean of
  // their middle half (bench_util.h), read the mix of the machine's states rather than the
  // one that held for two seconds.
  timing.report(state, "pool_filing", kVotes, "std_map_insert", kVotes, bench::Rounds::mid_mean);
}
BENCHMARK(BM_FileVotesRatio)->Unit(benchmark::kMillisecond)->MinTime(6.0);

void BM_FileVotesByKeyRatio(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const std::vector<BlsKey48> keys = random_keys(kVotes);
  const FinalityVote v = group_vote();
  bench::Paired timing;
  for (auto _ : state) {
    timing.round(
        [&] {
          AttestationPool pool;
          for (const BlsKey48& k : keys) file_vote_by_key(pool, k, v);
          benchmark::DoNotOptimize(pool.votes_by_key.size());
        },
        [&] {
          std::map<BlsKey48, std::uint64_t> map;
          for (const BlsKey48& k : keys) map.emplace(k, 1);
          benchmark::DoNotOptimize(map.size());
        });
  }
  timing.report(state, "pool_file_by_key", kVotes, "std_map_insert", kVotes);
}
BENCHMARK(BM_FileVotesByKeyRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace qmar
