// The finality pools against their bare baselines, each pair timed alternately in one loop.
//
// Targets, read from the "ratio" counters (ours / baseline):
//   BM_AggregatePooledGroupRatio   aggregating 1,000 pooled signatures of one vote group
//                                  against 1,000 bare blst point additions: ratio <= 1.5
//                                  (each side read at its fastest rounds)
//   BM_FileVotesRatio              filing 50,000 votes into the evidence pool (a fresh pool
//                                  per round, one key per vote) against inserting the same
//                                  keys into a std::map: ratio <= 3
// BM_FileVotesByKeyRatio reads the attestation pool's per-key filing the same way, and
// BM_InsertPooledSignaturesRatio the cost of filing signatures against one aggregation from
// their bytes (no targets).
#include <benchmark/benchmark.h>

#include <blst.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <span>
#include <vector>

#include <pthread.h>
#include <sched.h>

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
  timing.report(state, "pool_aggregate", 1, "blst_additions", 1, bench::Rounds::fastest);
}
// Each side's fastest rounds (bench_util.h). The pool's side walks the group's signers, a
// thousand tree nodes of some 400 bytes, gathers their points, sums them and compresses the
// sum: besides the arithmetic, memory work that a core the host shares with another guest
// slows more than the bare additions. The median of the rounds' ratios read 1.04 in runs
// the host left mostly unshared and 1.17 in one it slowed throughout (the additions then
// took 2.26 ms a round against 1.35 to 1.55, the pool's side 2.66 against 1.42 to 1.63).
// A side takes about a millisecond or two a round, shorter than most of the host's free
// spells, so a few rounds of each side run wholly unshared in every run and their times read
// the same ratio. (Neither side reads a different speed at any of the 256 stack depths
// bench::at_stack_depth tries: within 2 % of each other.)
//
// The pool sums its points by batched affine addition (one field inversion shared by a
// batch), the baseline one projective addition a point as before: the pool's aggregation
// took 1.54 to 2.14 ms a round (1.04 to 1.09 the additions' time) when it added them one by
// one, and 0.94 ms (0.55) since.
BENCHMARK(BM_AggregatePooledGroupRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Where the decompression went: filing 1,000 single-signer attestations (each signature
// decompressed and checked once) against one aggregation of the same signatures that
// decompresses them all, as aggregating straight from the bytes would on every template.
//
// Both sides are the same curve arithmetic, some 100 to 150 us a signature, so the figure
// is near 1 and any spread is the machine's. Timed whole, each side took 90 to 170 ms a
// round and a run of two seconds held 9 to 16 rounds: the host took a core from one side of
// a round and not the other in spells of a few ms to seconds, and the median of so few
// rounds' ratios read 0.83 in one run and 1.01 in the next. So a pass files the signatures
// into one pool in slices of kInsertSlice, each slice timed against aggregating the same
// signatures from their bytes: the same work as before (the aggregation's one final
// compression a slice is some microseconds against milliseconds of decompression; the
// pool's teardown, a thousand small frees, now falls outside the timing), in
// rounds of 1 to 2 ms, a hundred a pass, whose ratios' median a few spoiled rounds move by
// little: four runs in turn at a load of 40 read 0.985 to 0.988, where the whole-pass
// rounds read 0.969 to 0.989. A fixed count of passes, so that every run takes the same
// number of rounds (2,000, some 5 s).
constexpr std::size_t kInsertSlice = 10;
static_assert(kSigners % kInsertSlice == 0);

void BM_InsertPooledSignaturesRatio(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const SignedGroup& g = signed_group();
  std::vector<SingleAttestation> singles = collect_rebroadcast_attestations(g.pool);
  std::vector<BlsSignature> sigs;
  for (const SingleAttestation& s : singles) sigs.push_back(s.attestation.signature);
  bench::Paired timing;
  std::uint64_t inserted = 0;
  for (auto _ : state) {
    AttestationPool pool;
    for (std::size_t first = 0; first < singles.size(); first += kInsertSlice) {
      const std::size_t last = std::min(singles.size(), first + kInsertSlice);
      timing.round(
          [&] {
            for (std::size_t i = first; i < last; ++i)
              inserted += insert_attestation(pool, singles[i].attestation, singles[i].key, i, kSigners);
          },
          [&] {
            benchmark::DoNotOptimize(
                bls_aggregate_signatures(std::span<const BlsSignature>(sigs).subspan(first, last - first)));
          });
    }
  }
  state.counters["inserted_per_round"] = static_cast<double>(inserted) / static_cast<double>(state.iterations());
  // Per pass of all the signatures, as each slice does kInsertSlice of them.
  const double per_pass = static_cast<double>(kInsertSlice) / static_cast<double>(kSigners);
  timing.report(state, "pool_insert", per_pass, "aggregate_from_bytes", per_pass);
}
BENCHMARK(BM_InsertPooledSignaturesRatio)->Unit(benchmark::kMillisecond)->Iterations(20);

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

// The filing benchmarks' two threads (bench::OwnThread), started before any benchmark runs:
// one files the votes into the pool, the other inserts the keys into the bare map. Each side
// is some hundred thousand small allocations and frees a round, and in one heap each found
// what the other, or an earlier benchmark, had just left there: timed on one thread, the
// map's inserts took 0.4 us a key in the rounds it ran first and 1.0 us in those it ran
// right after the pool was torn down (its nodes carved out of the holes the pool left), so
// the rounds' ratios fell into two heaps a factor of two apart and their median or middle
// half read either; the pool's filing took 1.0 or 2.1 us a vote from one run of the whole
// binary to the next. On threads of their own, each side's allocations find what its own
// earlier rounds left, whichever side ran before it and whatever ran before the benchmark.
bench::OwnThread pool_side_thread;
bench::OwnThread map_side_thread;

// Moves the calling thread to the core `cpu` (nothing when it is negative). Both sides are
// bound by memory latency, the map's some 7 MB of nodes and keys about as large as the share
// of the last-level cache a loaded machine leaves, the pool's three times that: run where
// the scheduler woke them, the two sides of a round sat on cores whose caches other
// processes used unequally, and the map's inserts took 0.35 to 1.1 us from one round to the
// next. Run on the core the benchmark's thread (asleep meanwhile) was on, both sides of a
// round find the same core, as they did on one thread, and the spread of the medians of
// spans of six seconds of rounds fell from 30 % to 13 %.
void move_to_core(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// One round of the pool's side and the map's, each timed on its own thread and on the core
// the calling thread is on (the side returns its seconds, so that it can set up untimed),
// starting with timing.first_side(). Pass no `timing` for a warm-up round, which is not kept.
template <class Pool, class Map>
void round_on_own_threads(bench::Paired* timing, Pool&& pool_side, Map&& map_side) {
  const int cpu = sched_getcpu();
  std::array<double, 2> t{};
  const auto pool = [&] {
    pool_side_thread.run([&] {
      move_to_core(cpu);
      t[0] = pool_side();
    });
  };
  const auto map = [&] {
    map_side_thread.run([&] {
      move_to_core(cpu);
      t[1] = map_side();
    });
  };
  if (timing == nullptr || timing->first_side() == 0) {
    pool();
    map();
  } else {
    map();
    pool();
  }
  if (timing != nullptr) timing->add_round(t);
}

double map_inserts(const std::vector<BlsKey48>& keys) {
  return bench::seconds([&] {
    std::map<BlsKey48, std::uint64_t> map;
    for (const BlsKey48& k : keys) map.emplace(k, 1);
    benchmark::DoNotOptimize(map.size());
  });
}

void BM_FileVotesRatio(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const std::vector<BlsKey48> keys = random_keys(kVotes);
  const std::vector<SignedFinalityVote> votes = votes_of(keys);
  const NetworkParams& params = regtest_params();
  const RelevanceBound bound = 49'999;
  const KeyPredicate in_set = [](const BlsKey48&) { return true; };
  std::uint64_t filed = 0;
  const auto pool_side = [&] {
    // The votes arrive decoded; the pool takes each one over.
    std::vector<SignedFinalityVote> incoming = votes;
    return bench::seconds([&] {
      EvidencePool pool;
      for (SignedFinalityVote& v : incoming)
        filed += find_conflicting_votes(pool, std::move(v), params, bound, in_set).filed;
      benchmark::DoNotOptimize(pool.pooled_vote_count);
    });
  };
  const auto map_side = [&] { return map_inserts(keys); };
  round_on_own_threads(nullptr, pool_side, map_side);
  filed = 0;
  bench::Paired timing;
  for (auto _ : state) round_on_own_threads(&timing, pool_side, map_side);
  state.counters["filed_per_round"] = static_cast<double>(filed) / static_cast<double>(timing.rounds());
  // The rounds' ratios, reduced by the mean of their middle half (bench_util.h), for the
  // spells in which other work on the machine slows the map's inserts more than the filing.
  timing.report(state, "pool_filing", kVotes, "std_map_insert", kVotes, bench::Rounds::mid_mean);
}
// Rounds of some 110 ms. On a loaded machine one round's ratio went from 1.4 to 4.5, and the
// middle-half means of successive spans of six seconds of rounds lay 11 % apart, of twelve
// seconds 7 %; each side's fastest rounds read the few rounds in which the map's nodes
// stayed in the cache, and moved more (2.1 to 2.9 over spans of six seconds). The map's
// inserts are what moves: its 7 MB of nodes fit the last-level cache when the machine is
// quiet and not when other processes use it, so at a load of 20 they took three times their
// fastest round's time (0.025 to 0.078 s) where the filing took 1.8 times (0.063 to 0.114 s).
//
// A fixed count of rounds, after one warm-up round that is not kept (the threads' heaps then
// hold the pages every round reuses). Left to a minimum time, the library first ran trial
// passes of 1 and 10 rounds (thrown away) and then a count picked from the 10 rounds' time:
// 140 rounds in one run of the whole binary and 237 in the next, some 17 to 31 s, the spans
// of the host's states they took in differing with it.
//
// Where the pool's time went, read from rounds timed in slices of 1,000 votes (each side's
// fastest slices summed): the filing itself took 1.15 times the map's inserts (35 against
// 30 ms a round), the tearing down of the pool 4.1 times the map's (27.5 against 6.8 ms):
// three frees a vote (its node, the shared vote, the vote's key list) in the tree's order,
// which is not the order they were made in, against one for each of the map's nodes. So the
// round's ratio sat near 1.5 to 1.9 by the teardown, and moved with how much of the
// last-level cache the machine left: in one run of the whole binary the map took 0.51 us a
// key and the pool 0.96 us a vote (1.88), in the next 1.00 and 1.56 (1.56). The pool now
// keeps its votes in blocks of its own (vote_store.h): one free a vote in the tree's order,
// its node, as the map's, and the key lists in the order the votes were filed. Dropping the
// pool, timed apart from the filing in one process alternately with the earlier layout at a
// load of 15 to 32 (medians of 30 rounds), took 10 to 12 ms against 24 to 26 (the map's 4 to
// 10), the filing 27 to 38 against 32 to 45, and the pool held 408 bytes a vote against 431;
// the round's ratio read 1.07 to 1.14 over seven runs at a load of 11 to 35, where it read
// 1.52 to 1.59 in runs in turn with them.
// Each side's fastest slices moved more from run to run (1.55 to 1.97 over six runs in turn
// at a load of 21 to 28) than the middle half of the whole rounds (1.49 to 1.55): a slice's
// fastest reading comes from a rare moment the cache was the side's own, on either side.
// The whole rounds and their middle half stay.
BENCHMARK(BM_FileVotesRatio)->Unit(benchmark::kMillisecond)->Iterations(150)->UseRealTime();

void BM_FileVotesByKeyRatio(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const std::vector<BlsKey48> keys = random_keys(kVotes);
  const FinalityVote v = group_vote();
  const auto pool_side = [&] {
    return bench::seconds([&] {
      AttestationPool pool;
      for (const BlsKey48& k : keys) file_vote_by_key(pool, k, v);
      benchmark::DoNotOptimize(pool.votes_by_key.size());
    });
  };
  const auto map_side = [&] { return map_inserts(keys); };
  round_on_own_threads(nullptr, pool_side, map_side);
  bench::Paired timing;
  for (auto _ : state) round_on_own_threads(&timing, pool_side, map_side);
  timing.report(state, "pool_file_by_key", kVotes, "std_map_insert", kVotes);
}
// Rounds of some 100 ms, as many of them as the filing above, for the same reasons.
BENCHMARK(BM_FileVotesByKeyRatio)->Unit(benchmark::kMillisecond)->Iterations(150)->UseRealTime();

}  // namespace
}  // namespace qmar
