// What every benchmark here shares: timing an operation against its baseline in the same
// loop, and the peak memory of one benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "common/vector_state.h"

namespace qmar::bench {

using Clock = std::chrono::steady_clock;

template <class F>
double seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The mean of the middle half of some figures (a quarter cut off at each end; 0 when there
// are none). Like the median, it moves little for a few rounds that another process spoiled.
// Unlike the median, it moves in proportion when the machine spends a share of a benchmark
// in one state and the rest in another, where the median jumps from one state's figure to
// the other's as that share crosses one half. On a virtual machine the host may share a
// core with another guest for some seconds and then not: code that keeps every arithmetic
// unit busy (Keccak, Salsa20) then runs up to twice as slowly, SHA-256 on the processor's
// SHA instructions a fifth more slowly, so a ratio of the two sits at one of two levels (or
// more), and over a benchmark shorter than those seconds the median picks one outright.
// Such a benchmark takes several seconds of rounds and reduces them by this mean.
inline double mid_mean_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size(), cut = n / 4;  // n - 2 * cut is at least 1
  double sum = 0;
  for (std::size_t i = cut; i < n - cut; ++i) sum += v[i];
  return sum / static_cast<double>(n - 2 * cut);
}

// The median of some figures (0 when there are none).
inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  if (v.size() % 2 == 1) return v[mid];
  return (*std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid)) + v[mid]) / 2;
}

// How a benchmark reduces its rounds' ratios to one figure.
enum class Rounds {
  median,    // the middle round
  mean,      // every round's ratio, once: for ratios that move in a pattern over the rounds
  mid_mean,  // mid_mean_of: for sides that a shared core's state slows unequally
  // fastest_mean_of each side: for sides that the host's sharing of the core slows
  // unequally for as long as a whole benchmark.
  fastest,
  // The median of the ratios of the rounds that core_probe_seconds() read unshared
  // (Alternation::round_probed): for sides of unlike work that no run can be sure to see
  // unshared for a whole round of each.
  least_shared,
};

// A fixed piece of integer work, two chains of a thousand multiply-adds and shifts (about a
// microsecond), timed. The host shares this machine's virtual cores with other guests' work
// most of the time, at a degree that flickers from one microsecond to the next: back to back,
// this read 1.0 to 1.5 times its fastest time, one reading in sixteen within 10 % of it, and
// spells of such readings lasted a few microseconds to some milliseconds. Timed between the
// sides of a round, it says how shared the core was as the round ran; it touches no memory,
// so it leaves the sides' caches as they were.
//
// The fastest probe of the whole process so far is the unshared core's speed: a benchmark
// that the host shares throughout, at a degree of 1.3 and more, finds none of its own probes
// unshared, and without the earlier benchmarks' fastest it would read its least shared rounds
// as unshared ones.
inline double fastest_core_probe_s = 0;

[[gnu::noinline]] inline double core_probe_seconds() {
  const double t = seconds([] {
    std::uint64_t a = 1, b = 2, c = 3, d = 4;
    for (int i = 0; i < 1000; ++i) {
      a = a * 0x9E3779B97F4A7C15ull + b;
      b ^= a >> 13;
      c = c * 0xD6E8FEB86659FD93ull + d;
      d ^= c >> 17;
    }
    benchmark::DoNotOptimize(a ^ b ^ c ^ d);
  });
  if (fastest_core_probe_s == 0 || t < fastest_core_probe_s) fastest_core_probe_s = t;
  return t;
}

// Probes the core back to back for `seconds_at_most`, for a first reading of the unshared
// core's speed (fastest_core_probe_s) before the process's first probed rounds are
// classified by it: most spans of this long hold a spell of some microseconds unshared.
inline void calibrate_core_probe(double seconds_at_most = 0.2) {
  if (fastest_core_probe_s > 0) return;  // an earlier benchmark's probes read it
  const auto end = Clock::now() + std::chrono::duration<double>(seconds_at_most);
  while (Clock::now() < end) (void)core_probe_seconds();
}

// A round counts as unshared (Rounds::least_shared) when its slowest probe took at most this
// many times the benchmark's fastest probe.
inline constexpr double UNSHARED_PROBE_MARGIN = 1.1;
// The fewest rounds Rounds::least_shared reads: the rounds with the fastest probes when fewer
// than this many were unshared.
inline constexpr std::size_t LEAST_SHARED_ROUNDS = 25;
// The most a benchmark of probed rounds runs on past its iterations to find that many
// (Alternation::run_until_unshared).
inline constexpr double UNSHARED_BUDGET_S = 10;

// Runs `round` while `wanted()` holds, for at most `budget_s` seconds, and returns how many
// rounds it ran: how a benchmark runs on past its loop until the rounds it reads have come.
template <class W, class F>
std::size_t run_while(W&& wanted, double budget_s, F&& round) {
  const auto start = Clock::now();
  std::size_t ran = 0;
  while (wanted() && std::chrono::duration<double>(Clock::now() - start).count() < budget_s) {
    round();
    ++ran;
  }
  return ran;
}

