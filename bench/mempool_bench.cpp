// The mempool and the block template on a regtest chain funded with many wallet coins.
//
// Targets, read from the "ratio" counters of one run (the admission ratios are the mean of the
// middle half of six seconds of rounds: a round swings with whatever else the machine runs,
// and the middle of more rounds moves less from one run to the next; the template's are read
// off each side's fastest rounds, see below):
//   BM_MempoolAdmitTwoInputRatio  ratio <= 1.3: 10,000 two-input transactions admitted as one
//       list through the three-attempt check (admit_all_with_checks: every phase spread over
//       workers made once, the locked steps under real mutexes), against the bare signature
//       checks of the same transactions on the same workers.
//   BM_MempoolAdmitConcurrentRatio  no target; the same spends submitted one by one from one
//       thread per core (admit_with_checks, its locks taken as the node's intake takes them, as
//       peers' transactions arrive): how far the lock hand-offs of single admissions stand
//       from the list's figure. Both sides run on the same workers, made once; a sixteenth of
//       the spends a round, read off each side's fastest rounds (see there). Beside it, per
//       admission, "chain_wait_ns" is how long its callers waited for the chain lock and
//       "chain_held_ns" how long they held it (means over every round): where the time between
//       the two sides goes; "pool_held_ns" how long they held the pool's lock, which the pool's
//       readers (templates, relay) wait for.
//   BM_MempoolAdmitThroughQueue  ratio <= 1 (within its noise): the same spends through a
//       node's intake queue from one thread per core, as the node takes peers' and RPC
//       transactions, against the same spends admitted one by one from the same threads into
//       the same node without the queue.
//   BM_MempoolAdmitShortList/N  no target, no ratio: a list of N spends from one caller through
//       the list admission against one by one on the calling thread, per transaction.
//   BM_TemplateFromFullPoolRatio  ratio <= 3: a template from a pool of 20,000,000 bytes,
//       against one pass decoding the transactions it chose from the pool's own entries,
//       spread as the template's batch is (runs of 32 over the chain's workers). Every
//       template has to hand its chosen transactions out decoded, so the ratio reads what the
//       rest adds, with the same workers: the walk of a full pool's rate index, the filter's
//       elements hashed and sorted, the merkle subtrees and root, the coinbase, the filter's
//       coding; at most twice the decoding, however full the pool. "spread_ratio" reads the
//       template against one pass hashing the chosen transactions spread the same way.
//       The baseline was once that hashing pass on one thread, and its ratio followed the
//       host rather than the template: two runs of the whole binary, both with every core
//       (24 and 35 windows, see below), read the template's fastest rounds at 573 and 386 us,
//       the hashing pass spread at 180 and 133, and on one thread at 713 and 616, so "ratio"
//       0.80 and 0.63. The two sides were of different kinds twice over. Work spread over
//       every core follows the host's state of all of them (a batch ends with its slowest
//       worker; the workers come up as the host runs their virtual cores), one thread the
//       state of one. And the template's work, like decoding, is integer and memory work
//       (copies, the allocations of the decoded lists, entries scattered over the pool's
//       heap, hashes sorted), which a host sharing its cores slows by up to 1.8 times where
//       the processor's SHA instructions slow by 1.1 to 1.2. A baseline that is part of the
//       template's own work, on the same workers in the same runs, is slowed with it. Run
//       alone, in turn with the old baseline, in fresh processes while other processes kept
//       the machine busy (one run, of the old, found windows with every core): in runs left
//       3 to 15 cores (load 14 to 34) the one-thread ratio read 0.66 to 1.40 over four runs,
//       this one 1.80 to 1.87 over five; in runs left fewer than three (load 13 to 100)
//       0.92 to 3.08 over eleven (past the target in one), this one 1.35 to 2.10 over ten,
//       reading lower the fewer cores the batches got (the template's walk and coding run on
//       the calling thread alone; the decoding has no such part). The figures of the three
//       sides are "template_fastest_ns", "spread_decoding_fastest_ns" and
//       "spread_hashing_fastest_ns".
//       Both ratios are the ratio of each side's fastest rounds among those that had every
//       core. A template's batch ends with its slowest worker, and a worker that the host
//       takes its virtual core from while it holds a job holds the whole batch up by as long
//       (8 to 146 ms were seen, where a template takes a millisecond or two): on a shared host
//       0.7 to 1.3 jobs a template were held up so, how many moved from run to run, and every
//       mean or median of all rounds with it (the middle half's mean of the one-thread ratio
//       read 1.27 and 1.53 in two runs on an idle machine). Such a wait, like a shared core's
//       slower integer code, only ever adds time: the fastest rounds of each side are the ones
//       no worker was held up in, and a few of them in the thousand or more rounds of six
//       seconds read the same figure from one run to the next. They need every worker's
//       virtual core at once, though: in runs where the host took one or two cores on average
//       (steal time), the template's fastest rounds took 660 to 1,130 us against 380 to 500 us
//       in runs with none, the workers woken for it coming up 80 to 260 us late and only 5 to
//       10 of the 15 threads taking its jobs; the ratios of that time read 0.77 to 1.44 (one
//       thread) and 3.4 to 4.9 (spread hashing) over six runs of the whole binary, following
//       the steal. So each side is read among rounds the host and the other processes left
//       every core to. A round is far shorter than the kernel's accounting of steal (a tick,
//       10 ms, a core) and cannot be classified alone: the rounds are classified by windows of
//       a quarter of a second (bench::RoundWindows), each round counting as on every core when
//       its window had every core but half of one on average. After the six seconds more
//       rounds run, for at most bench::EVERY_CORE_BUDGET_S, until three windows had every core
//       (as the grouped RandomX benchmarks want three rounds: three quarters of a second, some
//       hundreds of rounds, where with about one job of a template held up on average a round
//       with none held up comes every few rounds), and each side's fastest rounds are taken
//       among those windows' rounds, or among every round when fewer came ("windows",
//       "every_core_windows", "extra_rounds"; "free_cores" is the mean of the windows read,
//       "steal_cores" the host's steal over every window). Left to the fastest of every round,
//       a run inside one of the host's takings (under a second to tens of seconds) read the
//       slowed figure throughout; run on until the takings had stopped for a while it finds
//       rounds with every core. Among fewer rounds a side's fastest can only read slower,
//       never faster: what the restriction adds is that all three sides are read in the same
//       rounds, on the machine the target speaks of.
// BM_TemplateFromFullPoolRatio also reports the pool's memory: "usage_per_byte" is the pool's
// own count over its transaction bytes, "resident_per_byte" how far resident memory rose while
// the same pool was filled in a fresh process, over the same bytes; both should stay at most 3
// (see pool_resident_rise).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_util.h"
#include "common/hash.h"
#include "common/secp256k1.h"
#include "consensus/sighash.h"
#include "common/tags.h"
#include "node/chain/chain_queries.h"
#include "node/chain/chain_load.h"
#include "node/chain/coin_views.h"
#include "node/chain/signature_pool.h"
#include "node/mempool/mempool.h"
#include "node/net/block_intake.h"
#include "node/net/node.h"
#include "node/net/tx_intake.h"
#include "node/templates/block_template.h"
#include "platform/clock.h"
#include "testing/chain/chain_fixture.h"
#include "testing/temp_dir.h"
#include "transport/encrypted_connection.h"

