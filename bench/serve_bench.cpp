// Serving a stored block of close to 1,000,000 bytes to a peer, as a GetBlocks answer does
// it (frame_stored_block_for_peer): the store's bytes, where the store holds them, checked
// (the block asked for, a size a Block message can carry) and framed as they stand, against
// the same block read, decoded and framed from the decoded block (as the node served blocks
// before), the two alternating in one loop. Both read the block through the node's store
// and charge the peer's serving window.
//
// Target, read from the "ratio" counter (framed as stored / decoded and framed again):
//   BM_serve_stored_block_vs_decode_and_frame  ratio <= 0.5
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench_util.h"
#include "node/chain/add_block.h"
#include "node/chain/chain_load.h"
#include "node/chain/memory_store.h"
#include "node/chain/tip_choice.h"
#include "node/net/node.h"
#include "node/net/serve_requests.h"
#include "test-peer/regtest_blocks.h"
#include "wire/frame.h"

namespace qmar {
namespace {

// The thread the rounds run on (bench::OwnThread), started before any benchmark runs: the
// decoded side makes and frees some 20,000 small allocations a round and both sides a few
// of a megabyte, and where malloc finds them depends on what the heap holds, so the rounds
// run in an arena that only their own earlier rounds used.
bench::OwnThread serve_thread;

// The stored side is mostly the checksum on the processor's SHA instructions and a copy,
// the decoded side mostly integer and memory work (the decode and the encoding): a shared
// core slows the second by up to half again and the first barely, for seconds at a time,
// and the median of the rounds read 0.20 or 0.26 from one run of the whole binary to the
// next. The ratio is each side's fastest rounds' (bench_util.h), over six seconds of rounds.
// Even so it follows the host: over runs in turn at a load of 7 to 50 the stored side's
// fastest rounds read 710 to 790 us and the decoded side's 1.9 to 2.8 ms, and timing each
// side in steps of under a millisecond (read, frame, free) moved the ratio as much, with
// the run, as whole rounds did: in the host's slower phases no round of the decoded side's
// memory work runs at its unshared speed, however short. stored_fastest_us and
// decoded_fastest_us show which side a run moved: it is the decoded side. Its fastest
// rounds read 1.42 to 1.56 ms in runs of this benchmark alone and 2.33 to 2.40 ms in three
// runs of the whole binary that the host shared throughout, 1.93 ms in one that had a few
// free spells, while the stored side's read 590 and 692 to 714 us: the checksum, nine tenths
// of it, slows by a fifth on a shared core, the decode and the encoding by two thirds, and a
// busy guest of our own (a load of 50) slowed the decoded side's fastest rounds by a tenth
// and the stored side's not at all.
void BM_serve_stored_block_vs_decode_and_frame(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const std::vector<Block> blocks = make_regtest_blocks(112, /*large=*/true);
  chain::Chain c = chain::load_chain_state(std::make_unique<chain::MemoryStore>(), regtest_params()).value();
  for (const Block& b : blocks) {
    auto added = chain::add_block(c, b, b.header.time,
                                  [](chain::Chain& ch, const Hash256& id) { return chain::choose_and_commit_tip(ch, id); });
    if (!added.ok()) std::abort();
  }
  const Hash256 id = block_id(blocks.back());
  StaticKeypair key = generate_static_keypair().value();
  std::shared_ptr<Node> node = new_node(std::move(c), key).value();
  const std::uint32_t magic = node->magic();

  enum : std::size_t { STORED, DECODED };
  bench::Alternation<2> timing;
  std::unique_ptr<PeerLimits> limits;
  std::size_t frame_bytes = 0;
  bool ok = true;
  for (auto _ : state) {
    serve_thread.run([&] {
      timing.round_each_after(
          // A fresh window for each side: the rounds would spend one in 256 reads.
          [&] { limits = std::make_unique<PeerLimits>(node->clock.unix_seconds(), node->clock.monotonic()); },
          [&] {
            PeerBlockFrame read = frame_stored_block_for_peer(*node, id, *limits, node->clock.unix_seconds());
            ok &= read.kind == PeerBlockRead::Kind::Found;
            frame_bytes = read.frame.size();
            benchmark::DoNotOptimize(read.frame.data());
          },
          [&] {
            PeerBlockRead read = read_block_for_peer(*node, id, *limits, node->clock.unix_seconds());
            ok &= read.kind == PeerBlockRead::Kind::Found;
            if (!read.block) return;
            Result<Bytes, WireError> frame = frame_message(Message(msg::Block{std::move(*read.block)}), magic,
                                                           PROTOCOL_VERSION);
            ok &= frame.ok();
            if (frame.ok()) benchmark::DoNotOptimize(frame.value().data());
          });
    });
    if (!ok) {
      state.SkipWithError("the block was not served");
      break;
    }
  }
  state.counters["stored_us"] = timing.ns_per_op(STORED) / 1e3;
  state.counters["decoded_us"] = timing.ns_per_op(DECODED) / 1e3;
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
  state.counters["ratio"] = timing.ratio(STORED, DECODED, bench::Rounds::fastest);
  // The two sides' fastest rounds, whose quotient the ratio is.
  state.counters["stored_fastest_us"] = timing.fastest_seconds(STORED) * 1e6;
  state.counters["decoded_fastest_us"] = timing.fastest_seconds(DECODED) * 1e6;
}
BENCHMARK(BM_serve_stored_block_vs_decode_and_frame)->MinTime(6.0)->UseRealTime();

}  // namespace
}  // namespace qmar