// The mean of the `k` smallest figures (of all of them when there are fewer; 0 when there
// are none). A side's fastest rounds are the ones that nothing else slowed: time can only be
// added to an operation, never taken away, so a preemption or a shared core never makes a
// round read fast. The host shares a virtual core with another guest's work (or ours, on
// another virtual core) in spells of 20 ms to ten seconds, the whole machine at once;
// integer and memory work (Keccak, OpenSSL's scalar Salsa20, a decoder, a shuffle) then
// runs up to 1.8 times as slowly, SHA-256 on the processor's SHA instructions and
// libsodium's vector Salsa20 1.1 to 1.2 times, and the share of a benchmark's rounds spent
// in that state went from none to nearly all between processes started minutes apart. The
// rounds run while the core was its own read one ratio to within a few per cent (Keccak over
// SHA-256 5.7 to 5.9, the two Scrypts 0.55 to 0.59, a block's decode over SHA-256d 2.53 to
// 2.58), those while shared up to 9, 0.8 and 3.8, so the median or the middle half's mean
// of all rounds moved by up to a half from one run to the next. A few fastest rounds of each
// side are enough to read the unshared ratio; a low percentile of the rounds' ratios needs a
// share of the rounds unshared, and read 3.4 for the decode in a span where fewer than a
// tenth were. A few rather than the one fastest, so that one odd reading of the clock
// doesn't set the figure.
inline double fastest_mean_of(std::vector<double> v, std::size_t k = 3) {
  if (v.empty()) return 0;
  k = std::min(k, v.size());
  std::partial_sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  double sum = 0;
  for (std::size_t i = 0; i < k; ++i) sum += v[i];
  return sum / static_cast<double>(k);
}

// Times N operations alternately inside the iterations of one benchmark loop: an
// operation of ours and the baseline it is read against (or several). On a shared machine
// whose clock swings between 1.8 and 2.9 GHz, two benchmarks run minutes apart can flip a
// verdict; sides timed in the same rounds see the same clock. The first side of a round
// rotates, so none always finds the caches as another left them.
//
// A ratio is the median over the rounds of the two sides' times in each round: a round in
// which another process took the core or the caches from one side only moves it by one
// place, where it would move a ratio of sums by its whole delay. Sides that the state of a
// shared core slows unequally, over seconds, reduce their rounds by mid_mean_of instead
// (Rounds::mid_mean).
//
// Each side should take at least some microseconds per round (batch small operations),
// so that reading the clock stays small beside it.
template <std::size_t N>
class Alternation {
 public:
  template <class... F>
  void round(F&&... sides) {
    round_each_after([] {}, std::forward<F>(sides)...);
  }

  // As round(), with `before` run, untimed, right before each side: so that every side
  // starts from the same state (its data just read into the caches, say), whichever side
  // ran before it and whatever other processes did to the caches meanwhile.
  template <class B, class... F>
  void round_each_after(B&& before, F&&... sides) {
    static_assert(sizeof...(F) == N, "one callable per side");
    std::array<std::function<void()>, N> fs{std::function<void()>(std::ref(sides))...};
    std::array<double, N> t{};
    for (std::size_t k = 0; k < N; ++k) {
      const std::size_t i = (k + m_rounds.size()) % N;
      before();
      t[i] = seconds(fs[i]);
      m_seconds[i] += t[i];
    }
    m_rounds.push_back(t);
  }

  // As round(), with core_probe_seconds() timed before the first side and after each (untimed
  // for the sides): the round keeps its slowest probe, what Rounds::least_shared reads it by.
  //
  // Why: sides of unlike work (pointer chasing out of memory against searches in cached
  // nodes, allocation against a walk) slow unequally while the host shares the core, and the
  // share of a benchmark's time it does so went from a tenth to all of it between runs of the
  // whole binary minutes apart, at degrees that differed from run to run. A side's fastest
  // rounds are then no unshared rounds at all in some runs, and no reduction of the rounds'
  // times alone tells the ratio of an unshared core from that of a shared one. The probes
  // do: in rounds of a few hundred microseconds of map finds against std::map finds, those
  // whose three probes all read within 10 % of the fastest read a median ratio of 0.27 to
  // 0.31 in seven processes of eight at a load of 14 to 17 (0.43 in one that found barely any
  // such rounds), where the median of all rounds read 0.37 to 0.46.
  template <class... F>
  void round_probed(F&&... sides) {
    static_assert(sizeof...(F) == N, "one callable per side");
    std::array<std::function<void()>, N> fs{std::function<void()>(std::ref(sides))...};
    std::array<double, N> t{};
    double probe = core_probe_seconds();
    for (std::size_t k = 0; k < N; ++k) {
      const std::size_t i = (k + m_rounds.size()) % N;
      t[i] = seconds(fs[i]);
      m_seconds[i] += t[i];
      probe = std::max(probe, core_probe_seconds());
    }
    m_probes.resize(m_rounds.size(), 0);
    m_probes.push_back(probe);
    m_rounds.push_back(t);
  }

  // As round_each_after() and round_probed() at once: `before` runs, untimed, right before
  // each side, and the probes are timed after it, right before the side, and after the side,
  // so that the untimed work between them leaves no gap in what they say of the side's core.
  template <class B, class... F>
  void round_each_after_probed(B&& before, F&&... sides) {
    static_assert(sizeof...(F) == N, "one callable per side");
    std::array<std::function<void()>, N> fs{std::function<void()>(std::ref(sides))...};
    std::array<double, N> t{};
    double probe = 0;
    for (std::size_t k = 0; k < N; ++k) {
      const std::size_t i = (k + m_rounds.size()) % N;
      before();
      probe = std::max(probe, core_probe_seconds());
      t[i] = seconds(fs[i]);
      m_seconds[i] += t[i];
      probe = std::max(probe, core_probe_seconds());
    }
    m_probes.resize(m_rounds.size(), 0);
    m_probes.push_back(probe);
    m_rounds.push_back(t);
  }

