// Header sync: the grouped RandomX check of a proofs reply, and catching up 2,500 blocks
// through the session's sync hooks, each timed alternately against its baseline.
//
// Targets, read from the counters of one run:
//   BM_PresyncRandomXGroup64  speedup_per_free_core (one core / grouped, 64 headers, over
//                             the cores the rest of the machine left free while the group
//                             ran) >= 0.7; on an idle machine free_cores is the core count,
//                             so the speed-up is then at least 0.7 x cores ("speedup" and
//                             "ratio": the group's on every core, measured or scaled;
//                             "speedup_on_every_core" and "ratio_on_every_core": always
//                             scaled, see below);
//                             "fresh_ratio": the same group when its machines are made for
//                             each group, over the kept machines (> 1: what keeping saves)
//   BM_SyncCatchUp2500        ratio (through the sync hooks / add_block directly) <= 1.25,
//                             that is at least 0.8x the speed of the chain library alone;
//                             peak_MiB under 1,024
//   BM_LoopbackSync2500       ratio (E syncing from A over loopback, both nodes in this
//                             process / add_block directly, the middle half of the rounds'
//                             ratios) <= 1.25; peak_MiB (both nodes, so an upper bound of
//                             E's) under 1,024
//   BM_ProvingAcrossSeedsResident  no speed target: the memory proving across six RandomX
//                             seeds leaves resident, with and without the checker's machines,
//                             and after the idle release
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "node/chain/add_block.h"
#include "node/chain/chain_load.h"
#include "node/chain/chain_queries.h"
#include "node/chain/memory_store.h"
#include "node/chain/pow_check_context.h"
#include "node/chain/serve_records.h"
#include "node/chain/tip_choice.h"
#include "node/net/header_sync.h"
#include "node/net/listen.h"
#include "pow-algos/randomx_engine.h"
#include "testing/chain/chain_fixture.h"
#include "wire/frame.h"

