// Building blocks: persistent map against std::map at 1,000,000 entries, U256/U512 and SipHash.
//
// Targets, read from the "ratio" counters of one run (persistent time / std::map time):
//   BM_MapFindRatio    ratio <= 2
//   BM_MapInsertRatio  ratio <= 4
//   BM_PersistentMapCopyInsert   under 1 us per copy + insert (absolute, on the machine at hand)
// BM_Keccak256_vs_Blake2s_32Bytes times Keccak-256 against BLAKE2s-256 of 32 bytes in one loop
// (and reports SHA-256 of 32 bytes beside them).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "common/crypto.h"
#include "common/hash.h"
#include "common/keccak.h"
#include "common/persistent_map.h"
#include "common/persistent_vector.h"
#include "common/siphash.h"
#include "common/uint256.h"

namespace qmar {
namespace {

constexpr std::size_t kEntries = 1'000'000;

const std::vector<std::uint64_t>& random_keys() {
  static const std::vector<std::uint64_t> keys = [] {
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> k(kEntries);
    for (auto& x : k) x = rng();
    return k;
  }();
  return keys;
}

const std::map<std::uint64_t, std::uint64_t>& std_million() {
  static const auto m = [] {
    std::map<std::uint64_t, std::uint64_t> r;
    for (auto k : random_keys()) r.emplace(k, k);
    return r;
  }();
  return m;
}

const PersistentMap<std::uint64_t, std::uint64_t>& persistent_million() {
  static const auto m = [] {
    PersistentMap<std::uint64_t, std::uint64_t> r;
    for (auto k : random_keys()) r.insert(k, k);
    return r;
  }();
  return m;
}

// Random finds of present keys in both maps, timed alternately in the same iterations.
//
// Both sides wait on memory: a find in the std::map follows some twenty nodes scattered over
// 60 MB, most of them out of every cache, the persistent map's upper nodes stay in the
// caches and it spends more of its time searching them. So the host's sharing of the core
// slows the persistent map's finds more than the std::map's (twice as slowly against 1.4
// times over a whole run), and the ratio of the same rounds rises with the degree of it:
// the median of rounds of 128 finds read 0.28 in rounds a probe found unshared and 0.37 to
// 0.46 over all rounds, and each side's fastest rounds of 512 finds read 0.28 in a run of
// the whole binary the host left mostly unshared and 0.33 in one it shared throughout. A
// round is 128 finds (some 40 us of the persistent map's, 150 us of the std::map's), short
// against the spells in which the core stays unshared, a fresh draw of keys every round; the
// ratio is the median of the rounds' ratios that core_probe_seconds() found unshared
// (Rounds::least_shared), over six seconds of rounds.
void BM_MapFindRatio(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const auto& keys = random_keys();
  const auto& sm = std_million();
  const auto& pm = persistent_million();
  std::mt19937_64 rng(1);
  bench::Paired timing;
  std::size_t found = 0;
  std::vector<std::uint64_t> probe(128);
  const auto round = [&] {
    for (auto& p : probe) p = keys[rng() % keys.size()];
    timing.round_probed(
        [&] {
          for (auto k : probe) found += pm.get(k) != nullptr;
        },
        [&] {
          for (auto k : probe) found += sm.find(k) != sm.end();
        });
  };
  bench::calibrate_core_probe();
  const auto loop_start = bench::Clock::now();
  for (auto _ : state) round();
  state.counters["extra_rounds"] =
      static_cast<double>(timing.run_until_unshared(state, loop_start, 6.0, bench::UNSHARED_BUDGET_S, round));
  benchmark::DoNotOptimize(found);
  const double finds = static_cast<double>(probe.size());
  timing.report(state, "persistent", finds, "std", finds, bench::Rounds::least_shared);
  state.counters["unshared_rounds"] = static_cast<double>(timing.unshared_rounds());
}
BENCHMARK(BM_MapFindRatio)->Unit(benchmark::kMillisecond)->MinTime(6.0);

// Inserts a slice of a build takes: some 60 us of the persistent map's, up to 0.25 ms of the
// std::map's, short against the host's free spells of a few milliseconds. Slices of 500
// read 0.30 to 0.34 over five runs, of 100 0.31 to 0.345 over seven, at loads of 7 to 24.
constexpr std::size_t kInsertSlice = 100;

// Inserts each map takes before the other takes its turn: some 50 ms of the persistent
// map's, 140 ms of the std::map's, short against the host's spells of fast or slow memory
// (half a second to ten seconds), so both maps meet each spell in the same iterations, and
// long against what one map's turn leaves in the caches and the TLB for the other's. Turns
// of 1,000 inserts read the persistent map at 760 ns an insert and the std::map at 1,700
// (their fastest slices), of 10,000 at 615 and 1,535, of 100,000 at 530 and 1,357, where
// whole builds one after the other read 500 to 540 and 1,300 to 1,480 at the same loads.
constexpr std::size_t kInsertChunk = 100'000;
static_assert(kInsertChunk % kInsertSlice == 0);

using InsertOurs = PersistentMap<std::uint64_t, std::uint64_t>;
using InsertStd = std::map<std::uint64_t, std::uint64_t>;

// Builds both maps from `keys` by random inserts, kInsertChunk inserts of one and then of
// the other (the persistent map first when `ours_first`), and tears them down in the same
// order. Returns each map's seconds (index 0 the persistent map's, 1 the std::map's) of
// every slice of kInsertSlice inserts, its teardown, timed whole, last.
std::array<std::vector<double>, 2> timed_builds(const std::vector<std::uint64_t>& keys, bool ours_first) {
  std::array<std::vector<double>, 2> t;
  for (auto& side : t) side.reserve(keys.size() / kInsertSlice + 2);
  std::optional<InsertOurs> ours(std::in_place);
  std::optional<InsertStd> theirs(std::in_place);
  const auto chunk = [&](std::vector<double>& into, std::size_t from, auto&& insert) {
    const std::size_t to = std::min(keys.size(), from + kInsertChunk);
    for (std::size_t at = from; at < to; at += kInsertSlice) {
      const std::size_t end = std::min(to, at + kInsertSlice);
      into.push_back(bench::seconds([&] {
        for (std::size_t i = at; i < end; ++i) insert(keys[i]);
      }));
    }
  };
  const auto ours_chunk = [&](std::size_t from) {
    chunk(t[0], from, [&](std::uint64_t k) { ours->insert(k, k); });
  };
  const auto theirs_chunk = [&](std::size_t from) {
    chunk(t[1], from, [&](std::uint64_t k) { theirs->emplace(k, k); });
  };
  for (std::size_t at = 0; at < keys.size(); at += kInsertChunk) {
    if (ours_first) {
      ours_chunk(at);
      theirs_chunk(at);
    } else {
      theirs_chunk(at);
      ours_chunk(at);
    }
  }
  benchmark::DoNotOptimize(ours->size() + theirs->size());
  const auto ours_down = [&] { t[0].push_back(bench::seconds([&] { ours.reset(); })); };
  const auto theirs_down = [&] { t[1].push_back(bench::seconds([&] { theirs.reset(); })); };
  if (ours_first) {
    ours_down();
    theirs_down();
  } else {
    theirs_down();
    ours_down();
  }
  return t;
}

// A dependent walk over 64 MB in random order, the way a std::map insert follows its
// nodes: its time a step is the latency of the host's memory at the moment it runs.
class MemoryProbe {
 public:
  MemoryProbe() : m_next(kLines * kStride) {
    std::vector<std::uint32_t> order(kLines);
    for (std::size_t i = 0; i < kLines; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::mt19937_64 rng(7);
    std::shuffle(order.begin() + 1, order.end(), rng);
    for (std::size_t i = 0; i < kLines; ++i) m_next[order[i] * kStride] = order[(i + 1) % kLines] * kStride;
  }
  // Nanoseconds a step over `steps` steps, from where the last walk stopped.
  double step_ns(std::size_t steps = 20'000) {
    std::size_t at = m_at;
    const double t = bench::seconds([&] {
      for (std::size_t i = 0; i < steps; ++i) at = m_next[at];
    });
    m_at = at;
    return t * 1e9 / static_cast<double>(steps);
  }

 private:
  static constexpr std::size_t kStride = 64 / sizeof(std::size_t);  // one step a cache line
  static constexpr std::size_t kLines = (std::size_t{64} << 20) / 64;
  std::vector<std::size_t> m_next;
  std::size_t m_at = 0;
};

// Building a 1,000,000-entry map by random inserts, and tearing it down, in both maps.
//
// Both builds are bound by memory and the allocator, which the host's other guests slow in
// spells of milliseconds, unequally for the two maps: the median of nine rounds of a whole
// build of each (0.6 s of the persistent map's, 2 s of the std::map's, rarely any part of a
// second wholly unshared) read 0.36 in one run of the whole binary, both sides twice as
// slow as in the next, which read 0.29. So each iteration still builds each map whole and
// tears it down, but its clock is read every 100 inserts, and a map's figure is the sum
// over those slices of each slice's fastest timings over the nine iterations
// (bench::Slices): every insert of a whole build counted once, its node splits and the
// heap's growth included, in slices short enough that many run wholly unshared. The
// teardown, timed whole, is the last slice. Built side by side slice for slice, the two
// maps' nodes came out of one heap in turn and the caches held both: the persistent map's
// inserts took a third longer and the ratio read 0.46 where whole builds read 0.35 to 0.37.
//
// The two builds take turns of 100,000 inserts (kInsertChunk), the map that starts rotating
// from one iteration to the next, rather than running one whole build after the other. The
// host's memory latency moves in spells of half a second to ten seconds, and slows the
// std::map's inserts (some twenty nodes followed over 64 MB, most of them from memory) far
// more than the persistent map's (cached inner nodes and one leaf): in five processes of 27
// whole builds one after the other, two had a spell of fast memory, whose std::map builds
// took a fifth to a quarter less time than the rest of their run's and the persistent map's
// an eighth to a sixth less, and read 0.415 and 0.422; the other three read 0.357 to 0.381.
// A whole build of the std::map lasts some 1.4 s, so a spell could speed one map's builds
// and not the other's, and which slices of an iteration met it differed between the maps.
// In turns of 0.2 s both maps' same slices of an iteration meet the same memory, and slow
// alike with it: over 180 pairs of turns in each of three processes, the memory probe
// below, walked before each pair, read 176 to 387 ns a step, each map's turns took 5 to 8 %
// less than their median in the third of the pairs with the fastest probes and 8 to 14 %
// more in the slowest third, the std::map's over the persistent map's (each against its
// median) within 3.5 % of one in every third. In two sets of eight fresh processes, whole
// builds one after the other and turns in turn (loads of 3 to 14), whole builds read 0.338
// to 0.380 and 0.347 to 0.406, turns 0.356 to 0.375 and 0.349 to 0.369 (in a third set,
// 0.350 to 0.378 and 0.363 to 0.397). With a 256 MB stream over memory run for 1.5 s of
// every 4 beside the benchmark, whole builds read 0.326 and 0.358 in two processes, turns
// 0.364 and 0.366.
//
// Where the nodes come from is the same in every process and every build: the slices' 160
// KB of timings, taken before the builds, make glibc merge the nodes the previous teardowns
// freed, so each turn carves its nodes in address order. Built from the freed nodes as they
// lay instead, last freed first, a std::map build took a tenth to nearly half again as long
// as the fresh build before it, in five test processes of six. On two threads of their own,
// each map's nodes out of an arena of its own, the std::map's inserts took 2,140 ns where on
// the benchmark's thread they took 1,535 (turns of 10,000), so both stay on it.
//
// memory_probe_ns says which memory the run met: before each iteration's builds, the median
// over the iterations of a walk of 20,000 dependent steps over 64 MB in random order, as the
// std::map's inserts follow their nodes (the walk's page tables brought back first, by as
// many steps untimed); memory_probe_fastest_ns is its fastest.
void BM_MapInsertRatio(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const auto& keys = random_keys();
  bench::Slices<2> timing;  // side 0 the persistent map, side 1 the std::map
  MemoryProbe probe;
  std::vector<double> probe_ns;
  for (auto _ : state) {
    (void)probe.step_ns();  // brings the walk's page tables back into the caches
    probe_ns.push_back(probe.step_ns());
    const auto t = timed_builds(keys, timing.iterations() % 2 == 0);
    timing.begin();
    for (std::size_t s = 0; s < t[0].size(); ++s) timing.add_slice({t[0][s], t[1][s]});
  }
  const double inserts = static_cast<double>(timing.iterations()) * static_cast<double>(kEntries);
  state.counters["persistent_ns"] = timing.total_seconds(0) * 1e9 / inserts;
  state.counters["std_ns"] = timing.total_seconds(1) * 1e9 / inserts;
  state.counters["ratio"] = timing.ratio(0, 1);
  // Each map's insert at its unslowed speed, the figures the ratio is read from: beside it,
  // they show whether a run of the host's sharing moved one side or both.
  state.counters["persistent_fastest_ns"] = timing.fastest_seconds(0) * 1e9 / static_cast<double>(kEntries);
  state.counters["std_fastest_ns"] = timing.fastest_seconds(1) * 1e9 / static_cast<double>(kEntries);
  state.counters["memory_probe_ns"] = bench::median_of(probe_ns);
  state.counters["memory_probe_fastest_ns"] =
      probe_ns.empty() ? 0 : *std::min_element(probe_ns.begin(), probe_ns.end());
}
// Nine iterations, nine whole builds of each map as before: each slice's three fastest of
// nine.
BENCHMARK(BM_MapInsertRatio)->Unit(benchmark::kMillisecond)->Iterations(9);

// A snapshot of the 1,000,000-entry map followed by one insert (and the copy's release).
void BM_PersistentMapCopyInsert(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const auto& pm = persistent_million();
  std::uint64_t k = 12345;
  for (auto _ : state) {
    PersistentMap<std::uint64_t, std::uint64_t> copy = pm;
    copy.insert_or_assign(k, k);
    k = k * 6364136223846793005ull + 1442695040888963407ull;
    benchmark::DoNotOptimize(copy.size());
  }
}
BENCHMARK(BM_PersistentMapCopyInsert);

// Copy + insert against one std::map find of a random key, timed alternately: both wait on
// memory, so their ratio varies less between machines than either time.
void BM_CopyInsertVsStdFind(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const auto& keys = random_keys();
  const auto& sm = std_million();
  const auto& pm = persistent_million();
  std::mt19937_64 rng(2);
  bench::Paired timing;
  std::size_t found = 0;
  constexpr int kBatch = 128;
  std::vector<std::uint64_t> probe(kBatch);
  const auto round = [&] {
    for (auto& p : probe) p = keys[rng() % keys.size()];
    timing.round_probed(
        [&] {
          for (auto k : probe) {
            PersistentMap<std::uint64_t, std::uint64_t> copy = pm;
            copy.insert_or_assign(k ^ 1, k);
            found += copy.size();
          }
        },
        [&] {
          for (auto k : probe) found += sm.find(k) != sm.end();
        });
  };
  bench::calibrate_core_probe();
  const auto loop_start = bench::Clock::now();
  for (auto _ : state) round();
  state.counters["extra_rounds"] =
      static_cast<double>(timing.run_until_unshared(state, loop_start, 3.0, bench::UNSHARED_BUDGET_S, round));
  benchmark::DoNotOptimize(found);
  // Rounds of 128 of each (some 50 us of copies and inserts, 150 us of finds), read as the
  // finds above (Rounds::least_shared). The copy and insert allocate, copy a path of nodes
  // and count references, work of the core and its caches, where the find waits on memory:
  // the host's sharing of the core slows the first more, and the median of rounds of 512 read
  // 0.41 in a run of the whole binary the host left mostly unshared and 0.50 in one it shared
  // throughout. (Each side's fastest rounds moved as much as the median, 11 to 12 per cent
  // over four runs at a load of 40 to 60.)
  timing.report(state, "copy_insert", kBatch, "std_find", kBatch, bench::Rounds::least_shared);
  state.counters["unshared_rounds"] = static_cast<double>(timing.unshared_rounds());
}
BENCHMARK(BM_CopyInsertVsStdFind)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same without the release of the copy inside the timed region. Every copy is kept, so
// each one's new nodes (about 2.3 KB) come from memory never touched before: this one also
// counts the system's page faults, and has no target.
void BM_PersistentMapCopyInsertKept(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const auto& pm = persistent_million();
  std::uint64_t k = 12345;
  std::vector<PersistentMap<std::uint64_t, std::uint64_t>> kept;
  kept.reserve(1 << 20);
  for (auto _ : state) {
    kept.push_back(pm);
    kept.back().insert_or_assign(k, k);
    k = k * 6364136223846793005ull + 1442695040888963407ull;
    if (kept.size() == (1 << 20)) {
      state.PauseTiming();
      kept.clear();
      state.ResumeTiming();
    }
  }
  kept.clear();
  kept.shrink_to_fit();
  bench::return_free_memory();  // for what runs after (bench_util.h)
}
BENCHMARK(BM_PersistentMapCopyInsertKept);

void BM_PersistentVectorCopySet(benchmark::State& state) {
  bench::PeakMemory memory(state);
  static const auto v = [] {
    PersistentVector<std::uint64_t> r;
    for (std::uint64_t i = 0; i < kEntries; ++i) r.push_back(i);
    return r;
  }();
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto copy = v;
    copy.set(i % kEntries, i);
    i += 7919;
    benchmark::DoNotOptimize(copy.size());
  }
}
BENCHMARK(BM_PersistentVectorCopySet);

void BM_U256Divide(benchmark::State& state) {
  bench::PeakMemory memory(state);
  U256 a = *U256::from_hex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
  U256 b = *U256::from_hex("ffff0000000000000000000000000000000000000000000000001");
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(a / b);
  }
}
BENCHMARK(BM_U256Divide);

void BM_U512IntegerSqrt(benchmark::State& state) {
  bench::PeakMemory memory(state);
  U512 x = U512::max() >> 3;
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(isqrt(x));
  }
}
BENCHMARK(BM_U512IntegerSqrt);