  // The places of the rounds Rounds::least_shared reads: those whose slowest probe came within
  // `margin` of the fastest probe of all, or the `fewest` rounds with the fastest probes when
  // fewer did (every round when none was probed).
  std::vector<std::size_t> least_shared_rounds(double margin = UNSHARED_PROBE_MARGIN,
                                               std::size_t fewest = LEAST_SHARED_ROUNDS) const {
    std::vector<std::size_t> at;
    if (m_probes.empty()) {
      for (std::size_t i = 0; i < m_rounds.size(); ++i) at.push_back(i);
      return at;
    }
    const double fastest = fastest_core_probe_s;
    std::vector<std::size_t> probed;
    for (std::size_t i = 0; i < m_probes.size(); ++i) {
      if (!(m_probes[i] > 0)) continue;
      probed.push_back(i);
      if (m_probes[i] <= margin * fastest) at.push_back(i);
    }
    if (at.size() >= fewest || at.size() == probed.size()) return at;
    const std::size_t k = std::min(fewest, probed.size());
    std::partial_sort(probed.begin(), probed.begin() + static_cast<std::ptrdiff_t>(k), probed.end(),
                      [&](std::size_t a, std::size_t b) { return m_probes[a] < m_probes[b]; });
    probed.resize(k);
    return probed;
  }
  // How many rounds came within `margin` of the process's fastest probe.
  std::size_t unshared_rounds(double margin = UNSHARED_PROBE_MARGIN) const {
    return static_cast<std::size_t>(std::count_if(m_probes.begin(), m_probes.end(), [&](double p) {
      return p > 0 && p <= margin * fastest_core_probe_s;
    }));
  }
  // The median over least_shared_rounds(margin, fewest) of side `a`'s time over side `b`'s:
  // Rounds::least_shared with a margin and a count of the benchmark's own.
  double least_shared_ratio(std::size_t a, std::size_t b, double margin, std::size_t fewest) const {
    std::vector<double> r;
    for (std::size_t i : least_shared_rounds(margin, fewest))
      if (m_rounds[i][b] > 0) r.push_back(m_rounds[i][a] / m_rounds[i][b]);
    return median_of(std::move(r));
  }
  // Side `a` over side `b`, each read at the fastest of the rounds within `margin` (the
  // fastest half of them, three at most), when at least `fewest` rounds came within it; else
  // Rounds::fastest over every round. For sides whose rounds with the fastest probes, in a
  // run the host shared throughout, were no less shared than the rest (the probe's
  // multiplies slowed by a few per cent where the sides slowed by a third), so that such a
  // run reads each side at its least slowed rather than a handful of shared rounds' ratios.
  // The rounds within the margin are of one state of the core, so a side's slower ones there
  // are the ones a preemption or an interrupt fell in: at a load of 35 to 55 the median ratio
  // of four to seven such rounds of the Scrypt libraries read 0.57 to 0.69.
  double unshared_ratio_or_fastest(std::size_t a, std::size_t b, double margin, std::size_t fewest) const {
    if (unshared_rounds(margin) < fewest) return ratio(a, b, Rounds::fastest);
    std::vector<double> ta, tb;
    for (std::size_t i : least_shared_rounds(margin, fewest)) {
      ta.push_back(m_rounds[i][a]);
      tb.push_back(m_rounds[i][b]);
    }
    const std::size_t k = std::min<std::size_t>(3, (ta.size() + 1) / 2);
    const double fb = fastest_mean_of(std::move(tb), k);
    return fb > 0 ? fastest_mean_of(std::move(ta), k) / fb : 0;
  }

  // After a benchmark's loop of probed rounds: runs `round` (which calls round_probed())
  // while fewer than LEAST_SHARED_ROUNDS rounds were unshared, for at most `budget_s`
  // seconds, and returns how many rounds it ran. Only for a run without an error whose loop,
  // begun at `loop_start`, lasted `min_time_s`: the library reports only the last, longest
  // of the runs it tries. The host shares the core for spells of up to many seconds, so a
  // benchmark that fell in one runs on into the next unshared spell rather than reading
  // shared rounds.
  template <class F>
  std::size_t run_until_unshared(const benchmark::State& state, Clock::time_point loop_start, double min_time_s,
                                 double budget_s, F&& round) {
    if (state.error_occurred() || std::chrono::duration<double>(Clock::now() - loop_start).count() < min_time_s)
      return 0;
    return run_while([&] { return unshared_rounds() < LEAST_SHARED_ROUNDS; }, budget_s, round);
  }

  // A round whose sides the caller timed itself, for sides that need untimed set-up or
  // clean-up around them (a node started or torn down). Run the sides starting with
  // first_side() and going round, as round() does.
  void add_round(const std::array<double, N>& seconds_per_side) {
    for (std::size_t i = 0; i < N; ++i) m_seconds[i] += seconds_per_side[i];
    m_rounds.push_back(seconds_per_side);
  }
  std::size_t first_side() const { return m_rounds.size() % N; }