namespace qmar {
namespace {

std::vector<chain::RandomXCheck> header_group(std::size_t n) {
  Hash256 seed;
  seed.bytes.fill(0x3c);
  std::vector<chain::RandomXCheck> checks;
  for (std::size_t i = 0; i < n; ++i) {
    Bytes blob(217, static_cast<std::uint8_t>(i));
    checks.push_back({seed, blob, U256::max()});
  }
  return checks;
}

// The grouped side lasts as long as its busiest machine's share of the group, ceil(64 /
// cores) hashes, and the one-core side hashes that many a round (the next ones each round),
// so that both sides of a round last about as long and a change of load falls on both
// alike; the verdict is the speed-up per core the rest of the machine left free while the
// group ran, since the group can only use those. "thread_speed" is the one-core time per
// hash over the processor time per hash inside the group: below 1, each thread hashes
// slower beside the others than alone (the cores share caches and memory), which bounds the
// speed-up per free core from above.
//
// This machine's cores change speed for seconds at a time (the host shares them with other
// guests): a one-core pass of all 64 hashes took 34 or 42 ms a hash from one run to the
// next while a hash inside the group took 32 or 33 ms of processor time, so the one-core
// side takes a few hashes a round. How many groups a round held was once picked from one
// trial timing of each side; with light hashes in huge pages the two timings fell either
// side of the rounding point, and runs held one group a round or two. "fresh_ratio" then
// set a round of one group with machines made for it against a round of one or two groups
// on the kept machines: 0.98 to 1.02 in four runs of two groups, 0.92 to 1.25 in four of
// one. A round holds one group now, always ("group_repeats").
//
// The speed-up reads each side's fastest rounds (as bench::Rounds::fastest does) and the
// free cores of the group's fastest rounds. The host takes a virtual core from this machine
// now and then (steal time, counted as the rest of the machine's use), and the group's last
// hashes leave most cores idle, so a core taken early costs the group little: its hashes go
// to another core's thread. Over all rounds, the speed-up per free core then rose and fell
// with how much the host took in a run. The group's fastest rounds are those the host and
// the other processes disturbed least, and their free cores the ones the group had then.
// The one-core side's hashes cost within 3 % of one another.
//
// While all of this machine's virtual cores are busy the host often runs them on fewer
// cores of its own: in the ten runs of the whole binary since the cache got a mapping of
// its own, it took 1.8 to 5.2 cores (steal time) while this benchmark ran, the group's
// fastest rounds had 9.4 to 14.1 free cores, and the plain speed-up of one core over the
// group read 8.1 to 12.5 (9.0 and 12.3 in one pair), following them. The group's threads
// stay runnable through its first four rounds of hashes, so the cores taken slow every
// thread alike: each of those full waves lasts as long as on every core times cores over
// free cores, and the last four hashes, on four threads, about as long as on every core.
// So "speedup_on_every_core" is the one-core side against the group's fastest rounds scaled
// back to every core that way (bench::as_on_every_core), and "ratio_on_every_core" its
// inverse: on an idle machine the plain figures. The whole time scaled by free cores over
// cores (speedup_per_free_core x cores) read 12.2 to 13.7 over those ten runs, at most 6.4 %
// apart in a pair, high when many cores were taken (the last wave scaled down with the
// rest): 12.3 in a run with 10.9 free cores against 11.7 measured on every core in the other
// run of its pair, where the scaling by waves reads 11.6. "group_fastest_us" and
// "one_core_fastest_us" are the two sides' fastest times a hash.
//
// The seed's cache is made here, and "cache_huge_pages" says it was in large pages or asked
// for transparent huge pages. In runs of the whole binary the heap held a free block of a
// cache's size when this benchmark began (what the ones before it had freed), and the cache
// came out of it, in 4 KiB pages: the benchmark's memory rose by 152 to 236 MiB, less than
// the cache alone, and the one-core side took 50 to 63 ms a hash (thread_speed 1.27 to
// 1.47, the speed-up per free core 0.91 to 1.12), where in the two runs whose cache was
// mapped anew it took 38 and 39 (thread_speed 1.15 and 1.20, 0.78 and 0.91). A cache now always gets
// a mapping of its own.
//
// "fresh_ratio" sets two like sides against each other: the same 64 hashes on as many
// threads, one side first making its machines (a few milliseconds, serially) and hashing
// on scratchpads it has never touched. The host's sharing and the other processes slow
// both alike, round by round, but the fastest rounds of a group need every core undisturbed
// at once, which few rounds of a run have, so each side's fastest rounds read what the run
// happened to hold of those. The ratio is each round's fresh group over its kept one, two
// groups some tenths of a second apart, and the mean of the middle half of those ratios
// (bench::Rounds::mid_mean), which a few disturbed rounds don't move.
//
// The host's takings of cores last from under a second to some tens of seconds, as long as
// the 36 rounds or longer: in one run of a pair it took 5.5 cores throughout, the group's
// fastest rounds had 9.3 free cores and the plain speed-up read 8.3, against 12.4 at 15.0
// in the other. So the rounds go on past the iterations while fewer than three of them had
// every core but half of one, for at most bench::EVERY_CORE_BUDGET_S ("extra_rounds";
// "every_core_rounds" how many had every core: bench::rounds_until_every_core), and the
// group's fastest rounds are taken among those (all rounds when fewer than three did): the
// same group against the same one-core hashes, read on the machine the goal speaks of. On a
// machine the host leaves alone no round is added.
//
// Some takings outlast even that: in one run of a pair the host took 5.8 cores through the
// 36 rounds and the 58 added, no round had every core, and the plain speed-up, read then
// from the fastest of all rounds (10.9 free cores), was 9.0 against 11.7 in the other run,
// where those rounds scaled to every core by waves read 11.6. A speed-up read on whatever cores a run
// got is the load's figure, not the group's. So "speedup" and "ratio" are the group's on
// every core: as measured when three rounds had every core ("on_every_core" 1), and
// otherwise its fastest rounds scaled to every core (bench::as_on_every_core, "on_every_core"
// 0), which are then "speedup_on_every_core" and "ratio_on_every_core". "group_fastest_us"
// is always the group's time as measured, and "speedup_per_free_core" divides the measured
// speed-up by the free cores it had.
void BM_PresyncRandomXGroup64(benchmark::State& state) {
  bench::PeakMemory memory(state);
  PowCache cache = new_pow_cache(1, 1);
  const std::vector<chain::RandomXCheck> checks = header_group(64);
  const unsigned cores = chain::hashing_threads();
  // The seed's cache and the kept machines are made before the loop, as a sync's first
  // proofs reply of a seed makes them once.
  (void)chain::hash_randomx_group(cache, checks, cores);
  RandomXVm& owner = **cache.get_randomx_vm(checks[0].seed);
  const auto grouped = [&] { benchmark::DoNotOptimize(chain::hash_randomx_group(cache, checks, cores)); };
  const std::size_t one_core_hashes = (checks.size() + cores - 1) / cores;  // the busiest machine's share
  std::size_t slice = 0;
  const auto one_core = [&] {
    for (std::size_t k = 0; k < one_core_hashes; ++k)
      benchmark::DoNotOptimize(randomx_hash(owner, checks[(slice + k) % checks.size()].blob));
    slice = (slice + one_core_hashes) % checks.size();
  };
  constexpr int repeats = 1;  // groups a round
  // Per round: the group's seconds a hash, free cores, process cores and processor seconds,
  // and the one-core side's seconds a hash.
  std::vector<double> group_s, free, used, group_cpu, one_s;
  const double hashes = static_cast<double>(checks.size());
  bench::Alternation<3> timing;
  const auto round = [&] {
    timing.round(
        [&] {
          const bench::CpuUse before = bench::CpuUse::now();
          grouped();
          const bench::CpuUse after = bench::CpuUse::now();
          free.push_back(bench::CpuUse::free_cores(before, after, cores));
          used.push_back(bench::CpuUse::process_cores(before, after));
          group_cpu.push_back(after.process_s - before.process_s);
          group_s.push_back((after.wall_s - before.wall_s) / (repeats * hashes));
        },
        [&] { one_s.push_back(bench::seconds(one_core) / static_cast<double>(one_core_hashes)); },
        [&] {
          // The group with machines made for it alone, as before they were kept.
          std::vector<RandomXWorker> workers;
          for (unsigned w = 1; w < cores; ++w) workers.push_back(create_randomx_worker(owner).value());
          std::vector<std::thread> threads;
          std::atomic<std::size_t> next{0};
          auto run = [&](auto& machine) {
            for (std::size_t k = next++; k < checks.size(); k = next++)
              benchmark::DoNotOptimize(randomx_hash(machine, checks[k].blob));
          };
          for (RandomXWorker& worker : workers) threads.emplace_back([&run, &worker] { run(worker); });
          run(owner);
          for (std::thread& t : threads) t.join();
        });
  };
  for (auto _ : state) round();
  // More rounds while fewer than three had every core, for at most the budget (see above).
  const std::size_t extra = bench::rounds_until_every_core(free, cores, bench::EVERY_CORE_BUDGET_S, round);
  // Each side's fastest rounds, and the free cores of the group's fastest (see above), among
  // the rounds that had every core.
  const std::vector<std::size_t> fastest = bench::fastest_rounds_on_every_core(group_s, free, cores);
  const std::size_t k = fastest.size();
  double group_fastest = 0, free_then = 0, used_then = 0;
  for (std::size_t i : fastest) {
    group_fastest += group_s[i] / static_cast<double>(k);
    free_then += free[i] / static_cast<double>(k);
    used_then += used[i] / static_cast<double>(k);
  }
  const double one_fastest = bench::fastest_mean_of(one_s);
  const double speedup = group_fastest > 0 ? one_fastest / group_fastest : 0;
  const double scaled = bench::as_on_every_core(group_fastest, free_then, cores, checks.size());
  const double on_every_core = scaled > 0 ? one_fastest / scaled : 0;
  const bool measured_on_every_core = bench::read_on_every_core(free, cores);
  // The group's speed-up on every core: measured there when enough rounds had it, else scaled.
  const double every_core_speedup = measured_on_every_core ? speedup : on_every_core;
  state.counters["grouped_us_per_hash"] = timing.ns_per_op(0, hashes * repeats) / 1e3;
  state.counters["one_core_us_per_hash"] = timing.ns_per_op(1, static_cast<double>(one_core_hashes)) / 1e3;
  state.counters["cores"] = cores;
  state.counters["group_repeats"] = repeats;
  state.counters["group_fastest_us"] = group_fastest * 1e6;
  state.counters["one_core_fastest_us"] = one_fastest * 1e6;
  state.counters["ratio"] = every_core_speedup > 0 ? 1 / every_core_speedup : 0;
  state.counters["speedup"] = every_core_speedup;
  state.counters["on_every_core"] = measured_on_every_core ? 1 : 0;
  state.counters["ratio_on_every_core"] = on_every_core > 0 ? 1 / on_every_core : 0;
  state.counters["speedup_on_every_core"] = on_every_core;
  state.counters["free_cores"] = free_then;
  state.counters["process_cores"] = used_then;
  state.counters["speedup_per_free_core"] = speedup / std::max(1.0, free_then);
  // The one-core time per hash over the processor time per hash inside the group.
  state.counters["thread_speed"] =
      timing.ns_per_op(1, static_cast<double>(one_core_hashes)) / (bench::median_of(group_cpu) * 1e9 / (hashes * repeats));
  state.counters["fresh_ratio"] = timing.ratio(2, 0, bench::Rounds::mid_mean);
  state.counters["cache_huge_pages"] = owner.cache_in_large_pages() || owner.cache_asked_huge_pages() ? 1 : 0;
  state.counters["extra_rounds"] = static_cast<double>(extra);
  state.counters["every_core_rounds"] = static_cast<double>(bench::rounds_on_every_core(free, cores));
}
BENCHMARK(BM_PresyncRandomXGroup64)->Unit(benchmark::kMillisecond)->Iterations(36);

// ---- memory across RandomX seeds ----

std::vector<chain::RandomXCheck> header_group_under(const Hash256& seed, std::size_t n) {
  std::vector<chain::RandomXCheck> checks = header_group(n);
  for (chain::RandomXCheck& c : checks) c.seed = seed;
  return checks;
}

double resident_mib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtod(line + 6, nullptr);
  std::fclose(f);
  return kib / 1024;
}

// Headers proved across six seeds, a group of 64 under each, as a node without any of the
// seeds proves them: on the second cache, every core hashing. "synced_MiB" is what stays
// resident after the sync; "checker_MiB" what also stayed when each seed's blocks built the
// seed's machine in the checker too (as they did while blocks checked their headers again;
// the checker keeps five); "released_MiB" what the idle release leaves of that.
void BM_ProvingAcrossSeedsResident(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const unsigned cores = chain::hashing_threads();
  for (auto _ : state) {
    const double before = resident_mib();
    chain::SharedPowCache second(1, 1);
    chain::PowChecker checker;
    for (std::uint8_t k = 0; k < 6; ++k) {
      Hash256 seed;
      seed.bytes.fill(static_cast<std::uint8_t>(0x40 + k));
      const auto checks = header_group_under(seed, 64);
      benchmark::DoNotOptimize(chain::hash_randomx_group(second.cache, checks, cores));
    }
    state.counters["synced_MiB"] = resident_mib() - before;
    for (std::uint8_t k = 0; k < 6; ++k) {
      Hash256 seed;
      seed.bytes.fill(static_cast<std::uint8_t>(0x40 + k));
      const auto checks = header_group_under(seed, 1);
      benchmark::DoNotOptimize(chain::hash_randomx_group(checker.cache, checks, 1));
    }
    state.counters["checker_MiB"] = resident_mib() - before;
    chain::IdleRandomXRelease main_release, second_release;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto now : {t0, t0 + chain::RANDOMX_IDLE_RELEASE}) {
      (void)main_release.pass(checker.cache, now);
      (void)second_release.pass(second.cache, now);
    }
    state.counters["released_MiB"] = resident_mib() - before;
  }
}
BENCHMARK(BM_ProvingAcrossSeedsResident)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- catching up through the hooks ----

