// The finality state of a block 64 epochs past the last stored record, over a state of
// 10,000 stakes, against the work it cannot avoid: the same 1,280 blocks (mainnet epochs)
// applied one after another to the stored record already decoded in memory, every
// epoch-boundary step included. What the lookup adds is the walk back through the index,
// reading and decoding the stored record, each block and its undo record, and the cache
// inserts. Both are timed alternately in the same iterations.
//
// Target, read from the "ratio" counter (lookup time / bare application time): <= 1.3.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "bench/stake_states.h"
#include "common/amount.h"
#include "consensus/epoch.h"
#include "node/chain/block_state.h"
#include "node/chain/tests/synthetic_chain.h"

namespace {

using namespace qmar;
using namespace qmar::chain;

constexpr std::size_t kStakes = 10'000;
constexpr std::uint64_t kEpochs = 64;

void BM_FinalityStateAtRatio(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const NetworkParams& params = mainnet_params();
  const std::uint64_t length = params.finality_epoch_blocks;
  chain::test::SyntheticChain s(params);
  // Blocks up to the stored record, then 64 epochs of blocks with one deposit each.
  auto before = s.extend(s.genesis(), length, 0);
  const Hash256 base_id = before.back();
  const FinalityRecord base{bench::synthetic_stake_state({kStakes, 1, 0, false}), {}, {}};
  s.store_record(base_id, base);
  auto after = s.extend(base_id, kEpochs * length, 1);
  std::vector<Block> blocks;
  for (const Hash256& id : after)
    blocks.push_back(decode_exact(**s.store->store_get(ColumnFamily::blocks, id_key(id)), decode_block).value());

  // The replay works on the record as decoded from the store, so the baseline starts from
  // that same decoded record (the decoding itself is the lookup's cost).
  const FinalityRecord decoded = decode_stored_state_record(encode_stored_state_record(base)).value();
  // The lookup of the last block walks back over all 1,280 blocks and replays them: the
  // same work as looking up each block in turn once its parent's record is cached, which is
  // how it is timed, block by block (a step of 0.1 to 0.3 ms, bench_util.h's Slices), the
  // bare application of the same block right beside it. The first slice reads and decodes
  // the stored record, the others each walk one block back to the record the slice before
  // cached; the cache drops its oldest records in the slices as in one long walk. Timed as
  // one call of some 300 ms a side, the ratio of the sums read 1.00 to 1.44 between runs of
  // the whole binary: a side that long is never run on a core the host left alone
  // throughout, and the two sides were slowed by different shares of their time.
  bench::Slices<2> timing;  // side 0 the lookup, side 1 the bare application
  std::size_t stakes = 0;
  FinalityRecord record;
  bool failed = false;
  for (auto _ : state) {
    s.chain.state_cache = FinalityStateCache{};  // (not timed)
    timing.begin();
    for (std::size_t j = 0; j < after.size() && !failed; ++j) {
      timing.slice(
          [&] {
            auto r = finality_state_at(s.chain, after[j], {});
            if (!r.ok()) {
              state.SkipWithError(r.error().text().c_str());
              failed = true;
              return;
            }
            stakes = (*r)->state.stakes.size();
            benchmark::DoNotOptimize(r);
          },
          [&] {
            if (j == 0) record = decoded;
            auto applied = apply_block_to_finality_state(s.chain, record, blocks[j], length + 1 + j, false, false, false);
            record = std::move(applied->record);
            benchmark::DoNotOptimize(record);
          });
    }
    if (failed) break;
  }
  state.counters["lookup_ms"] = timing.fastest_seconds(0) * 1e3;
  state.counters["bare_ms"] = timing.fastest_seconds(1) * 1e3;
  state.counters["ratio"] = timing.ratio(0, 1);
  state.counters["blocks"] = static_cast<double>(after.size());
  state.counters["stakes"] = static_cast<double>(stakes);
}
BENCHMARK(BM_FinalityStateAtRatio)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