  std::uint64_t rounds() const { return m_rounds.size(); }
  double total_seconds(std::size_t side) const { return m_seconds[side]; }
  // Mean nanoseconds per operation of a side that does `ops_per_round` operations a round.
  double ns_per_op(std::size_t side, double ops_per_round = 1) const {
    return m_rounds.empty() ? 0
                            : m_seconds[side] * 1e9 / (static_cast<double>(m_rounds.size()) * ops_per_round);
  }
  // A side's seconds a round at its unslowed speed: the mean of its fastest rounds
  // (fastest_mean_of), what Rounds::fastest reads of each side. Beside a ratio, it shows
  // which of the two sides a run of the host's sharing moved.
  double fastest_seconds(std::size_t side) const {
    std::vector<double> t;
    t.reserve(m_rounds.size());
    for (const auto& r : m_rounds) t.push_back(r[side]);
    return fastest_mean_of(std::move(t));
  }
  // Each round's seconds of a side, in order.
  std::vector<double> side_seconds(std::size_t side) const {
    std::vector<double> t;
    t.reserve(m_rounds.size());
    for (const auto& r : m_rounds) t.push_back(r[side]);
    return t;
  }
  // The rounds' ratios of side `a`'s time over side `b`'s reduced as `how` says.
  double ratio(std::size_t a, std::size_t b, Rounds how) const {
    if (how == Rounds::median) return ratio(a, b);
    if (how == Rounds::fastest) {
      std::vector<double> ta, tb;
      for (const auto& t : m_rounds) {
        ta.push_back(t[a]);
        tb.push_back(t[b]);
      }
      const double fb = fastest_mean_of(std::move(tb));
      return fb > 0 ? fastest_mean_of(std::move(ta)) / fb : 0;
    }
    std::vector<double> r;
    r.reserve(m_rounds.size());
    if (how == Rounds::least_shared) {
      for (std::size_t i : least_shared_rounds())
        if (m_rounds[i][b] > 0) r.push_back(m_rounds[i][a] / m_rounds[i][b]);
      return median_of(std::move(r));
    }
    for (const auto& t : m_rounds)
      if (t[b] > 0) r.push_back(t[a] / t[b]);
    if (how == Rounds::mean) {
      double sum = 0;
      for (double x : r) sum += x;
      return r.empty() ? 0 : sum / static_cast<double>(r.size());
    }
    return mid_mean_of(std::move(r));
  }
  // The median over the rounds of side `a`'s time over side `b`'s, for the work each does
  // in a round.
  double ratio(std::size_t a, std::size_t b) const {
    std::vector<double> r;
    r.reserve(m_rounds.size());
    for (const auto& t : m_rounds)
      if (t[b] > 0) r.push_back(t[a] / t[b]);
    if (r.empty()) return 0;
    const std::size_t mid = r.size() / 2;
    std::nth_element(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(mid), r.end());
    if (r.size() % 2 == 1) return r[mid];
    const double upper = r[mid];
    return (*std::max_element(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(mid)) + upper) / 2;
  }

 private:
  std::array<double, N> m_seconds{};
  std::vector<std::array<double, N>> m_rounds;
  std::vector<double> m_probes;  // a round's slowest probe (0: not probed), once any round was
};

// Ours against one baseline. report() sets "<ours>_ns" and "<baseline>_ns" per operation
// (means) and "ratio", our time per operation over the baseline's (the rounds' ratios
// reduced as `how` says, the median unless the benchmark asks otherwise): the figure the
// targets are stated in. (An "operation" is whatever the target compares: one merkle root against
// one pass of the hashes it needs, one hash against one hash.)
class Paired : public Alternation<2> {
 public:
  void report(benchmark::State& state, const std::string& ours, double ours_ops_per_round,
              const std::string& baseline, double baseline_ops_per_round, Rounds how = Rounds::median) const {
    state.counters[ours + "_ns"] = ns_per_op(0, ours_ops_per_round);
    state.counters[baseline + "_ns"] = ns_per_op(1, baseline_ops_per_round);
    state.counters["ratio"] = ratio(0, 1, how) * baseline_ops_per_round / ours_ops_per_round;
  }
  void report(benchmark::State& state, const std::string& ours, const std::string& baseline) const {
    report(state, ours, 1, baseline, 1);
  }
};

// Times an operation made of many like steps (a replay of a thousand blocks, ten thousand
// reads) against its baseline step by step: each iteration runs the same slices in the same
// order, and slice s of every side is timed right beside slice s of the others (the first
// side rotating). A side's time is the sum over the slices of the mean of that slice's
// `fastest` fastest timings over the iterations (fastest_mean_of), so it is the whole
// operation, every step of it counted once, each read at its unslowed speed.
//
// Why slices: the host's sharing of a core comes and goes in spells of milliseconds (free
// spells a few milliseconds, the median 3 ms), so a round of a hundred milliseconds or more
// is almost never run wholly unshared and the fastest of such rounds still reads the shared
// level in some runs and not in others. A slice of some hundreds of microseconds is often
// run wholly unshared, and each slice position gets one chance per iteration.
template <std::size_t N>
class Slices {
 public:
  explicit Slices(std::size_t fastest = 3) : m_fastest(fastest) {}

  // Starts an iteration: the next slice() is slice 0 again.
  void begin() {
    m_next = 0;
    ++m_iterations;
  }

  // Times slice `m_next` of every side, one callable per side.
  template <class... F>
  void slice(F&&... sides) {
    static_assert(sizeof...(F) == N, "one callable per side");
    std::array<std::function<void()>, N> fs{std::function<void()>(std::ref(sides))...};
    if (m_times.size() <= m_next) m_times.emplace_back();
    auto& here = m_times[m_next];
    for (std::size_t k = 0; k < N; ++k) {
      const std::size_t i = (k + m_next + m_iterations) % N;
      const double t = seconds(fs[i]);
      here[i].push_back(t);
      m_total[i] += t;
    }
    ++m_next;
  }