constexpr std::uint64_t NOW = 1'900'000'000;

// Mined once per process, and destroyed as it ends, so that its folder goes with it.
test::ChainFixture& source_chain() {
  static test::ChainFixture fixture(test::FixtureStore::memory);
  if (fixture.height() < 2'500) fixture.mine_many(2'500 - fixture.height());
  return fixture;
}

chain::Chain fresh_chain() {
  return chain::load_chain_state(std::make_unique<chain::MemoryStore>(), test::fixture_params()).value();
}

chain::TipFollowUp tip_choice() {
  return [](chain::Chain& c, const Hash256& id) { return chain::choose_and_commit_tip(c, id); };
}

// One side of a round: what is set up and cleaned up around it is not timed. A sync is
// timed from a node that is already up to the tip reached, the baseline from an empty
// chain to its last block: starting and freeing nodes and chains is neither's work (and
// freeing 2,500 blocks of a memory store takes a good part of what connecting them does).
struct StagedSide {
  std::function<void()> set_up;
  std::function<void()> timed;
  std::function<void()> clean_up;
};

template <std::size_t N>
void staged_round(bench::Alternation<N>& timing, const std::array<StagedSide, N>& sides) {
  std::array<double, N> t{};
  for (std::size_t k = 0; k < N; ++k) {
    const std::size_t i = (timing.first_side() + k) % N;
    sides[i].set_up();
    t[i] = bench::seconds(sides[i].timed);
    sides[i].clean_up();
  }
  timing.add_round(t);
}