namespace qmar {
namespace {

using test::BlockContents;
using test::ChainFixture;
using test::TempDir;

constexpr std::uint8_t WALLET = 1;
constexpr std::uint32_t FAN_OUT = 2000;
constexpr Amount COIN_VALUE = 20'000;
constexpr Amount FEE = 2'000;

unsigned threads() { return std::max(1u, std::thread::hardware_concurrency()); }

template <class F>
void parallel_for(std::size_t n, F&& f) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads(); ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < n; i = next++) f(i);
    });
  }
  for (auto& th : pool) th.join();
}

// A chain whose wallet holds at least `wanted` small coins, and the two-input spends of
// them, signed.
struct FundedChain {
  std::unique_ptr<ChainFixture> fixture;
  std::vector<Transaction> spends;
  std::vector<std::vector<Coin>> spent_coins;  // per spend, per input
};

FundedChain funded_chain(std::size_t spends, test::FixtureStore store) {
  FundedChain out;
  out.fixture = std::make_unique<ChainFixture>(store);
  ChainFixture& f = *out.fixture;
  const std::size_t wanted = spends * 2;
  const std::size_t fan_outs = (wanted + FAN_OUT - 1) / FAN_OUT;
  f.mine_many(fan_outs + 2);
  std::vector<std::pair<OutPoint, Coin>> sources = f.spendable();
  std::vector<Hash256> fan_ids;
  std::size_t used = 0;
  while (fan_ids.size() < fan_outs) {
    BlockContents contents;
    for (int k = 0; k < 10 && fan_ids.size() < fan_outs; ++k) {
      const auto& [op, coin] = sources.at(used++);
      std::vector<TxOutput> outputs(FAN_OUT, TxOutput{COIN_VALUE, test::fixture_lock(WALLET), OutputKind::pay()});
      // What the source coin holds beyond the fan-out goes to the block's finder as fee.
      Transaction tx = f.spend({{op, coin}}, outputs);
      fan_ids.push_back(txid(tx));
      contents.transactions.push_back(std::move(tx));
    }
    f.mine(contents);
  }
  std::vector<std::pair<OutPoint, Coin>> coins;
  for (const Hash256& id : fan_ids) {
    for (std::uint32_t n = 0; n < FAN_OUT; ++n) {
      const OutPoint op{id, n};
      auto coin = chain::get_coin(f.chain(), op);
      coins.emplace_back(op, **coin);
    }
  }
  out.spends.resize(spends);
  out.spent_coins.resize(spends);
  parallel_for(spends, [&](std::size_t i) {
    const auto& a = coins[2 * i];
    const auto& b = coins[2 * i + 1];
    out.spends[i] = f.spend({a, b}, {TxOutput{2 * COIN_VALUE - FEE, test::fixture_lock(7), OutputKind::pay()}});
    out.spent_coins[i] = {a.second, b.second};
  });
  return out;
}

