// One epoch-boundary step over a state of 10,000 and of 100,000 stakes (one validator per
// ten stakes, finality on, everyone attested; a few deposits and unstakes in the queues),
// each read against one computation of the validator weights of the same state: the step
// computes the weights of its three epochs in one pass, runs both queues and the rotation,
// so the target ratio is step / weights <= 6, and with 100,000 stakes one step stays under
// 1 s ("step_ns"). Both are timed alternately in the same loop (bench_util.h); the counters
// add the benchmark's own peak resident size and the state's stake count.
//
// The committees of an epoch with 100,000 validators against the work the shuffle cannot
// avoid: its SHA-256 (one hash per round per 256 positions, plus the pivots) and, each round,
// a pass that moves every position of the list (the list turned end for end in two ranges,
// what a round does when every bit is set). 9,000,000 branch-free position flips, each on
// its own bit, come on top, so the target ratio is committees / (hashes and passes) <= 12.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>

#include "bench/bench_util.h"
#include "bench/stake_states.h"
#include "common/amount.h"
#include "consensus/committee.h"
#include "consensus/epoch.h"
#include "consensus/weights.h"

namespace {

using namespace qmar;

class FixedBranch : public BranchView {
 public:
  std::optional<Hash256> branch_ancestor_id(std::uint64_t h) const override {
    Hash256 id;
    id.bytes[0] = static_cast<std::uint8_t>(h);
    id.bytes[1] = static_cast<std::uint8_t>(h >> 8);
    return id;
  }
  std::optional<Hash256> branch_work_hash_at(std::uint64_t h) const override { return branch_ancestor_id(h); }
};

void BM_epoch_boundary_step_vs_weights(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const FinalityState base =
      bench::synthetic_stake_state({static_cast<std::size_t>(state.range(0)), 10, 1, /*with_queues=*/true});
  const FixedBranch branch;
  bench::Paired timing;
  for (auto _ : state) {
    FinalityState st = base;  // a block's own copy of its parent's state (not timed)
    timing.round(
        [&] {
          process_epoch_boundary(st, mainnet_params(), 100, branch);
          benchmark::DoNotOptimize(st.justification_bits);
        },
        [&] { benchmark::DoNotOptimize(validator_weights(base, 100)); });
  }
  timing.report(state, "step", 1, "weights", 1, bench::Rounds::fastest);
  // What the ratio is made of: each side's fastest rounds, which show the side that moved.
  state.counters["step_fastest_ns"] = timing.fastest_seconds(0) * 1e9;
  state.counters["weights_fastest_ns"] = timing.fastest_seconds(1) * 1e9;
  state.counters["stakes"] = static_cast<double>(base.stakes.size());
}
// Each side read at its fastest rounds (bench_util.h), over a fixed count of rounds. The step
// writes: every validator with weight and most flags change, each change copying the
// state's shared nodes it touches into new ones, so it is allocation and scattered memory
// work where the weights mostly read. A core the host shares with another guest slows the
// step more: in the runs of the whole binary the step took 17 to 42 ms a round with
// 100,000 stakes and the weights 6.7 to 15.8, and the median of the rounds' ratios read 2.58
// in a run the host left mostly unshared and 2.85 to 2.97 in runs it slowed (2.01 to 2.27
// with 10,000 stakes). Time can only be added to a round, so each side's few fastest rounds
// read what it costs on a core of its own; with 10,000 stakes a side takes some 0.3 to 1 ms,
// shorter than most of the host's free spells. With 100,000 it takes tens of milliseconds,
// which fewer free spells outlast, so it takes more rounds: some 8 s of them. A fixed count,
// so that every run takes as many: left to a minimum time, the count was picked from trial
// rounds and went from 69 to 178 between runs. Over three fresh processes in turn at a load
// of 3 to 4 the figure read 2.14 to 2.16 with 10,000 stakes and 2.26 to 2.44 with 100,000:
// the latter's rounds still find a free spell in some runs only (the step's fastest 11.3 to
// 12.8 ms from one process to the next, the weights' 4.8 to 5.3).
BENCHMARK(BM_epoch_boundary_step_vs_weights)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3000);
BENCHMARK(BM_epoch_boundary_step_vs_weights)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(250);