void BM_SipHash24_32Bytes(benchmark::State& state) {
  bench::PeakMemory memory(state);
  ByteArray<32> msg{};
  SipKey key{1, 2};
  for (auto _ : state) {
    benchmark::DoNotOptimize(msg);
    benchmark::DoNotOptimize(siphash24(key, msg));
  }
}
BENCHMARK(BM_SipHash24_32Bytes);

// Keccak-256 of 32 bytes against BLAKE2s-256 of 32 bytes (the transport's hash, through the
// library), timed alternately, with SHA-256 of 32 bytes timed beside them for its time alone.
//
// Why BLAKE2s and not SHA-256: both Keccak and BLAKE2s are plain integer code with many
// independent steps at a time (xors, rotations and adds on every arithmetic unit), while
// SHA-256 runs on the processor's SHA instructions, one dependent step after another. The
// host of this virtual machine shares its cores with other guests for spells of 20 ms to a
// whole run, and such code then runs up to 1.7 times as slowly where the SHA instructions
// run 1.1 times: with a probe around every round of 64 hashes, Keccak took 357-365 ns in
// the rounds the probe read unshared and 568-589 ns in the shared ones (before keccak_f1600
// took its BMI1 form, a tenth faster), SHA-256 62-63 and 68-80 ns, BLAKE2s 209 and 342-346
// ns. So Keccak over SHA-256 read 5.7-5.8 unshared and 7.2-8.4 shared, and a run of the
// whole binary the host shared throughout read 7.3 against 5.8 in the next, where no
// reduction of the rounds can find an unshared state that never came. Over BLAKE2s it read
// 1.67-1.74 in either state. (A plain-integer SHA-256 of our own, one dependent round after
// another, slowed only 1.3 times and read 1.26 unshared and 1.57 shared: what matters is
// the kind of work, not the name of the hash.) The ratio is each side's fastest rounds
// (Rounds::fastest, bench_util.h) over ten seconds.
void BM_Keccak256_vs_Blake2s_32Bytes(benchmark::State& state) {
  bench::PeakMemory memory(state);
  ByteArray<32> msg{};
  constexpr int PER_ROUND = 256;
  bench::Alternation<3> timing;
  std::size_t n = 0;
  for (auto _ : state) {
    // Each round at the next stack depth (bench::at_stack_depth): in the processes whose
    // stack started at one of two depths in 256, SHA-256 with its context on the stack ran
    // a sixth to a third slower than beside it at the others, and the ratio read 5.2 or 6.1
    // where every other depth read 7.1 to 7.2.
    bench::at_stack_depth(n++, [&] {
      timing.round(
          [&] {
            for (int i = 0; i < PER_ROUND; ++i) {
              benchmark::DoNotOptimize(msg);
              benchmark::DoNotOptimize(keccak256(msg));
            }
          },
          [&] {
            for (int i = 0; i < PER_ROUND; ++i) {
              benchmark::DoNotOptimize(msg);
              benchmark::DoNotOptimize(blake2s_256(msg));
            }
          },
          [&] {
            for (int i = 0; i < PER_ROUND; ++i) {
              benchmark::DoNotOptimize(msg);
              benchmark::DoNotOptimize(sha256(msg));
            }
          });
    });
  }
  state.counters["keccak256_ns"] = timing.ns_per_op(0, PER_ROUND);
  state.counters["blake2s_ns"] = timing.ns_per_op(1, PER_ROUND);
  state.counters["sha256_ns"] = timing.ns_per_op(2, PER_ROUND);
  state.counters["ratio"] = timing.ratio(0, 1, bench::Rounds::fastest);
}
BENCHMARK(BM_Keccak256_vs_Blake2s_32Bytes)->MinTime(10.0);

}  // namespace
}  // namespace qmar