// The signatures of a plain two-input spend, checked and nothing else.
bool bare_signature_checks(const Transaction& tx, const std::vector<Coin>& coins, const NetworkParams& params) {
  const Hash256 id = txid(tx);
  bool ok = true;
  for (std::uint32_t i = 0; i < tx.inputs.size(); ++i) {
    const Witness& w = tx.inputs[i].witness;
    const Hash256 digest = sighash_v1(params.magic, id, i, coins[i].output);
    ok &= ecdsa_verify(w.keys[w.signatures[0].key_index], digest, w.signatures[0].signature);
  }
  return ok;
}

FundedChain& admission_chain() {
  static FundedChain funded = funded_chain(10'000, test::FixtureStore::rocksdb);
  return funded;
}

// Workers made once, for both sides: the admission's phases and the bare checks.
chain::SignaturePool& workers() {
  static chain::SignaturePool pool(threads() - 1);
  return pool;
}

void BM_MempoolAdmitTwoInputRatio(benchmark::State& state) {
  bench::PeakMemory memory(state);
  FundedChain& funded = admission_chain();
  chain::Chain& chain = funded.fixture->chain();
  const NetworkParams& params = chain.network();
  const ParallelFor parallel = [](std::size_t n, const std::function<void(std::size_t)>& job) { workers().run(n, job); };
  std::mutex chain_mutex;
  std::mutex pool_mutex;
  bench::Paired timing;
  std::size_t admitted = 0;
  std::atomic<std::size_t> verified{0};
  for (auto _ : state) {
    mempool::Mempool pool;
    timing.round(
        [&] {
          const auto results = mempool::admit_all_with_checks([&] { return std::unique_lock(chain_mutex); },
                                                              [&] { return std::unique_lock(pool_mutex); }, chain,
                                                              pool, funded.spends, parallel);
          admitted = static_cast<std::size_t>(std::count_if(results.begin(), results.end(), [](const auto& r) { return r.ok(); }));
        },
        [&] {
          parallel(funded.spends.size(), [&](std::size_t i) {
            if (bare_signature_checks(funded.spends[i], funded.spent_coins[i], params)) ++verified;
          });
        });
    if (admitted != funded.spends.size()) state.SkipWithError("a spend was refused");
  }
  timing.report(state, "admit", 1, "signatures", 1, bench::Rounds::mid_mean);
  state.counters["threads"] = threads();
}
BENCHMARK(BM_MempoolAdmitTwoInputRatio)->Unit(benchmark::kMillisecond)->MinTime(6.0)->UseRealTime();

// A lock's hold taken through lock_for_admission, timed: how long its taker waited for it and
// held it, summed over every taker. Each thread adds to a slot of its own (a cache line each):
// one count that every holder added to would be a line passed from core to core inside each
// hold, lengthening the very holds it times.
class TimedLockUse {
 public:
  void add(std::uint64_t wait_ns, std::uint64_t held_ns) {
    Slot& slot = m_slots[own_slot() % SLOTS];
    slot.wait_ns.fetch_add(wait_ns, std::memory_order_relaxed);
    slot.held_ns.fetch_add(held_ns, std::memory_order_relaxed);
  }
  std::uint64_t wait_ns() const { return sum(&Slot::wait_ns); }
  std::uint64_t held_ns() const { return sum(&Slot::held_ns); }

 private:
  static constexpr std::size_t SLOTS = 64;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> wait_ns{0};
    std::atomic<std::uint64_t> held_ns{0};
  };
  static std::size_t own_slot() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next++;
    return slot;
  }
  std::uint64_t sum(std::atomic<std::uint64_t> Slot::*field) const {
    std::uint64_t total = 0;
    for (const Slot& s : m_slots) total += (s.*field).load(std::memory_order_relaxed);
    return total;
  }
  std::array<Slot, SLOTS> m_slots{};
};

class TimedHold {
 public:
  TimedHold(Mutex& mutex, TimedLockUse& use) : m_use(use) {
    m_asked = bench::Clock::now();
    m_lock = lock_for_admission(mutex);
    m_since = bench::Clock::now();
  }
  // Counted just before the lock goes, with the member destroyed after.
  ~TimedHold() { m_use.add(ns(m_since - m_asked), ns(bench::Clock::now() - m_since)); }
  TimedHold(const TimedHold&) = delete;
  TimedHold& operator=(const TimedHold&) = delete;