  // Adds slice `m_next` of every side, timed by the caller: for sides that run on threads
  // of their own and can't be handed over as callables (a sync between two nodes, whose
  // slices are read from when its tip reached each height). The timings count as slice()'s.
  void add_slice(const std::array<double, N>& seconds_per_side) {
    if (m_times.size() <= m_next) m_times.emplace_back();
    auto& here = m_times[m_next];
    for (std::size_t i = 0; i < N; ++i) {
      here[i].push_back(seconds_per_side[i]);
      m_total[i] += seconds_per_side[i];
    }
    ++m_next;
  }

  std::size_t slices() const { return m_times.size(); }
  // Every timing of a side summed, slowed ones included (over iterations() iterations).
  double total_seconds(std::size_t side) const { return m_total[side]; }
  std::uint64_t iterations() const { return m_iterations; }
  // The whole operation of a side at its unslowed speed: the sum over the slices of each
  // slice's fastest timings' mean.
  double fastest_seconds(std::size_t side) const {
    double sum = 0;
    for (const auto& here : m_times) sum += fastest_mean_of(here[side], m_fastest);
    return sum;
  }
  // One slice of a side at its unslowed speed (0 for a slice never timed).
  double slice_fastest_seconds(std::size_t side, std::size_t slice) const {
    return slice < m_times.size() ? fastest_mean_of(m_times[slice][side], m_fastest) : 0;
  }
  double ratio(std::size_t a, std::size_t b) const {
    const double tb = fastest_seconds(b);
    return tb > 0 ? fastest_seconds(a) / tb : 0;
  }

 private:
  std::size_t m_fastest;
  std::size_t m_next = 0;
  std::uint64_t m_iterations = 0;
  std::array<double, N> m_total{};
  std::vector<std::array<std::vector<double>, N>> m_times;
};

// Runs `f` with the stack moved down by a multiple of 16 bytes that changes with `n` and
// comes back after 256 values (4 KiB). The processor guesses whether a load reads what an
// earlier store wrote from the low 12 bits of their addresses, so code whose locals sit a
// whole number of pages from data it loads while storing to them waits for stores it
// doesn't depend on. Where the stack starts within its page is drawn anew for every
// process, so a side that always ran at one depth read one speed in most processes and up
// to a half slower in a few, whichever benchmarks ran before it: SHA-256 of 32 bytes with
// its context on the stack took 55 ns at most depths, 78 to 83 ns at one of the 256 and
// the tagged hash beside it 75 to 78 ns at the next. Rounds run at every depth in turn give
// each side's fastest rounds the depths where nothing collides, in every process. Not
// inlined, so that the space is given back as each call returns.
template <class F>
[[gnu::noinline]] void at_stack_depth(std::size_t n, F&& f) {
  auto* pad = static_cast<volatile char*>(__builtin_alloca((n % 256) * 16 + 16));
  pad[0] = 0;
  f();
  pad[0];
}

// A thread of its own that runs what it is handed, one call at a time, for a side that must
// not run on the benchmark's thread. Its first allocation, made as it starts, makes malloc
// give it an arena of its own (which no thread shares until the process holds more threads
// than malloc keeps arenas for, eight a core): what the side allocates then finds what its
// own earlier rounds left, not the heap every earlier benchmark in the binary used.
class OwnThread {
 public:
  OwnThread() : m_thread([this] { serve(); }) {}
  ~OwnThread() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  OwnThread(const OwnThread&) = delete;
  OwnThread& operator=(const OwnThread&) = delete;

  // Runs `job` on the thread and returns when it has run.
  void run(std::function<void()> job) {
    std::unique_lock lock(m_mutex);
    m_job = std::move(job);
    m_wake.notify_all();
    m_wake.wait(lock, [&] { return !m_job; });
  }

 private:
  void serve() {
    std::free(std::malloc(64));  // takes the arena now
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return m_stop || static_cast<bool>(m_job); });
      if (m_stop) return;
      m_job();
      m_job = nullptr;
      m_wake.notify_all();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::function<void()> m_job;
  bool m_stop = false;
  std::thread m_thread;
};

