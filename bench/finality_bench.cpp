// One epoch-boundary step over a state of 10,000 and of 100,000 stakes (one validator per
// ten stakes, finality on, everyone attested; a few deposits and unstakes in the queues),
// each read against one computation of the validator weights of the same state: the step
// computes the weights of its three epochs in one pass, runs both queues and the rotation,
// so the target ratio is step / weights <= 6, and with 100,000 stakes one step stays under
// 1 s ("step_ns"). Both are timed alternately in the same loop (bench_util.h); the counters
// add the benchmark's own peak resident size and the state's stake count.
//
// The committees of an epoch with 100,000 validators against the SHA-256 work the shuffle
// cannot avoid (one hash per round per 256 positions, plus the pivots): 9,000,000
// branch-free position flips come on top, so the target ratio is committees / hashes <= 12.
#include <benchmark/benchmark.h>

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
  timing.report(state, "step", "weights");
  state.counters["stakes"] = static_cast<double>(base.stakes.size());
}
// Three seconds of rounds: with 100,000 stakes a round (the state's copy included) takes some
// 50 ms, and the half second a benchmark gets by default made some ten rounds, whose median
// read 2.2 to 3.7 from one run to the next on a loaded machine (2.2 to 2.3 over three seconds).
BENCHMARK(BM_epoch_boundary_step_vs_weights)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_epoch_committees_vs_hashes(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const std::vector<std::uint64_t> weights(100'000, COIN);
  const Hash256 seed = sha256(as_bytes("seed"));
  const auto committees = [&] {
    bench::clear_vector_upper_state();
    benchmark::DoNotOptimize(seed);
    benchmark::DoNotOptimize(committees_from_weights(weights, mainnet_params(), seed));
  };
  const auto hashes = [&] {
    bench::clear_vector_upper_state();
    // 90 rounds of one pivot hash and ceil(100,000 / 256) block hashes.
    for (unsigned r = 0; r < SHUFFLE_ROUNDS; ++r) {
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
  // The hashes once a round, each side's rounds as short as they can be (see below). They
  // were repeated to match the committees' time (bench_util.h), from five trial timings of
  // each: the count went from 4 to 6 between runs as the host's state at the start came and
  // went, and with it the length of the baseline's rounds.
  const int repeats = 1;
  bench::Paired timing;
  for (auto _ : state) {
    timing.round(committees, [&] {
      for (int i = 0; i < repeats; ++i) hashes();
    });
  }
  // The shuffle is integer and memory work, the hashes run on the processor's SHA
  // instructions: a shared core slows the first by up to half again and the second by a
  // tenth, for seconds at a time (sometimes a whole benchmark), and the mean of the rounds'
  // middle half read 8.5 or 9.8 from one run of the whole binary to the next. The ratio is
  // each side's fastest rounds' (bench_util.h). The host's free spells last some 3 ms (the
  // median), so a side's round is unshared the more often the shorter it is: the draw swaps
  // four pairs of positions at a time now, some 5 ms a round rather than 11 (its fastest
  // rounds read 3.9 and 4.8 times the hashes from one run of the whole binary to the next
  // then, the draw's rounds finding hardly any free spell long enough in the slower run).
  timing.report(state, "committees", 1, "hashes", repeats, bench::Rounds::fastest);
  state.counters["hash_repeats"] = repeats;
}
// Ten seconds of rounds: in a study of a minute of rounds (of 12 ms a side then) cut into
// spans, every span of nine seconds or more held some rounds of the unshared core, where a
// quarter of the six-second spans held none.
BENCHMARK(BM_epoch_committees_vs_hashes)->Unit(benchmark::kMillisecond)->MinTime(10.0);

}  // namespace