 private:
  static std::uint64_t ns(bench::Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  TimedLockUse& m_use;
  std::unique_lock<std::mutex> m_lock;
  bench::Clock::time_point m_asked;
  bench::Clock::time_point m_since;
};

constexpr double CONCURRENT_MIN_TIME_S = 6.0;

// The same spends submitted one by one from as many threads as there are cores, each through
// the three-attempt check, as separate peers' transactions arrive.
void BM_MempoolAdmitConcurrentRatio(benchmark::State& state) {
  bench::PeakMemory memory(state);
  FundedChain& funded = admission_chain();
  chain::Chain& chain = funded.fixture->chain();
  const NetworkParams& params = chain.network();
  Mutex chain_mutex;
  Mutex pool_mutex;
  bench::Paired timing;
  std::size_t admitted = 0;
  std::atomic<std::size_t> verified{0};
  // Both sides hand the spends out over the same workers, made once: each worker admits (or
  // checks) one spend at a time, as a session thread takes one peer's transaction, taking the
  // locks as the node's intake does (lock_for_admission).
  //
  // A round takes a sixteenth of the spends in turn (into a fresh pool), and the ratio is each
  // side's fastest rounds (fastest_mean_of). Single admissions meet at the two locks, and a
  // thread the host takes its virtual core from while it holds one holds up every thread
  // queued behind it; how often that happened moved the middle half's mean of the ten or so
  // rounds of all the spends that six seconds gave from 1.36 to 2.54 between two runs. Such
  // a wait only ever adds time: the fastest rounds are the ones no lock holder was held up
  // in, on both sides alike. The admissions of a round pass the chain lock from thread to
  // thread one at a time, two holds an admission and 15 to 35 us of holding in all (the
  // first reads the two coins from the store, the second puts the spend in the pool), so a
  // round lasts about as long as its holds end to end and follows the speed of whichever
  // core holds the lock, where the bare checks spread over every core: a quarter of the
  // spends took 40 to 210 ms, far longer than the host's spells of free cores. A sixteenth
  // takes 10 to 45 ms, and six seconds give a hundred or more rounds to find the fastest in.
  //
  // Both sides need every core (the bare checks spread over them, the admissions' lock
  // passed along threads of every core), and a run inside one of the host's takings of
  // cores read its fastest rounds on fewer: "ratio" read 1.55 and 1.27 in two runs whose
  // rest of the machine took 1.0 and 6.2 cores. So each side's fastest rounds are read among
  // windows of rounds that had every core, run on for them past the iterations, as the
  // template's benchmark does (its counters "windows" to "steal_cores" too).
  //
  // Some runs find no such window: in one the host took 7.4 cores through the six seconds and
  // the 40 added, and the fastest of all rounds read 1.16, against 1.45 to 1.55 in runs that
  // found them. Unlike a group of like jobs spread over every core (bench::as_on_every_core),
  // this ratio can't be scaled back to every core from the free cores a run had: on every
  // core the admissions are bound by the chain lock passed from thread to thread (its holds
  // take most of a round) while the bare checks spread, and on half the cores the
  // admissions' own checks, spread too, bound them instead. The two sides then slowed by
  // different factors (1.5 and 2.1; the checks by about cores over free cores), and the
  // lock-bound pace the ratio stands for was not there to be read. Such a run reports the
  // ratio on the cores it had, "every_core_windows" 0 saying so.
  constexpr std::size_t SLICES = 16;
  std::size_t round = 0;
  TimedLockUse chain_use;
  TimedLockUse pool_use;
  std::size_t admissions = 0;
  // Three windows with every core, as the template's benchmark reads (see there).
  bench::RoundWindows windows(threads());
  const auto one_round = [&] {
    const std::size_t n = funded.spends.size();
    const std::size_t first = n * (round % SLICES) / SLICES, count = n * (round % SLICES + 1) / SLICES - first;
    ++round;
    admissions += count;
    mempool::Mempool pool;
    timing.round(
        [&] {
          std::atomic<std::size_t> ok{0};
          workers().run(count, [&](std::size_t k) {
            auto r = mempool::admit_with_checks([&] { return TimedHold(chain_mutex, chain_use); },
                                                [&] { return TimedHold(pool_mutex, pool_use); }, chain, pool,
                                                funded.spends[first + k], [](int) {});
            if (r.ok()) ++ok;
          });
          admitted = ok;
        },
        [&] {
          workers().run(count, [&](std::size_t k) {
            const std::size_t i = first + k;
            if (bare_signature_checks(funded.spends[i], funded.spent_coins[i], params)) ++verified;
          });
        });
    if (admitted != count) state.SkipWithError("a spend was refused");
    windows.after_round();
  };
  const auto loop_start = bench::Clock::now();
  for (auto _ : state) one_round();
  const std::size_t extra = windows.finish_after_loop(state, loop_start, CONCURRENT_MIN_TIME_S, one_round);
  // Per admission: a round holds a sixteenth of the spends.
  const double per_round = static_cast<double>(funded.spends.size()) / SLICES;
  state.counters["admit_ns"] = timing.ns_per_op(0, per_round);
  state.counters["signatures_ns"] = timing.ns_per_op(1, per_round);
  // Each side's fastest rounds among the windows that had every core, what "ratio" divides:
  // which side a run moved.
  std::array<double, 2> fastest{};
  for (std::size_t side = 0; side < 2; ++side) {
    const std::vector<double> t = timing.side_seconds(side);
    fastest[side] = bench::mean_at(t, windows.fastest(t));
  }
  state.counters["ratio"] = fastest[1] > 0 ? fastest[0] / fastest[1] : 0;
  state.counters["admit_fastest_ns"] = fastest[0] * 1e9 / per_round;
  state.counters["signatures_fastest_ns"] = fastest[1] * 1e9 / per_round;
  state.counters["extra_rounds"] = static_cast<double>(extra);
  state.counters["windows"] = static_cast<double>(windows.windows());
  state.counters["every_core_windows"] = static_cast<double>(windows.every_core_windows());
  state.counters["free_cores"] = windows.free_cores();
  state.counters["steal_cores"] = windows.steal_cores();
  state.counters["threads"] = threads();
  if (admissions > 0) {
    state.counters["chain_wait_ns"] = static_cast<double>(chain_use.wait_ns()) / static_cast<double>(admissions);
    state.counters["chain_held_ns"] = static_cast<double>(chain_use.held_ns()) / static_cast<double>(admissions);
    state.counters["pool_held_ns"] = static_cast<double>(pool_use.held_ns()) / static_cast<double>(admissions);
  }
}
BENCHMARK(BM_MempoolAdmitConcurrentRatio)->Unit(benchmark::kMillisecond)->MinTime(CONCURRENT_MIN_TIME_S)->UseRealTime();

// Short lists from one caller: the list admission (its phases spread over the workers, as the
// intake queue admits lists of TxIntakeQueue::LIST_ADMISSION_FROM or more) against the same
// spends admitted one by one on the calling thread, each side into a fresh pool, timed
// alternately; both figures per transaction. No ratio: where the two cross follows how soon
// the workers meet, which follows the machine's load; the queue's threshold is read from
// these figures.
void BM_MempoolAdmitShortList(benchmark::State& state) {
  FundedChain& funded = admission_chain();
  chain::Chain& chain = funded.fixture->chain();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::span<const Transaction> list(funded.spends.data(), n);
  const ParallelFor parallel = [](std::size_t count, const std::function<void(std::size_t)>& job) {
    workers().run(count, job);
  };
  std::mutex chain_mutex;
  std::mutex pool_mutex;
  const auto lock_chain = [&] { return std::unique_lock(chain_mutex); };
  const auto lock_pool = [&] { return std::unique_lock(pool_mutex); };
  bench::Alternation<2> timing;
  for (auto _ : state) {
    std::optional<mempool::Mempool> listed, alone;
    std::size_t listed_ok = 0, alone_ok = 0;
    timing.round_each_after(
        [&] {
          listed.emplace();
          alone.emplace();
        },
        [&] {
          const auto results = mempool::admit_all_with_checks(lock_chain, lock_pool, chain, *listed, list, parallel);
          listed_ok = static_cast<std::size_t>(std::count_if(results.begin(), results.end(), [](const auto& r) { return r.ok(); }));
        },
        [&] {
          for (const Transaction& tx : list)
            if (mempool::admit_with_checks(lock_chain, lock_pool, chain, *alone, tx, [](int) {}).ok()) ++alone_ok;
        });
    if (listed_ok != n || alone_ok != n) state.SkipWithError("a spend was refused");
  }
  state.counters["list_ns"] = timing.ns_per_op(0, static_cast<double>(n));
  state.counters["one_by_one_ns"] = timing.ns_per_op(1, static_cast<double>(n));
  state.counters["threads"] = threads();
}
BENCHMARK(BM_MempoolAdmitShortList)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

// A node fed the admission chain's blocks, its transactions taken in through the intake queue.
struct QueueNode {
  TempDir dir;
  ManualClock clock{0};
  std::shared_ptr<Node> node;
};

QueueNode& queue_node() {
  // Kept to the end of the process and destroyed then, so its folder is removed.
  static const std::unique_ptr<QueueNode> rig = [] {
    auto r = std::make_unique<QueueNode>();
    chain::Chain& source = admission_chain().fixture->chain();
    auto made = chain::create_chain(r->dir.path() + "/chain", source.network());
    if (!made) throw std::runtime_error(made.error().text());
    StaticKeypair key = derive_static_keypair(X25519Secret{7});
    NodeOptions options;
    options.clock = &r->clock;
    options.log = [](std::string_view) {};
    r->node = new_node(std::move(made).value(), key, options).value();
    for (std::size_t h = 1; h < source.active.size(); ++h) {
      auto block = chain::read_block(source, source.active[h]);
      if (!block || !*block) throw std::runtime_error("a block of the admission chain cannot be read");
      r->clock.set_unix_seconds((*block)->header.time);
      if (auto accepted = accept_block(*r->node, **block, std::nullopt); !accepted)
        throw std::runtime_error(accepted.error().text());
    }
    return r;
  }();
  return *rig;
}

// The same spends submitted one by one from one thread per core through the node's intake
// queue, as peers' transactions arrive, each with a `then` as a relay would have: against
// the same spends admitted one by one on the same threads, into the same node, with no
// queue (admit_transaction), timed alternately. "ratio" is the queue's time over that
// (the mean of the middle half of the rounds); "signatures_ns" is the bare checks on the
// same workers, a third side of each round, to show how far both stand from them.
//
// A round takes a tenth of the spends in turn, each side the same tenth, and every figure is
// per round of that share. With all the spends a side took 0.3 to 0.8 s, and six seconds gave
// five to sixteen rounds: the middle half of five rounds is three, and a side whose round
// fell in one of the host's spells of shared cores (seconds long) moved the ratio by a fifth
// or more between two runs (0.923 and 1.144). A tenth takes 25 to 80 ms a side, so the two
// sides of a round meet the same state of the host far more often, and the middle half
// holds tens of rounds.
//
// The two admissions of a round take turns at being first, with the bare checks between
// them: queue, checks, no queue, then no queue, checks, queue. An admission that comes right
// after the other one's admission of the same share finds those spends' coins, the store's
// blocks that hold them and the chain's pages warm in the caches, and runs faster for it.
// Turned round in a fixed order (queue, no queue, checks), the side without the queue came
// after the queue's admission of its share in two rounds of three, the queue never after the
// other's: a fourth side timed so after the checks, the queue given no `then` (which runs
// the very admission the side without the queue runs), read 1.01 to 1.30 times that side
// over six runs. So each admission here comes as often first as second, and never right
// after the other's admission of the same share; and a share is first through each side in
// turn over the passes.
void BM_MempoolAdmitThroughQueue(benchmark::State& state) {
  bench::PeakMemory memory(state);
  FundedChain& funded = admission_chain();
  QueueNode& rig = queue_node();
  Node& node = *rig.node;
  const NetworkParams& params = funded.fixture->chain().network();
  bench::Alternation<3> timing;
  std::atomic<std::size_t> admitted{0};
  std::atomic<std::size_t> verified{0};
  std::vector<Hash256> ids(funded.spends.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = txid(funded.spends[i]);
  // The spends the pool may hold: before the first round every one (an earlier run of this
  // benchmark in the process may have left its last share), after a side its share.
  std::size_t held_first = 0, held_count = ids.size();
  const auto empty_pool = [&] {
    MutexLock chain_lock(node.chain_mutex);
    MutexLock pool_lock(node.mempool_mutex);
    for (std::size_t i = held_first; i < held_first + held_count; ++i) node.mempool.remove(ids[i]);
    held_count = 0;
  };
  const TxIntakeQueue::Then count = [&](const TxIntakeQueue::Outcome& r) {
    if (r.ok()) ++admitted;
  };
  constexpr std::size_t SLICES = 10;
  std::size_t round = 0;
  for (auto _ : state) {
    const std::size_t n = funded.spends.size();
    const std::size_t first = n * (round % SLICES) / SLICES, slice = n * (round % SLICES + 1) / SLICES - first;
    std::size_t queue_admitted = 0;
    std::size_t alone_admitted = 0;
    const std::array<std::function<void()>, 3> sides{
        [&] {
          admitted = 0;
          held_first = first;
          held_count = slice;
          workers().run(slice, [&](std::size_t k) { (void)node.tx_intake->admit(node, funded.spends[first + k], nullptr, count); });
          queue_admitted = admitted;
        },
        [&] {
          std::atomic<std::size_t> ok{0};
          held_first = first;
          held_count = slice;
          workers().run(slice, [&](std::size_t k) {
            if (admit_transaction(node, funded.spends[first + k]).ok()) ++ok;
          });
          alone_admitted = ok;
        },
        [&] {
          workers().run(slice, [&](std::size_t k) {
            const std::size_t i = first + k;
            if (bare_signature_checks(funded.spends[i], funded.spent_coins[i], params)) ++verified;
          });
        }};
    const bool queue_first = (round % SLICES + round / SLICES) % 2 == 0;
    const std::array<std::size_t, 3> order = queue_first ? std::array<std::size_t, 3>{0, 2, 1} : std::array<std::size_t, 3>{1, 2, 0};
    ++round;
    std::array<double, 3> t{};
    for (const std::size_t side : order) {
      empty_pool();
      t[side] = bench::seconds(sides[side]);
    }
    timing.add_round(t);
    if (queue_admitted != slice || alone_admitted != slice) state.SkipWithError("a spend was refused");
  }
  empty_pool();
  // Per admission: a round holds a tenth of the spends.
  const double per_round = static_cast<double>(funded.spends.size()) / SLICES;
  state.counters["queue_ns"] = timing.ns_per_op(0, per_round);
  state.counters["one_by_one_ns"] = timing.ns_per_op(1, per_round);
  state.counters["signatures_ns"] = timing.ns_per_op(2, per_round);
  state.counters["ratio"] = timing.ratio(0, 1, bench::Rounds::mid_mean);
  state.counters["threads"] = threads();
}
BENCHMARK(BM_MempoolAdmitThroughQueue)->Unit(benchmark::kMillisecond)->MinTime(6.0)->UseRealTime();

double resident_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtod(line + 6, nullptr);
  }
  std::fclose(f);
  return kib;
}