// When a side's tip first reached each height, in seconds from the side's start (negative
// while not reached). Written as each block is taken in (over loopback by E's session
// thread), read once the side has ended. The last height noted is also kept in an atomic,
// so that a watcher can follow the tip while the side runs without taking its chain lock.
class TipTimes {
 public:
  void reset(std::uint64_t heights, bench::Clock::time_point start) {
    std::lock_guard lock(m_mutex);
    m_at.assign(heights + 1, -1.0);
    m_start = start;
    m_height.store(0);
  }
  // Moves the start to `start`, for a side whose timed work begins after the reset and
  // before its first height is reached.
  void start_at(bench::Clock::time_point start) {
    std::lock_guard lock(m_mutex);
    m_start = start;
  }
  void reached(std::uint64_t height) {
    const bench::Clock::time_point now = bench::Clock::now();
    std::lock_guard lock(m_mutex);
    const double t = std::chrono::duration<double>(now - m_start).count();
    // Every height up to the tip's, should a tip change take in more than one block.
    if (!m_at.empty())
      for (std::uint64_t h = std::min<std::uint64_t>(height, m_at.size() - 1); h > 0 && m_at[h] < 0; --h) m_at[h] = t;
    // After the times, so that a watcher that sees a height finds its time noted.
    m_height.store(height);
  }
  std::vector<double> times() const {
    std::lock_guard lock(m_mutex);
    return m_at;
  }
  // The height of the last note since the reset (0 before any).
  std::uint64_t height() const { return m_height.load(); }

 private:
  mutable std::mutex m_mutex;
  std::vector<double> m_at;
  bench::Clock::time_point m_start;
  std::atomic<std::uint64_t> m_height{0};
};