void BM_epoch_committees_vs_hashes(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const std::vector<std::uint64_t> weights(100'000, COIN);
  const Hash256 seed = sha256(as_bytes("seed"));
  // One pivot hash and ceil(100,000 / 256) block hashes for each of the rounds [first, end),
  // and a pass over the list a round: the two ranges a round's pivot splits it into each
  // turned end for end (the pivot moves from round to round, and so does the split here).
  std::vector<std::uint32_t> list(weights.size());
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = static_cast<std::uint32_t>(i);
  const auto hash_rounds = [&](unsigned first, unsigned end) {
    for (unsigned r = first; r < end; ++r) {
      const std::size_t split = (static_cast<std::size_t>(r) * 7919 + 1) % list.size();
      std::reverse(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(split));
      std::reverse(list.begin() + static_cast<std::ptrdiff_t>(split), list.end());
      benchmark::DoNotOptimize(list.data());
      std::uint8_t msg[37] = {};
      for (int i = 0; i < 32; ++i) msg[i] = seed.bytes[static_cast<std::size_t>(i)];
      msg[32] = static_cast<std::uint8_t>(r);
      benchmark::DoNotOptimize(msg);
      benchmark::DoNotOptimize(sha256(ByteSpan(msg, 33)));
      for (std::uint32_t b = 0; b < (100'000 + 255) / 256; ++b) {
        msg[33] = static_cast<std::uint8_t>(b);
        msg[34] = static_cast<std::uint8_t>(b >> 8);
        benchmark::DoNotOptimize(sha256(ByteSpan(msg, 37)));
      }
    }
  };
  // The whole draw (the active list, the 90 rounds, the committees cut and freed) against
  // the hashes and passes of the 90 rounds, in ten slices of nine rounds: slice s of the draw
  // runs its rounds s x 9 to s x 9 + 8 (the first slice also makes the active list, the last
  // also cuts the committees and frees them), right beside the hashes and passes of nine
  // rounds. The ratio is the sum over the slices of each slice's fastest timings
  // (bench_util.h); "hashes_ns" and "hashes_fastest_ns" are those of the hashes and passes.
  //
  // Why the passes: the shuffle is memory and vector work beside its hashes, which run on the
  // processor's SHA instructions, and the host of this virtual machine shares its cores with
  // other guests for spells of 20 ms to a whole run, which slows the first by up to half
  // again and the second by a fifth. Against its hashes alone the draw read 0.89 in a run of
  // the whole binary and 1.11 in one the host shared throughout (the draw's fastest slices
  // summed to 1.71 and 2.65 ms, the hashes' to 1.92 and 2.39), and in rounds of nine sorted
  // by a probe of the core the draw over its hashes read 1.66 to 1.86 from the least shared
  // to the most, over its hashes and passes 0.65 to 0.69: the passes slow as the flips do.
  //
  // Why slices: the ratio of two sides' fastest rounds reads the unshared figure only if
  // some rounds of each ran wholly unshared. The host's free spells last some 3 ms (the
  // median): whole draws of 5 to 7 ms found none in some runs of the whole binary (the
  // ratio read 2.6 to 2.7 in three runs, 2.1 in the fourth and whenever the benchmark ran
  // alone), where a slice of some half a millisecond finds them in every run. The hashes
  // were once repeated to match the draw's time; they run once a slice (hash_repeats),
  // each side's slices as short as they can be. "_fastest_ns" is each side's whole
  // operation read at its fastest, "_ns" its mean. The draw hashes a round's blocks two
  // at a time on the SHA instructions, the baseline one at a time through the library:
  // the same hashes, which take the draw less than the baseline's time.
  constexpr unsigned SLICE_ROUNDS = 9;
  constexpr unsigned SLICES = SHUFFLE_ROUNDS / SLICE_ROUNDS;
  static_assert(SLICES * SLICE_ROUNDS == SHUFFLE_ROUNDS);
  const int repeats = 1;
  bench::Slices<2> timing;
  std::optional<CommitteeDraw> draw;
  //
  // Each iteration runs its slices at the next stack depth (bench::at_stack_depth): both
  // sides hash with their message and hash state on the stack. Timed at each of the 256
  // depths in turn in one process, a round's 392 hashes took 20.7 us at most of them and
  // 27.5 at two (23.6 at a third), a round of the draw 17.3 us and 19.5 at one. In one run
  // of the whole binary the hashes' fastest slices summed to 2.12 ms where the other runs
  // read 1.86 to 1.88 (the draw's 1.80 as in them) and the ratio read 0.85 against 0.91 to
  // 0.98: that process's stack started at such a depth. Over the depths in turn each slice's
  // fastest timings come from depths where nothing collides, in every process.
  std::size_t depth = 0;
  for (auto _ : state) {
    timing.begin();
    ++depth;
    for (unsigned s = 0; s < SLICES; ++s) {
      timing.slice(
          [&] {
            bench::at_stack_depth(depth, [&] {
              bench::clear_vector_upper_state();
              if (s == 0) {
                benchmark::DoNotOptimize(seed);
                draw.emplace(weights, mainnet_params(), seed);
              }
              draw->shuffle(SLICE_ROUNDS);
              if (s + 1 == SLICES) {
                benchmark::DoNotOptimize(draw->committees());
                draw.reset();
              }
            });
          },
          [&] {
            bench::at_stack_depth(depth, [&] {
              bench::clear_vector_upper_state();
              hash_rounds(s * SLICE_ROUNDS, (s + 1) * SLICE_ROUNDS);
            });
          });
    }
  }
  const double iterations = static_cast<double>(std::max<std::uint64_t>(timing.iterations(), 1));
  state.counters["committees_ns"] = timing.total_seconds(0) * 1e9 / iterations;
  state.counters["hashes_ns"] = timing.total_seconds(1) * 1e9 / iterations;
  state.counters["committees_fastest_ns"] = timing.fastest_seconds(0) * 1e9;
  state.counters["hashes_fastest_ns"] = timing.fastest_seconds(1) * 1e9;
  state.counters["ratio"] = timing.ratio(0, 1);
  state.counters["hash_repeats"] = repeats;
}
// Ten seconds of rounds: in a study of a minute of rounds (of 12 ms a side then) cut into
// spans, every span of nine seconds or more held some rounds of the unshared core, where a
// quarter of the six-second spans held none.
BENCHMARK(BM_epoch_committees_vs_hashes)->Unit(benchmark::kMillisecond)->MinTime(10.0);

}  // namespace