// The full pool of the template benchmark, its spends' verdicts worked out first on every
// core, so that filling it measures the pool alone.
struct FilledPool {
  std::unique_ptr<mempool::Mempool> pool;
  double resident_rise_kib = 0;  // while it was filled, free memory handed back first
};

FilledPool fill_pool(const FundedChain& funded) {
  chain::Chain& chain = funded.fixture->chain();
  std::vector<mempool::CheckedTx> checked(funded.spends.size());
  {
    mempool::Mempool empty;
    std::vector<mempool::TxCheckContext> contexts(funded.spends.size());
    for (std::size_t i = 0; i < funded.spends.size(); ++i)
      contexts[i] = empty.checked_transaction_context(funded.spends[i], chain).value();
    parallel_for(funded.spends.size(), [&](std::size_t i) {
      checked[i] = mempool::verify_checked_transaction(std::move(contexts[i]), funded.spends[i]);
    });
  }
  FilledPool out;
  bench::return_free_memory();
  const double before = resident_kib();
  out.pool = std::make_unique<mempool::Mempool>();
  for (std::size_t i = 0; i < funded.spends.size(); ++i) (void)out.pool->accept(funded.spends[i], chain, &checked[i]);
  out.resident_rise_kib = resident_kib() - before;
  return out;
}