// The cores this process may use, split in two halves, for a benchmark of two nodes talking
// over loopback: each node's threads on a half of their own, as two nodes have a machine
// each. A thread starts with the cores of the thread that started it, so a node whose
// listener, connections and workers are all started while the starting thread sits on a
// half keeps every thread of its own there. Over loopback a send wakes the other end's
// reader as a wake-up from a thread about to sleep, and the system then often queues the
// reader on the sender's core, where it waits for the sender's time slice to end; on a half
// of its own it wakes on a core of its own. The thread that made it gets its cores back
// when it goes. On a machine of one core both halves are every core.
class CoreHalves {
 public:
  CoreHalves() {
    cpu_set_t all;
    CPU_ZERO(&all);
    if (pthread_getaffinity_np(pthread_self(), sizeof all, &all) != 0) return;
    m_before = all;
    m_owner = pthread_self();
    const int count = CPU_COUNT(&all);
    if (count < 2) return;
    CPU_ZERO(&m_first);
    CPU_ZERO(&m_second);
    for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE && seen < count; ++cpu) {
      if (!CPU_ISSET(cpu, &all)) continue;
      CPU_SET(cpu, seen < (count + 1) / 2 ? &m_first : &m_second);
      ++seen;
    }
    m_split = true;
  }
  ~CoreHalves() {
    if (m_split) (void)pthread_setaffinity_np(m_owner, sizeof m_before, &m_before);
  }
  CoreHalves(const CoreHalves&) = delete;
  CoreHalves& operator=(const CoreHalves&) = delete;
  // Moves the calling thread to a half.
  void first() const { move(m_first); }
  void second() const { move(m_second); }
  bool split() const { return m_split; }

 private:
  void move(const cpu_set_t& set) const {
    if (m_split) (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  bool m_split = false;
  pthread_t m_owner{};
  cpu_set_t m_before{}, m_first{}, m_second{};
};

// How many times to run `shorter` in a round so that it takes about as long as `longer`
// (at least once, at most `most`), from the medians of `probes` timings of each (not part
// of any result). A round whose sides take equal times gives a preemption, an interrupt or
// a change of clock the same chance to fall on either side, so the median of the rounds'
// ratios doesn't lean with the machine's load, as it does when one side is ten times
// longer than the other. Report with the count as the baseline's operations per round.
template <class L, class S>
int repeats_to_match(L&& longer, S&& shorter, int most = 64, int probes = 5) {
  std::vector<double> a, b;
  for (int i = 0; i < probes; ++i) {
    a.push_back(seconds(longer));
    b.push_back(seconds(shorter));
  }
  std::nth_element(a.begin(), a.begin() + probes / 2, a.end());
  std::nth_element(b.begin(), b.begin() + probes / 2, b.end());
  const double la = a[static_cast<std::size_t>(probes / 2)], sb = b[static_cast<std::size_t>(probes / 2)];
  if (!(sb > 0)) return most;
  const double n = la / sb + 0.5;
  return n < 1 ? 1 : n > most ? most : static_cast<int>(n);
}

// A benchmark of code that could run after other AVX code on the same thread calls this
// before each side, so that its figure doesn't depend on what the thread ran before.
using ::qmar::clear_vector_upper_state;

// Processor time the calling thread has run so far. The kernel counts a thread's time from
// its run queue's task clock, which leaves out the time the host ran other work on the
// virtual core (steal, with paravirtual time accounting) and the time the thread waited
// for a core behind other threads: a thread's processor time is the time a core ran for
// it, whatever the host and the other processes took meanwhile.
inline double thread_cpu_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Processor time used so far by the whole machine (every core, every process, from
// /proc/stat) and by this process, with the time of reading. Between two readings,
// free_cores() is how many cores the rest of the machine left to this process on average:
// the online cores less what other processes kept busy. An operation spread over threads,
// timed against a one-thread baseline, can only speed up by about that many on a shared
// machine, whatever the core count says; state its speed-up per free core beside it.
struct CpuUse {
  double machine_busy_s = 0;
  double process_s = 0;
  double wall_s = 0;
  double steal_s = 0;  // the host's share of machine_busy_s: time it ran other work on our cores

  static CpuUse now() {
    CpuUse u;
    u.wall_s = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0)
      u.process_s = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    if (std::FILE* f = std::fopen("/proc/stat", "r")) {
      // "cpu  user nice system idle iowait irq softirq steal ...", in clock ticks.
      unsigned long long v[8] = {};
      if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                      &v[6], &v[7]) == 8) {
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        u.machine_busy_s = static_cast<double>(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / tick;
        u.steal_s = static_cast<double>(v[7]) / tick;
      }
      std::fclose(f);
    }
    return u;
  }

  // Cores left to this process between `before` and `after`, from 0 to `cores`.
  static double free_cores(const CpuUse& before, const CpuUse& after, unsigned cores) {
    const double wall = after.wall_s - before.wall_s;
    if (!(wall > 0)) return cores;
    const double others = (after.machine_busy_s - before.machine_busy_s) - (after.process_s - before.process_s);
    const double free = static_cast<double>(cores) - std::max(0.0, others) / wall;
    return std::clamp(free, 0.0, static_cast<double>(cores));
  }
  // This process's cores on average between the two readings.
  static double process_cores(const CpuUse& before, const CpuUse& after) {
    const double wall = after.wall_s - before.wall_s;
    return wall > 0 ? (after.process_s - before.process_s) / wall : 0;
  }
};

// An operation spread over every core, timed against one core, can only read its speed-up
// in rounds that had every core: while all of this machine's virtual cores are busy the
// host may run them on fewer cores of its own (steal time, which CpuUse counts as the rest
// of the machine's use), and it does so in spells of under a second to some tens of
// seconds: over two and a half minutes of back-to-back 64-hash groups it took 1 to 7 cores
// for 36 s on end, then 1 to 3 for a few seconds at a time, and none between. A benchmark
// of some seconds of such rounds fell wholly inside a spell in some runs (4 to 5.5 cores
// taken throughout), where no reduction of its rounds reads the machine's own figure. So
// such a benchmark runs more of its rounds after its iterations, while fewer than `wanted`
// of them had every core but half of one (free_cores at least `cores - 0.5`) and for at
// most `budget_s` seconds, and reads its figure from those rounds
// (fastest_rounds_on_every_core).
inline constexpr double EVERY_CORE_MARGIN = 0.5;
// The most such a benchmark runs on past its iterations: longer than the host's longest
// taking of cores seen while groups ran back to back (36 s).
inline constexpr double EVERY_CORE_BUDGET_S = 40;

