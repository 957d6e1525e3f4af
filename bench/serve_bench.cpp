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

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "bench/bench_util.h"
#include "consensus/block.h"
#include "node/chain/add_block.h"
#include "node/chain/chain_load.h"
#include "node/chain/memory_store.h"
#include "node/chain/tip_choice.h"
#include "node/net/node.h"
#include "node/net/serve_requests.h"
#include "test-peer/regtest_blocks.h"
#include "wire/frame.h"
#include "wire/message.h"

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
// next. Read as each side's fastest whole rounds, the ratio still followed the host: the
// stored side's fastest rounds held at 560 to 640 us in runs of the whole binary, the
// decoded side's read 1.60 to 2.73 ms (ratios 0.23 to 0.36). Timed apart, the decoded side's
// frame held at 790 to 850 us from one process to the next at a load of 38 to 53 and its
// read at about 20 us; the whole decode's fastest read 0.81 to 1.37 ms, and it is the part
// that moved. Its block is a dozen transactions that fan out to 2,000 outputs each, some
// 560 KB of records written per transaction: a decode of a millisecond is seldom run wholly
// where the host leaves the core and its shared cache alone, while a transaction's stretch
// of some 80 us often is. So the decoded side is timed in stretches (bench::Slices, the steps
// read_block_for_peer and decode_block run through at once): the store's read with the
// header, proof and count, one transaction at a time, the lists after them with the check
// that nothing trails, the frame of the message, and the frees. In four of those processes
// the sum of the transactions' stretches' fastest timings read 0.82 to 0.93 ms where the
// whole decode's fastest read 0.96 to 1.37 ms. The stored side is one stretch, the first, as
// the node serves it (frame_stored_block_for_peer); it has no work in the others. Each side
// is the sum of its stretches' fastest timings, every step of it counted once, and the ratio
// their quotient; stored_fastest_us and decoded_fastest_us are those sums.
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
  bench::Slices<2> timing;
  std::size_t frame_bytes = 0;
  bool ok = true;
  const auto nothing = [] {};
  for (auto _ : state) {
    serve_thread.run([&] {
      // A fresh window for each side: the rounds would spend one in 256 reads.
      PeerLimits stored_limits(node->clock.unix_seconds(), node->clock.monotonic());
      PeerLimits decoded_limits(node->clock.unix_seconds(), node->clock.monotonic());
      PeerStoredBlock stored;
      std::optional<Decoder> d;
      BlockReader reader;
      std::optional<Message> message;
      Result<Bytes, WireError> frame = Err{WireError::too_large(0)};
      timing.begin();
      timing.slice(
          [&] {
            PeerBlockFrame read = frame_stored_block_for_peer(*node, id, stored_limits, node->clock.unix_seconds());
            ok &= read.kind == PeerBlockRead::Kind::Found;
            frame_bytes = read.frame.size();
            benchmark::DoNotOptimize(read.frame.data());
          },
          [&] {
            stored = read_stored_block_for_peer(*node, id, decoded_limits, node->clock.unix_seconds());
            ok &= stored.kind == PeerBlockRead::Kind::Found;
            d.emplace(stored.bytes);
            ok &= reader.start(*d).ok();
          });
      while (ok && reader.transactions_left() > 0)
        timing.slice(nothing, [&] { ok &= reader.read_transactions(*d, 1).ok(); });
      if (!ok) return;
      timing.slice(nothing, [&] {
        ok &= reader.finish(*d).ok() && d->at_end();
        message.emplace(msg::Block{std::move(reader).take()});
      });
      timing.slice(nothing, [&] {
        frame = frame_message(*message, magic, PROTOCOL_VERSION);
        ok &= frame.ok();
        if (frame.ok()) benchmark::DoNotOptimize(frame.value().data());
      });
      timing.slice(nothing, [&] {
        message.reset();
        frame = Err{WireError::too_large(0)};
        stored.bytes = Bytes{};
      });
    });
    if (!ok) {
      state.SkipWithError("the block was not served");
      break;
    }
  }
  const double iterations = static_cast<double>(std::max<std::uint64_t>(timing.iterations(), 1));
  state.counters["stored_us"] = timing.total_seconds(STORED) * 1e6 / iterations;
  state.counters["decoded_us"] = timing.total_seconds(DECODED) * 1e6 / iterations;
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
  state.counters["ratio"] = timing.ratio(STORED, DECODED);
  // The two sides' sums of fastest stretches, whose quotient the ratio is.
  state.counters["stored_fastest_us"] = timing.fastest_seconds(STORED) * 1e6;
  state.counters["decoded_fastest_us"] = timing.fastest_seconds(DECODED) * 1e6;
}
BENCHMARK(BM_serve_stored_block_vs_decode_and_frame)->MinTime(6.0)->UseRealTime();

}  // namespace
}  // namespace qmar