// Where a child started by pool_resident_rise writes what it measured.
constexpr const char* RESIDENT_CHILD_ENV = "QMAR_BENCH_POOL_RESIDENT_TO";

// The resident memory a full pool takes, in KiB, measured in a fresh run of this binary (the
// child builds the same chain and spends, hands its free memory back to the system, and reads
// how far its resident memory rose while it filled the pool). In this process the figure would
// depend on what ran before: the benchmarks before this one leave freed memory that malloc
// keeps (in pages partly used, or in arenas of threads that are gone), and a pool filled
// into it read a rise near 0. A fresh process holds only the chain and the verdicts beside the
// pool, so what the rise counts is the pages the pool's allocations brought in: its entries,
// its indexes, the transactions' bytes and what malloc keeps around them. Nothing (NaN) when
// the child fails.
double pool_resident_rise() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::nan("");
  exe[n] = 0;
  char out_path[] = "/tmp/qmar-pool-resident-XXXXXX";
  const int fd = mkstemp(out_path);
  if (fd < 0) return std::nan("");
  close(fd);
  std::string env_entry = std::string(RESIDENT_CHILD_ENV) + "=" + out_path;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, RESIDENT_CHILD_ENV, std::strlen(RESIDENT_CHILD_ENV)) != 0) env.push_back(*e);
  env.push_back(env_entry.data());
  env.push_back(nullptr);
  std::string filter = "--benchmark_filter=BM_TemplateFromFullPoolRatio";
  char* argv[] = {exe, filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  double rise = std::nan("");
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (std::FILE* f = std::fopen(out_path, "r")) {
      if (std::fscanf(f, "%lf", &rise) != 1) rise = std::nan("");
      std::fclose(f);
    }
  }
  std::remove(out_path);
  return rise;
}

