// Peer message costs, each against SHA-256d of the same payload bytes (which every frame
// pays for its checksum anyway), timed alternately in the same loop (bench_util.h); read
// the "ratio" counters:
//  - framing a full block message (about 1 MB, 4,000 transactions: encoding, checksum and
//    the one copy into the frame) against the checksum alone: ratio <= 8;
//  - decoding the same payload against the checksum: ratio <= 8;
//  - framing and decoding a Headers message of 2,000 entries (about 500 KB) at protocol
//    31: ratio <= 3 each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "bench/bench_util.h"
#include "bench/block_stretches.h"
#include "common/amount.h"
#include "common/hash.h"
#include "consensus/block.h"
#include "wire/frame.h"
#include "wire/message.h"

namespace {

using namespace qmar;

constexpr std::uint32_t MAGIC = 0x52524d51;

Transaction one_input_two_outputs(std::uint32_t i) {
  Transaction tx;
  TxInput in;
  Encoder seed;
  seed.write_u32(i);
  in.prevout = OutPoint{sha256(seed.bytes()), i % 3};
  in.witness.threshold = 1;
  in.witness.keys.push_back(PublicKey33{});
  in.witness.signatures.push_back(KeySignature{0, {}});
  tx.inputs.push_back(in);
  tx.outputs.push_back(TxOutput{1'000 + i, sha256(seed.bytes()), OutputKind::pay()});
  tx.outputs.push_back(TxOutput{2'000 + i, Hash256{}, OutputKind::pay()});
  return tx;
}

Message full_block_message() {
  msg::Block m;
  m.block.header.version = 5;
  Transaction coinbase;
  coinbase.outputs.push_back(TxOutput{50 * COIN, Hash256{}, OutputKind::pay()});
  m.block.transactions.push_back(coinbase);
  Encoder size;
  encode_block(m.block, size);
  std::size_t bytes = size.size();
  for (std::uint32_t i = 0; bytes < 1'000'000; ++i) {
    m.block.transactions.push_back(one_input_two_outputs(i));
    bytes += tx_size(m.block.transactions.back());
  }
  return m;
}

Message headers_message() {
  msg::Headers m;
  m.request = 1;
  for (std::uint32_t i = 0; i < 2'000; ++i) {
    BlockHeader h;
    h.version = 5;
    h.time = 1'800'000'000 + i;
    h.nonce = i;
    Encoder seed;
    seed.write_u32(i);
    m.headers.push_back(HeaderWithProofDigest{h, sha256(seed.bytes())});
  }
  return m;
}

// The threads the framing and the decoding benchmarks run their rounds on (bench::OwnThread),
// started before any benchmark runs, so that each one's arena is its own whatever ran before
// (the whole binary leaves about a hundred threads, well under malloc's count of arenas). A
// decoded full block is some 20,000 small allocations, and where malloc finds them depends on
// what the heap holds: after the vote-intake benchmark (a chain and a node built and freed)
// the same decode took a sixth longer, and in a heap whose free space lay in small holes four
// times as long. Framing a full block allocates a megabyte twice a round (the payload's
// buffer and the frame) and reads the message's 20,000 records. Each family runs its rounds
// on its own thread, so that what its allocations find is what its own earlier rounds left,
// in any run of the binary and whichever of the two ran first.
bench::OwnThread frame_thread;
bench::OwnThread decode_thread;

// The message to frame is made on the framing thread too, for each run of the benchmark: the
// encoder walks its 20,000 records, and where they lie depends on the heap they were made
// in. Made on the benchmark's thread, the same message framed a tenth more slowly (against
// one made here, alternately in the same rounds) after the vote benchmarks than when it ran
// alone; made here, it lies the same in every run of the binary.
void frame_vs_checksum(benchmark::State& state, Message (*make)(), bench::Rounds how) {
  bench::PeakMemory memory(state);
  std::optional<Message> made;
  frame_thread.run([&] { made.emplace(make()); });
  const Message& m = *made;
  const Bytes payload = encode_message(m, PROTOCOL_VERSION);
  bench::Paired timing;
  for (auto _ : state) {
    frame_thread.run([&] {
      timing.round(
          [&] {
            benchmark::DoNotOptimize(&m);
            benchmark::DoNotOptimize(frame_message_current(m, MAGIC));
          },
          [&] {
            benchmark::DoNotOptimize(payload.data());
            benchmark::DoNotOptimize(sha256d(payload));
          });
    });
  }
  timing.report(state, "frame", 1, "checksum", 1, how);
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
  frame_thread.run([&] { made.reset(); });
}

void decode_vs_checksum(benchmark::State& state, const Message& m, bench::Rounds how) {
  bench::PeakMemory memory(state);
  const Bytes payload = encode_message(m, PROTOCOL_VERSION);
  const std::uint8_t code = type_code(m.kind());
  bench::Paired timing;
  for (auto _ : state) {
    decode_thread.run([&] {
      timing.round(
          [&] {
            benchmark::DoNotOptimize(payload.data());
            benchmark::DoNotOptimize(decode_message(code, payload, PROTOCOL_VERSION));
          },
          [&] {
            benchmark::DoNotOptimize(payload.data());
            benchmark::DoNotOptimize(sha256d(payload));
          });
    });
  }
  timing.report(state, "decode", 1, "checksum", 1, how);
  state.counters["decode_fastest_ns"] = timing.fastest_seconds(0) * 1e9;
  state.counters["checksum_fastest_ns"] = timing.fastest_seconds(1) * 1e9;
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
}

// Framing a full block is its encoding, the checksum and one copy, against the checksum alone
// on the processor's SHA instructions. The encoding walks the message's 4,000 transactions,
// some 20,000 records over a few megabytes of heap, and its time is mostly the wait for their
// lines whenever the cache the machine shares with other guests has lost them: timed apart, it
// took 0.19 ms at best and 0.33 ms in the median round with the records in the caches, 0.8 to
// 1.0 ms with them out, and a run of the whole binary can spend all of a benchmark's six
// seconds in that state, where the fastest frames read 1.0 to 1.8 ms against the checksum's
// 0.55 ms (ratios 1.36 to 2.98 over four pairs of runs). The block encoder now asks for every
// line it reads some transactions ahead (with the records out of the caches, 0.53 ms rather
// than 0.82), which narrows the two states the fastest rounds can read. The ratio is each
// side's fastest rounds' (bench_util.h), over six seconds of rounds.
void BM_wire_frame_full_block_vs_checksum(benchmark::State& state) {
  frame_vs_checksum(state, full_block_message, bench::Rounds::fastest);
}
BENCHMARK(BM_wire_frame_full_block_vs_checksum)->MinTime(6.0)->UseRealTime();

// The decoder is integer and memory work (some 4 MB of records written and freed), the
// checksum runs on the processor's SHA instructions: a shared core slows the first by up to
// half again and the second barely, for seconds at a time, and the median of the rounds read
// 3.1 or 3.7 from one run of the whole binary to the next. The decoder now reads inputs and
// outputs into their lists' elements rather than copying each 280-byte output up through its
// readers' results (2.0 ms rather than 2.6 at best, alternated in the same rounds), so less of
// a round is the memory traffic the host's other guests slow. It now also reads each
// transaction into the block's list and each witness into its input, its fixed fields'
// readers inlined (1.9 to 2.4 rather than 2.5 to 2.9, runs in turn at a load of 18 to 21).
//
// Read in whole rounds, each side's fastest rounds still moved by a sixth between runs of the
// whole binary (2.05 and 1.72): a decode of 1 to 2.4 ms is seldom run wholly where the host
// leaves the core alone (3 ms at the median, in spells that come and go with the host's other
// guests). Its rounds in one run, three hundred at a time, had their fastest at 1.64 ms in
// eight stretches of ten and at 1.13 and 1.38 in the other two, where the checksum's fastest
// stayed within 0.67 to 0.68 ms in all ten: the decode's fastest three of the whole run were
// the few rounds run unshared, and a run that had none read the shared level. So the decode
// is timed in stretches (BlockReader, the steps decode_block runs through at once): the
// header, the proof and the count, then 250 transactions at a time (some 0.1 ms), then the
// lists after them with the message made, its trailing bytes checked and the whole message
// freed (the frees are a quarter of a decode); each stretch is timed beside SHA-256 of the
// same payload bytes, fed to one hasher, whose last stretch finishes the checksum. Each side
// is the sum of its stretches' fastest timings (bench::Slices), the whole decode and the
// whole checksum, every byte counted once. The second side of a stretch finds its bytes in
// the cache the first read them into, whichever side that was.
void BM_wire_decode_full_block_vs_checksum(benchmark::State& state) {
  static const Message m = full_block_message();
  bench::PeakMemory memory(state);
  const Bytes payload = encode_message(m, PROTOCOL_VERSION);
  constexpr std::size_t STRETCH = 250;
  // Where each stretch ends in the payload (bench/block_stretches.h).
  const std::vector<std::size_t> ends = bench::block_stretch_ends(payload, STRETCH);
  if (ends.empty()) {
    state.SkipWithError("the block does not decode in stretches");
    return;
  }
  enum : std::size_t { DECODE, CHECKSUM };
  bench::Slices<2> timing;
  for (auto _ : state) {
    decode_thread.run([&] {
      timing.begin();
      Decoder d(payload);
      BlockReader reader;
      Sha256 hasher;
      bool ok = true;
      std::size_t stretch = 0;
      const auto hash_stretch = [&] {
        const std::size_t from = stretch == 0 ? 0 : ends[stretch - 1];
        hasher.update(ByteSpan(payload).subspan(from, ends[stretch] - from));
      };
      timing.slice([&] { ok &= reader.start(d).ok(); }, hash_stretch);
      for (++stretch; stretch + 1 < ends.size(); ++stretch)
        timing.slice([&] { ok &= reader.read_transactions(d, STRETCH).ok(); }, hash_stretch);
      timing.slice(
          [&] {
            ok &= reader.finish(d).ok() && d.at_end();
            const Message decoded(msg::Block{std::move(reader).take()});
            benchmark::DoNotOptimize(&decoded);
          },
          [&] {
            hash_stretch();
            benchmark::DoNotOptimize(sha256(hasher.finalize().span()));
          });
      if (!ok) state.SkipWithError("a decode failed");
    });
  }
  const double iterations = static_cast<double>(std::max<std::uint64_t>(timing.iterations(), 1));
  state.counters["decode_ns"] = timing.total_seconds(DECODE) * 1e9 / iterations;
  state.counters["checksum_ns"] = timing.total_seconds(CHECKSUM) * 1e9 / iterations;
  state.counters["ratio"] = timing.ratio(DECODE, CHECKSUM);
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_wire_decode_full_block_vs_checksum)->MinTime(6.0)->UseRealTime();

// Framing 2,000 headers is their encoding, the checksum and one copy, against the checksum
// alone. Its median round read the level of the host's sharing, which moved from one run to
// the next: 1.939 and 1.475 in a pair of runs of the whole binary (the frame's 644 and
// 539 us, the checksum's 324 and 363), as the headers' decode beside it had before it was
// read at its fastest. A round lasts about a millisecond, inside the host's free spells, and
// two seconds hold a few thousand of them: the ratio is each side's fastest rounds'
// (Rounds::fastest, bench_util.h), as for the decode.
void BM_wire_frame_headers_2000_vs_checksum(benchmark::State& state) {
  frame_vs_checksum(state, headers_message, bench::Rounds::fastest);
}
BENCHMARK(BM_wire_frame_headers_2000_vs_checksum)->MinTime(2.0)->UseRealTime();

// 2,000 headers with their proofs' digests, decoded, against the checksum of their 498 KB.
// The decode read each header's eleven fields one checked read at a time and grew its list
// once past a reservation short of the count: integer work that a core the host shares slows
// by up to half again where the checksum on the SHA instructions barely moves, and the
// median ratio read 0.78 in one run of the whole binary and 0.92 in the next. A header is now
// one check and its fields read in place, into a list reserved whole (77 to 85 us a decode
// rather than 316 to 356, alternated in turn at a load of 38 to 40), which leaves little of
// a round to that state.
//
// Little, but not none: a decode took 60 us a round where the host left the core alone and
// 100 to 125 us (the mean) where it shared it, which it did for most rounds of a run,
// to a degree that changed from one run to the next. The median then read the shared level:
// 0.324 and 0.289 in two runs of the whole binary (the decode's mean 125 and 107 us, the
// checksum's 371 and 374), and 0.281 to 0.298 in eight runs of it alone. So the ratio is each
// side's fastest rounds' (Rounds::fastest, bench_util.h): a round lasts half a millisecond,
// inside the host's free spells, and two seconds hold thousands of rounds. In the same eight
// runs in turn (load 4.0 to 4.3) it read 0.179 to 0.184, the decode's fastest 59.1 to 63.5
// us and the checksum's 323 to 348, the two moving together. "decode_fastest_ns" and
// "checksum_fastest_ns" are its two sides.
void BM_wire_decode_headers_2000_vs_checksum(benchmark::State& state) {
  static const Message m = headers_message();
  decode_vs_checksum(state, m, bench::Rounds::fastest);
}
BENCHMARK(BM_wire_decode_headers_2000_vs_checksum)->MinTime(2.0)->UseRealTime();

}  // namespace