// How many of the rounds' free cores (CpuUse::free_cores of each) come within the margin of
// `cores`.
inline std::size_t rounds_on_every_core(const std::vector<double>& free, unsigned cores) {
  return static_cast<std::size_t>(std::count_if(free.begin(), free.end(), [&](double f) {
    return f >= static_cast<double>(cores) - EVERY_CORE_MARGIN;
  }));
}

// Runs `round` while fewer than `wanted` of the rounds' free cores (which `round` appends to
// `free`) come within the margin of `cores`, for at most `budget_s` seconds; returns how
// many rounds it ran.
template <class F>
std::size_t rounds_until_every_core(const std::vector<double>& free, unsigned cores, double budget_s, F&& round,
                                    std::size_t wanted = 3) {
  const auto start = Clock::now();
  std::size_t ran = 0;
  while (rounds_on_every_core(free, cores) < wanted &&
         std::chrono::duration<double>(Clock::now() - start).count() < budget_s) {
    round();
    ++ran;
  }
  return ran;
}

// The places of the `k` smallest of `v` (a figure a round) among the rounds whose free cores
// come within the margin of `cores`, or among every round when fewer than `k` do.
inline std::vector<std::size_t> fastest_rounds_on_every_core(const std::vector<double>& v,
                                                             const std::vector<double>& free, unsigned cores,
                                                             std::size_t k = 3) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < v.size() && i < free.size(); ++i)
    if (free[i] >= static_cast<double>(cores) - EVERY_CORE_MARGIN) at.push_back(i);
  if (at.size() < k) {
    at.clear();
    for (std::size_t i = 0; i < v.size(); ++i) at.push_back(i);
  }
  k = std::min(k, at.size());
  std::partial_sort(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(k), at.end(),
                    [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
  at.resize(k);
  return at;
}

// Whether fastest_rounds_on_every_core reads among rounds that had every core: at least `k`
// of the rounds' free cores come within the margin of `cores`.
inline bool read_on_every_core(const std::vector<double>& free, unsigned cores, std::size_t k = 3) {
  return rounds_on_every_core(free, cores) >= k;
}

// The time of `jobs` like jobs taken one at a time by `threads` threads (one a core, every
// thread runnable until the jobs run out), read in rounds that had `free` of the cores, as it
// would be on every core. While every thread has a job the system shares the free cores among
// them, so each thread works at free over threads of a core's speed and they finish their
// jobs together: the jobs go in waves of `threads`, each lasting a job's time times threads
// over free cores. The last wave's `jobs % threads` jobs run on a core each while they are no
// more than the free cores, as fast as on every core. So the time is a job's time
// (w x threads / free + max(1, r / free)), w the full waves and r the last one's jobs, and on
// every core (w + 1) jobs' times (w when r is 0). Scaling the whole time by free over threads
// instead leaves the last wave scaled down too: the 64 hashes of a RandomX group on 15 cores,
// read with 7 free, came out 10 % under what the same group read with 14 free, where this
// reads the two within about 1 %.
inline double as_on_every_core(double seconds, double free, unsigned threads, std::size_t jobs) {
  if (threads == 0 || jobs == 0) return seconds;
  const double p = static_cast<double>(threads), f = std::clamp(free, 1.0, p);
  const double waves = static_cast<double>(jobs / threads), rest = static_cast<double>(jobs % threads);
  const double at_free = waves * p / f + (rest > 0 ? std::max(1.0, rest / f) : 0);
  const double on_every = waves + (rest > 0 ? 1 : 0);
  return seconds * on_every / at_free;
}

// The mean of `v`'s figures at `at` (0 when there are none).
inline double mean_at(const std::vector<double>& v, const std::vector<std::size_t>& at) {
  double sum = 0;
  for (std::size_t i : at) sum += v[i];
  return at.empty() ? 0 : sum / static_cast<double>(at.size());
}

// How long a window of RoundWindows lasts: long beside the kernel's accounting, which adds
// the time of each core a tick (10 ms) at a time, so that the rest of the machine's use
// over a window reads to within a tenth of a core or so; short beside the host's takings of
// cores, which last from under a second to tens of seconds.
inline constexpr double ROUND_WINDOW_S = 0.25;

// Rounds far shorter than a tick, which CpuUse cannot classify one by one, classified in
// windows of consecutive rounds: a window is closed once it has lasted ROUND_WINDOW_S, and
// each of its rounds is given the free cores the window had (CpuUse::free_cores between the
// window's first and last readings, the host's steal counted as the rest of the machine's
// use). A round that needs every core at once can only run at its machine's speed inside a
// window the host and the other processes left every core to (within EVERY_CORE_MARGIN); a
// window with cores taken on average may still hold moments with none taken, and its
// rounds are left out all the same. The benchmark calls after_round() after each of its
// rounds and finish() after the last; /proc/stat is read only as a window closes, between
// two rounds.
class RoundWindows {
 public:
  explicit RoundWindows(unsigned cores, std::size_t wanted = 3, double window_s = ROUND_WINDOW_S)
      : m_cores(cores), m_wanted(wanted), m_window_s(window_s), m_open(CpuUse::now()) {}

  void after_round() {
    ++m_rounds;
    if (Clock::now() - m_open_at >= std::chrono::duration<double>(m_window_s)) close(CpuUse::now());
  }
  // Closes the open window when it has lasted at least half a window; a shorter one's rounds
  // stay unclassified (as not on every core): a few ticks read too coarsely to tell.
  void finish() {
    const CpuUse now = CpuUse::now();
    if (now.wall_s - m_open.wall_s >= m_window_s / 2) {
      close(now);
    } else {
      m_free.resize(m_rounds, -1);
    }
  }

  // Runs `round` (which calls after_round()) while fewer than `wanted` windows had every
  // core, for at most `budget_s` seconds; returns how many rounds it ran.
  template <class F>
  std::size_t run_until_every_core(double budget_s, F&& round) {
    return run_while([&] { return every_core_windows() < m_wanted; }, budget_s, round);
  }

  // After a benchmark's loop: the library runs a benchmark with more iterations until a run
  // lasts its minimum time and reports only that run, so the rounds past the iterations are
  // run (run_until_every_core, for EVERY_CORE_BUDGET_S at most) only for a run without an
  // error whose loop, begun at `loop_start`, lasted `min_time_s`. Closes the last window
  // (finish()) and returns how many rounds it ran past the iterations.
  template <class F>
  std::size_t finish_after_loop(const benchmark::State& state, Clock::time_point loop_start, double min_time_s,
                                F&& round) {
    std::size_t extra = 0;
    if (!state.error_occurred() &&
        std::chrono::duration<double>(Clock::now() - loop_start).count() >= min_time_s)
      extra = run_until_every_core(EVERY_CORE_BUDGET_S, round);
    finish();
    return extra;
  }

  // The places of the `k` smallest of `v` (a figure a round, as many as the rounds) among the
  // rounds of the windows that had every core, or among every round when fewer than `wanted`
  // windows did.
  std::vector<std::size_t> fastest(const std::vector<double>& v, std::size_t k = 3) const {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!on_every_core() || (i < m_free.size() && m_free[i] >= static_cast<double>(m_cores) - EVERY_CORE_MARGIN))
        at.push_back(i);
    k = std::min(k, at.size());
    std::partial_sort(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(k), at.end(),
                      [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
    at.resize(k);
    return at;
  }
  // Whether fastest() reads among the windows that had every core.
  bool on_every_core() const { return every_core_windows() >= m_wanted; }

  std::size_t windows() const { return m_window_free.size(); }
  std::size_t every_core_windows() const { return rounds_on_every_core(m_window_free, m_cores); }
  // The mean free cores of the windows fastest() reads among (every window when it reads
  // among all rounds), and the host's steal over every window.
  double free_cores() const {
    double sum = 0;
    std::size_t n = 0;
    for (double f : m_window_free) {
      if (on_every_core() && f < static_cast<double>(m_cores) - EVERY_CORE_MARGIN) continue;
      sum += f;
      ++n;
    }
    return n > 0 ? sum / static_cast<double>(n) : 0;
  }
  double steal_cores() const { return m_window_s_total > 0 ? m_steal_s_total / m_window_s_total : 0; }

 private:
  void close(const CpuUse& now) {
    const double free = CpuUse::free_cores(m_open, now, m_cores);
    m_free.resize(m_rounds, free);
    m_window_free.push_back(free);
    m_steal_s_total += std::max(0.0, now.steal_s - m_open.steal_s);
    m_window_s_total += now.wall_s - m_open.wall_s;
    m_open = now;
    m_open_at = Clock::now();
  }

  unsigned m_cores;
  std::size_t m_wanted;
  double m_window_s;
  CpuUse m_open;
  Clock::time_point m_open_at = Clock::now();
  std::size_t m_rounds = 0;
  std::vector<double> m_free;         // per round classified so far (-1: by no window)
  std::vector<double> m_window_free;  // per window
  double m_steal_s_total = 0;
  double m_window_s_total = 0;
};

// Hands the memory the heap holds free back to the system. A benchmark whose iterations
// each keep memory (as many as the clock allowed) frees hundreds of megabytes when it ends,
// and how much of that stays resident, and where, depended on its iteration count: the
// process was 280 to 1,170 MiB resident after it from one run to the next, and each later
// benchmark's allocations came from that heap. Such a benchmark calls this when it ends, so
// that what runs after it inherits a heap that does not depend on its speed.
inline void return_free_memory() { (void)malloc_trim(0); }

// The resident memory of one benchmark. The kernel's peak (VmHWM) is reset when the
// benchmark starts and read when it ends, so each line shows its own peak, not the
// process's so far: "peak_MiB" is the most that was resident during the benchmark (what
// earlier benchmarks left resident included), "rise_MiB" how far that is above the
// resident size at its start. Declare one first thing in a benchmark function.
class PeakMemory {
 public:
  explicit PeakMemory(benchmark::State& state) : m_state(state) {
    // "5" resets the peak to the current size (Linux 4.0 and later). Without it the
    // figure is the process's peak, still an upper bound.
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    m_start_kib = status_kib("VmRSS:");
  }
  ~PeakMemory() {
    const double peak = status_kib("VmHWM:");
    m_state.counters["peak_MiB"] = peak / 1024.0;
    m_state.counters["rise_MiB"] = (peak > m_start_kib ? peak - m_start_kib : 0) / 1024.0;
  }
  PeakMemory(const PeakMemory&) = delete;
  PeakMemory& operator=(const PeakMemory&) = delete;

 private:
  static double status_kib(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    double kib = 0;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, field, n) == 0) {
        kib = std::strtod(line + n, nullptr);
        break;
      }
    }
    std::fclose(f);
    return kib;
  }

  benchmark::State& m_state;
  double m_start_kib = 0;
};

}  // namespace qmar::bench