// The heights a round's slices end at: the first block (for the sync, everything before
// its first block too from its session's open: the headers and their proofs), then every
// LOOPBACK_SLICE_BLOCKS blocks to the tip.
constexpr std::uint64_t LOOPBACK_SLICE_BLOCKS = 50;

std::vector<std::uint64_t> slice_ends(std::uint64_t want) {
  std::vector<std::uint64_t> ends{1};
  for (std::uint64_t h = LOOPBACK_SLICE_BLOCKS; h < want; h += LOOPBACK_SLICE_BLOCKS)
    if (h > 1) ends.push_back(h);
  ends.push_back(want);
  return ends;
}

// The baseline of both syncs: the same blocks connected in turn to an empty chain, each
// height's time noted as the sync's are.
std::uint64_t connect_directly_noted(const chain::Chain& a, chain::Chain& e, TipTimes& times) {
  times.reset(a.tip_height(), bench::Clock::now());
  for (std::uint64_t h = 1; h <= a.tip_height(); ++h) {
    Block b = *chain::read_block(a, a.active[h]).value();
    (void)chain::add_block(e, b, NOW, tip_choice());
    times.reached(e.tip_height());
  }
  return e.tip_height();
}

// Adds a round of two sides to `slices`, each cut at `ends` from when its tip reached them.
void add_round_slices(bench::Slices<2>& slices, const std::vector<double>& at_a, const std::vector<double>& at_b,
                      const std::vector<std::uint64_t>& ends) {
  slices.begin();
  double a_before = 0, b_before = 0;
  for (std::uint64_t h : ends) {
    slices.add_slice({at_a[h] - a_before, at_b[h] - b_before});
    a_before = at_a[h];
    b_before = at_b[h];
  }
}

// Whether both sides' tips reached every height a slice ends at.
bool reached_every_end(const std::vector<double>& at_a, const std::vector<double>& at_b,
                       const std::vector<std::uint64_t>& ends) {
  for (std::uint64_t h : ends)
    if (h >= at_a.size() || h >= at_b.size() || at_a[h] < 0 || at_b[h] < 0) return false;
  return true;
}

std::shared_ptr<Node> hooks_node() {
  StaticKeypair key = derive_static_keypair(X25519Secret{3});
  return new_node(fresh_chain(), key).value();
}