constexpr double TEMPLATE_MIN_TIME_S = 6.0;

void BM_TemplateFromFullPoolRatio(benchmark::State& state) {
  // Enough spends to fill the pool past its limit; the last ones are refused as "mempool is full".
  constexpr std::size_t SPENDS = 66'000;
  if (const char* to = std::getenv(RESIDENT_CHILD_ENV)) {
    // The child of pool_resident_rise: measures, writes, and ends at once.
    const FundedChain funded = funded_chain(SPENDS, test::FixtureStore::memory);
    const FilledPool filled = fill_pool(funded);
    std::FILE* f = std::fopen(to, "w");
    const bool written = f != nullptr && std::fprintf(f, "%.1f\n", filled.resident_rise_kib) > 0;
    const bool closed = f != nullptr && std::fclose(f) == 0;
    std::_Exit(written && closed ? 0 : 1);
  }
  bench::PeakMemory memory(state);
  static FundedChain funded = funded_chain(SPENDS, test::FixtureStore::memory);
  chain::Chain& chain = funded.fixture->chain();
  static FilledPool filled = fill_pool(funded);
  static const double resident_rise_kib = pool_resident_rise();
  const mempool::Mempool* pool = filled.pool.get();
  if (std::isnan(resident_rise_kib)) state.SkipWithError("the pool's resident memory could not be measured in a child");
  const std::uint64_t now = chain.entry(chain.tip_id())->header.time + 60;
  const ParallelFor parallel = chain::parallel_checks_of(chain);
  // What the template chooses, read off one built before the rounds: the chosen entries as
  // the pool keeps them, in the block's order, and copies of their encodings.
  std::vector<const mempool::PooledEntry*> entries;
  std::vector<Bytes> chosen;
  {
    auto block = templates::build_block_template(chain, *pool, test::fixture_lock(9), now, {}, 0, {});
    if (!block.ok()) {
      state.SkipWithError(block.error().text().c_str());
      for (auto _ : state) {
      }
      return;
    }
    for (std::size_t t = 1; t < block->transactions.size(); ++t) {
      const Transaction& tx = block->transactions[t];
      entries.push_back(pool->entry(txid(tx)));
      chosen.push_back(encode_tx(tx));
    }
    if (std::find(entries.begin(), entries.end(), nullptr) != entries.end()) state.SkipWithError("a chosen transaction is not in the pool");
  }
  const std::size_t carried = chosen.size();
  std::vector<Hash256> sinks(chosen.size());
  // Both passes hand the chosen transactions out as the template's batch does: runs of 32
  // over the chain's workers.
  constexpr std::size_t RUN = 32;
  const std::size_t runs = (chosen.size() + RUN - 1) / RUN;
  bench::Alternation<3> timing;
  // Three windows with every core (see the top of this file).
  bench::RoundWindows windows(threads());
  const auto round = [&] {
    // The template and the decoded list are freed after the round: what a template costs is
    // building it (under the locks); a caller frees it once served, with no lock held.
    std::optional<Block> built;
    std::optional<std::vector<Transaction>> decoded;
    timing.round(
        [&] {
          auto block = templates::build_block_template(chain, *pool, test::fixture_lock(9), now, {}, 0, {});
          if (!block.ok()) {
            state.SkipWithError(block.error().text().c_str());
            return;
          }
          built.emplace(std::move(*block));
        },
        [&] {
          decoded.emplace(entries.size());
          parallel(runs, [&](std::size_t r) {
            for (std::size_t i = r * RUN; i < std::min(entries.size(), (r + 1) * RUN); ++i) (*decoded)[i] = entries[i]->tx();
          });
        },
        [&] {
          parallel(runs, [&](std::size_t r) {
            for (std::size_t i = r * RUN; i < std::min(chosen.size(), (r + 1) * RUN); ++i)
              sinks[i] = tagged_hash(tags::TXID_V1(), chosen[i]);
          });
        });
    windows.after_round();
  };
  const auto loop_start = bench::Clock::now();
  for (auto _ : state) round();
  const std::size_t extra = windows.finish_after_loop(state, loop_start, TEMPLATE_MIN_TIME_S, round);
  benchmark::DoNotOptimize(sinks.data());
  state.counters["template_ns"] = timing.ns_per_op(0);
  state.counters["spread_decoding_ns"] = timing.ns_per_op(1);
  state.counters["spread_hashing_ns"] = timing.ns_per_op(2);
  // Each side's fastest rounds among the windows that had every core, what the two ratios
  // read: which side a run moved.
  std::array<double, 3> fastest{};
  for (std::size_t side = 0; side < 3; ++side) {
    const std::vector<double> t = timing.side_seconds(side);
    fastest[side] = bench::mean_at(t, windows.fastest(t));
  }
  state.counters["ratio"] = fastest[1] > 0 ? fastest[0] / fastest[1] : 0;
  state.counters["spread_ratio"] = fastest[2] > 0 ? fastest[0] / fastest[2] : 0;
  state.counters["template_fastest_ns"] = fastest[0] * 1e9;
  state.counters["spread_decoding_fastest_ns"] = fastest[1] * 1e9;
  state.counters["spread_hashing_fastest_ns"] = fastest[2] * 1e9;
  state.counters["extra_rounds"] = static_cast<double>(extra);
  state.counters["windows"] = static_cast<double>(windows.windows());
  state.counters["every_core_windows"] = static_cast<double>(windows.every_core_windows());
  state.counters["free_cores"] = windows.free_cores();
  state.counters["steal_cores"] = windows.steal_cores();
  state.counters["pool_bytes"] = static_cast<double>(pool->total_bytes());
  state.counters["carried"] = static_cast<double>(carried);
  state.counters["usage_per_byte"] = static_cast<double>(pool->usage_bytes()) / static_cast<double>(pool->total_bytes());
  state.counters["resident_per_byte"] = resident_rise_kib * 1024 / static_cast<double>(pool->total_bytes());
}
BENCHMARK(BM_TemplateFromFullPoolRatio)->Unit(benchmark::kMillisecond)->MinTime(TEMPLATE_MIN_TIME_S)->UseRealTime();

}  // namespace
}  // namespace qmar