// E syncs from A through the hooks, A's answers read straight from its chain: what the
// session adds to block intake, without the sockets.
std::uint64_t sync_through_hooks(const chain::Chain& a, Node& node, TipTimes& times) {
  times.reset(a.tip_height(), bench::Clock::now());
  PeerInit init;
  init.protocol = 31;
  Peer peer(std::move(init));
  PeerLimits limits(NOW, MonotonicTime{});
  SyncFields sync;
  SyncSession s{node, peer, limits, sync};
  (void)request_headers_from_tip(s, NOW);
  for (;;) {
    if (peer.send_queue.queued_frames() == 0) break;
    Bytes frame = *peer.send_queue.next();
    Message m = decode_message(frame[4], ByteSpan(frame.data() + FrameHeader::SIZE, frame.size() - FrameHeader::SIZE),
                               31)
                    .value();
    if (const auto* gh = m.get_if<msg::GetHeaders>()) {
      std::vector<HeaderWithProofDigest> hs;
      for (const Hash256& id : chain::locate_after(a, gh->locator, 2'000))
        hs.push_back({a.entry(id)->header, a.entry(id)->proof_digest});
      (void)on_headers(s, msg::Headers{gh->request, hs}, NOW);
    } else if (const auto* gp = m.get_if<msg::GetProvenHeadersNumbered>()) {
      std::vector<HeaderWithProof> hs;
      for (const Hash256& id : chain::locate_after(a, gp->locator, 2'000)) hs.push_back({a.entry(id)->header, {}});
      (void)on_proven_headers(s, msg::ProvenHeadersNumbered{gp->request, hs}, NOW);
    } else if (const auto* gb = m.get_if<msg::GetBlocks>()) {
      for (const Hash256& id : gb->ids) {
        Block b = *chain::read_block(a, id).value();
        MutexLock lock(node.chain_mutex);
        (void)chain::add_block(node.chain, b, NOW, tip_choice());
        times.reached(node.chain.tip_height());
        sync.in_flight_blocks.erase(id);
      }
      (void)after_block(s, sync.in_flight_blocks.empty(), NOW);
    }
  }
  MutexLock lock(node.chain_mutex);
  return node.chain.tip_height();
}

// Twenty-one rounds after one untimed round of each side (the first touches memory the
// others reuse). The ratio reads both sides in slices of the same blocks (bench::Slices),
// each slice at its fastest timings: the median of the rounds' ratios moved by over 15%
// between two runs of seven rounds, and by 21% between two of twenty-one (0.71 and 0.85)
// while other processes kept 13 of the 15 cores busy.
//
// Both sides connect the same blocks through add_block; the sync's blocks come with headers
// its header batches checked already, so add_block hashes no proof and builds no header
// context for them, where the baseline does both for every block. The context's walk of
// the ancestors looked each of some 300 up in the index (a quarter of the baseline's time)
// and the ratio read 0.66 to 0.83; it now takes the windows from the ancestors its first walk
// found, some 100 lookups, and read 0.92 to 0.95 over three runs in turn at loads of 21 to
// 40 (0.87 and 1.00 in a pair at 22 to 35, with 13 of the 15 cores busy with other work).
void BM_SyncCatchUp2500(benchmark::State& state) {
  const chain::Chain& a = source_chain().chain();
  bench::PeakMemory memory(state);
  const std::vector<std::uint64_t> ends = slice_ends(a.tip_height());
  bench::Paired timing;
  bench::Slices<2> slices;
  TipTimes hooked_times, direct_times;
  std::uint64_t hooked = 0, direct = 0;
  std::shared_ptr<Node> node;
  std::optional<chain::Chain> e;
  const std::array<StagedSide, 2> sides = {
      StagedSide{[&] { node = hooks_node(); }, [&] { hooked = sync_through_hooks(a, *node, hooked_times); },
                 [&] { node.reset(); }},
      StagedSide{[&] { e.emplace(fresh_chain()); }, [&] { direct = connect_directly_noted(a, *e, direct_times); },
                 [&] { e.reset(); }}};
  for (const StagedSide& side : sides) {
    side.set_up();
    side.timed();
    side.clean_up();
  }
  for (auto _ : state) {
    staged_round<2>(timing, sides);
    const std::vector<double> at_hooked = hooked_times.times(), at_direct = direct_times.times();
    if (hooked != a.tip_height() || direct != a.tip_height() || !reached_every_end(at_hooked, at_direct, ends)) {
      state.SkipWithError("a sync did not reach the tip");
      break;
    }
    add_round_slices(slices, at_hooked, at_direct, ends);
  }
  const double blocks = static_cast<double>(a.tip_height());
  state.counters["sync_ns"] = timing.ns_per_op(0, blocks);
  state.counters["connect_ns"] = timing.ns_per_op(1, blocks);
  state.counters["ratio"] = slices.ratio(0, 1);
  // Each side's blocks at their fastest slices, what the ratio is made of.
  state.counters["sync_fastest_ns"] = slices.fastest_seconds(0) * 1e9 / blocks;
  state.counters["connect_fastest_ns"] = slices.fastest_seconds(1) * 1e9 / blocks;
}
BENCHMARK(BM_SyncCatchUp2500)->Unit(benchmark::kMillisecond)->Iterations(21);

// Keys of their own: two nodes with one key take each other for a dial to themselves.
std::shared_ptr<Node> node_over(chain::Chain c, const NodeOptions& options = {}) {
  StaticKeypair key = generate_static_keypair().value();
  return new_node(std::move(c), key, options).value();
}

// A node whose sessions restart `times` as they open: a sync's heights are then read from
// its session's open rather than from the dial.
NodeOptions timed_from_session_open(const std::shared_ptr<TipTimes>& times) {
  NodeOptions options;
  options.session_opened = [times](const Peer&) { times->start_at(bench::Clock::now()); };
  return options;
}

// Has `node` note in `times` the height its tip reaches after each block it takes in. The
// node's own step after a tip change (the evidence pool's) runs first, as it would: the
// note only adds to a block's intake. The hook shares `times`, so that a session the end of
// a sync gave up waiting for still notes into something that exists.
void note_tip_moves(Node& node, const std::shared_ptr<TipTimes>& times) {
  FinalityIntakeHooks hooks = *node.finality_hooks();
  hooks.settle_evidence = [times, settle = hooks.settle_evidence](Node& n, bool reorganised) {
    if (settle) settle(n, reorganised);
    times->reached(n.active_length() - 1);
  };
  node.install_finality_hooks(std::move(hooks));
}

// A fresh E dials A and syncs over loopback through the whole session: headers, their
// proofs, then the blocks in batches, until E's tip reaches `want` (or nothing moved for a
// minute). The height E reached.
std::uint64_t sync_over_loopback(const std::shared_ptr<Node>& e, const SocketAddress& a_address, std::uint64_t want,
                                 TipTimes& times) {
  times.reset(want, bench::Clock::now());
  if (!connect_peer(e, a_address).ok()) return 0;
  std::uint64_t reached = 0;
  auto last_move = bench::Clock::now();
  while (reached < want) {
    // E's tip is read from the height its tip-move hook last noted, not from its chain:
    // reading the chain takes E's chain lock, which block intake holds most of the time, and
    // each such read made E's next unlock wake this thread through the kernel. This thread
    // wakes every 20 ms until E has proved headers up to `want`, and every millisecond for
    // the last blocks, so that it sees the end soon. The figure is read from when E took in
    // each block (TipTimes), not from this loop.
    const bool near = e->best_header_height.load() >= want;
    std::this_thread::sleep_for(std::chrono::milliseconds(near ? 1 : 20));
    const std::uint64_t now_at = times.height();
    if (now_at != reached) {
      reached = now_at;
      last_move = bench::Clock::now();
    } else if (bench::Clock::now() - last_move > std::chrono::seconds(60)) {
      break;
    }
  }
  return reached;
}

// After a sync: whether E ended on A's tip and got there through the proven headers. Both
// sessions have ended when it returns, so that none of their work runs into the
// baseline's turn.
bool end_loopback_sync(const std::shared_ptr<Node>& a, std::shared_ptr<Node>& e, const Hash256& a_tip,
                       std::uint64_t want) {
  bool on_a_tip = false;
  {
    MutexLock lock(e->chain_mutex);
    on_a_tip = e->chain.tip_id() == a_tip;
  }
  const bool proven = e->best_header_height.load() >= want;
  request_stop(*e);
  const auto deadline = bench::Clock::now() + std::chrono::seconds(30);
  while ((e.use_count() > 1 || !snapshot_peers(*a).empty()) && bench::Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  e.reset();
  return on_a_tip && proven;
}

// One untimed round, then the timed ones. The ratio is the mean of the middle half of the
// rounds' ratios (bench::Rounds::mid_mean), each round's sync over its baseline: the sync
// from its session's open to its last block (E's session thread notes when E took in each
// block), round trips between batches included, and the baseline from its start to its last
// block. A round runs its two sides one right after the other, within half a second, so a
// spell of the host's sharing that slows one side of a round slows the other too, and each
// round's ratio reads both sides in the same state of the host.
//
// Why from the session's open: the dial before it (the connect, the session thread's start,
// the Noise handshake with a key pair drawn for it, the hellos) is setting up a connection,
// which the baseline has no counterpart of, and it took 1.4 to 5 ms of the first slice, up
// to 9 under load, mostly in thread starts and wake-ups that move with the machine. The
// session sends its first request as it opens, so everything the sync does is still timed;
// the "_ns" figures, read from whole rounds, still hold the dial.
//
// Why not each side's fastest slices: the ratio was the sum of the fastest timings of each
// slice of fifty blocks (bench::Slices) of the sync over that of the baseline's slices of
// the same blocks. A slice takes two to four milliseconds, and the host slows whole rounds
// at a time: the fastest timings of a slice came from the few rounds the host ran at full
// speed (a baseline round of 150 ms among ones of 190 to 330), which 21 rounds held some
// of, or none, and not as many for both sides. In five processes of 84 rounds each at load
// 5 to 8, the four runs of 21 rounds in each read 0.985 to 1.308 that way, each side's sum
// moving by a third (the sync 134 to 193 ms, the baseline 125 to 176), where the middle
// half of the same rounds' ratios read 1.011 to 1.164 (1.051 to 1.124 over the 84 of each).
// In fresh processes of 21 rounds, the two readings in turn, at load 3 to 8 (other
// processes on 5 to 8 of the 15 cores, in six of each a second benchmark process beside
// them), the fastest slices read 0.960 to 1.255 and the middle half of the rounds' ratios
// 1.003 to 1.167; run after the two benchmarks before it in one process, 0.867 to 1.121 and
// 1.006 to 1.217 in six each. Beside a benchmark process that kept every core busy (load 4
// to 14) both spread alike, 1.020 to 1.186 and 1.075 to 1.248: the middle half of the
// rounds holds rounds that load slowed, the sync (threads of two nodes handing work to one
// another: its middle rounds took up to 290 ms) more than the baseline's one thread (up to
// 254), which the fastest slices leave out, and reads higher for it. An earlier reading,
// the median of eleven rounds' ratios, read 0.93 to 1.25 while both nodes' threads shared
// every core and the sync was timed from its dial.
//
// The sync spends 20 to 28 ms from its session's open to its first block (headers, their
// proofs and the requests passed between the two nodes' session and writer threads), 11 to
// 17 ms in the slice after its 2,000th block (the next headers and their proofs, asked for
// once the blocks of the first headers are in), and 1 to 2 ms more than the baseline in
// each slice where a batch of 500 blocks ends and the next is asked for; its other slices
// take a tenth to a fifth less than the baseline's, whose blocks have their proofs hashed
// and header contexts built. The "_ns" figures are each side's mean over every round,
// slowed ones included; "loopback_mid_ms" and "connect_mid_ms" each side's mean of the
// middle half of its rounds, from the session's open; "loopback_fastest_ms" and
// "connect_fastest_ms" each side's sum of its slices' fastest timings, and
// "loopback_first_ms" the sync's first slice (its headers and proofs) within the first.
//
// Why halves: the sync's slices wait on hand-offs between the threads of two nodes (A's
// session and writer, E's reader and session), and over loopback a send wakes the other
// end's reader as a wake-up from a thread about to sleep, which the system often queues on
// the sender's core. In one process of 63 rounds at load 9, with every thread anywhere, the
// three runs of 21 rounds in a row read 0.96, 1.11 and 1.05: the sync's sums moved by 24 %
// between them, the baseline's by 10 %. With each node's threads on a half of the cores of
// their own (bench::CoreHalves), as two nodes have a machine each, the three read 1.04,
// 1.06 and 1.09 at load 20 to 45. The baseline connects on a thread started for the round
// on E's half (bench::OwnThread), as E takes blocks in on the session thread its dial
// starts: each side then allocates from a thread's arena, not the baseline from the heap
// that every benchmark before this one in the binary used, and each round both sides land
// on whichever of the half's cores the system gives a new thread. With one thread kept for
// the baseline, the baseline's sums read 112 to 153 ms in six runs in turn at load 8 to 9,
// apart from the sync's by up to 7 %, and five runs read 0.88 to 1.04 at load 12 to 30; with
// a thread a round, five runs beside them read 0.95 to 1.00.
void BM_LoopbackSync2500(benchmark::State& state) {
  const chain::Chain& source = source_chain().chain();
  chain::Chain a_chain = fresh_chain();
  for (std::uint64_t h = 1; h <= source.tip_height(); ++h)
    (void)chain::add_block(a_chain, *chain::read_block(source, source.active[h]).value(), NOW, tip_choice());
  bench::PeakMemory memory(state);
  // A and all of its threads on one half of the cores; E (dialled from this thread, so its
  // threads start here) and the baseline's thread on the other, for the rest of the benchmark.
  const bench::CoreHalves halves;
  halves.first();
  std::shared_ptr<Node> a = node_over(std::move(a_chain));
  const SocketAddress a_address = listen_on(a, SocketAddress::ipv4_loopback(0)).value();
  halves.second();
  std::optional<bench::OwnThread> baseline_thread;  // started on E's half each round
  const std::uint64_t want = source.tip_height();
  const std::vector<std::uint64_t> ends = slice_ends(want);
  bench::Paired timing, whole;
  bench::Slices<2> slices;
  const auto e_times = std::make_shared<TipTimes>();
  TipTimes direct_times;
  std::uint64_t synced = 0, direct = 0;
  bool ended_well = true;
  std::shared_ptr<Node> e;
  std::optional<chain::Chain> baseline;
  const std::array<StagedSide, 2> sides = {
      StagedSide{[&] {
                   e = node_over(fresh_chain(), timed_from_session_open(e_times));
                   note_tip_moves(*e, e_times);
                 },
                 [&] { synced = sync_over_loopback(e, a_address, want, *e_times); },
                 [&] { ended_well = end_loopback_sync(a, e, source.tip_id(), want); }},
      StagedSide{[&] {
                   baseline_thread.emplace();
                   baseline_thread->run([&] { baseline.emplace(fresh_chain()); });
                 },
                 [&] { baseline_thread->run([&] { direct = connect_directly_noted(source, *baseline, direct_times); }); },
                 [&] {
                   baseline_thread->run([&] { baseline.reset(); });
                   baseline_thread.reset();
                 }}};
  for (const StagedSide& side : sides) {  // one untimed round, as above
    side.set_up();
    side.timed();
    side.clean_up();
  }
  for (auto _ : state) {
    staged_round<2>(timing, sides);
    const std::vector<double> at_e = e_times->times(), at_direct = direct_times.times();
    if (synced != want || direct != want || !reached_every_end(at_e, at_direct, ends) || !ended_well) {
      state.SkipWithError("a sync did not reach the tip, or not through the proven headers");
      break;
    }
    add_round_slices(slices, at_e, at_direct, ends);
    // The round's two sides whole: the sync from its session's open to its last block, the
    // baseline from its start to its last block.
    whole.add_round({at_e[want], at_direct[want]});
  }
  request_stop(*a);
  state.counters["loopback_ns"] = timing.ns_per_op(0, static_cast<double>(want));
  state.counters["connect_ns"] = timing.ns_per_op(1, static_cast<double>(want));
  state.counters["ratio"] = whole.ratio(0, 1, bench::Rounds::mid_mean);
  state.counters["loopback_mid_ms"] = bench::mid_mean_of(whole.side_seconds(0)) * 1e3;
  state.counters["connect_mid_ms"] = bench::mid_mean_of(whole.side_seconds(1)) * 1e3;
  state.counters["loopback_fastest_ms"] = slices.fastest_seconds(0) * 1e3;
  state.counters["connect_fastest_ms"] = slices.fastest_seconds(1) * 1e3;
  state.counters["loopback_first_ms"] = slices.slice_fastest_seconds(0, 0) * 1e3;
}
BENCHMARK(BM_LoopbackSync2500)->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace
}  // namespace qmar
