// Block-level costs, each against a baseline timed alternately in the same loop
// (bench_util.h); read the "ratio" counters:
//  - BM_merkle_root_vs_tagged_hashes: the merkle root of 10,000 txids against the 19,999
//    tagged hashes it must do (leaves and nodes): ratio <= 1.2;
//  - BM_filter_from_elements_vs_siphash and BM_filter_of_full_block_vs_siphash: building
//    the filter of a full 1 MB block against SipHash of its elements alone: the sort and
//    the coding should stay within 3.5 times the hashing, from the element lists as from
//    the decoded block (gathering its elements too);
//  - BM_decode_full_block_vs_sha256: decoding a full 1 MB block (about 4,100
//    transactions) against SHA-256 of the same bytes: ratio <= 10.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "bench/bench_util.h"
#include "bench/block_stretches.h"

#include "common/amount.h"
#include "common/hash.h"
#include "common/siphash.h"
#include "common/tags.h"
#include "consensus/block.h"
#include "consensus/filter.h"
#include "consensus/merkle.h"

namespace {

using namespace qmar;

std::vector<Hash256> txids(std::size_t n) {
  std::vector<Hash256> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    Encoder e;
    e.write_u64(i);
    out[i] = sha256(e.bytes());
  }
  return out;
}

void BM_merkle_root_vs_tagged_hashes(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const auto items = txids(10'000);
  const HashTag& leaf = tags::MERKLE_LEAF();
  const HashTag& node = tags::MERKLE_NODE();
  std::uint8_t pair[64] = {};
  bench::Paired timing;
  std::size_t n = 0;
  // Each round at the next stack depth (bench::at_stack_depth): in the processes whose
  // stack started at two depths in 256 the tree read 0.35 and 0.37, at every other 0.42 to
  // 0.43, the same rounds run at one depth throughout.
  const auto round = [&] {
    bench::at_stack_depth(n++, [&] {
      timing.round_probed(
          [&] {
            benchmark::DoNotOptimize(items.data());
            benchmark::DoNotOptimize(merkle_root(items));
          },
          [&] {
            // 10,000 leaf hashes and 9,999 node hashes, with no tree around them.
            benchmark::DoNotOptimize(items.data());
            for (const Hash256& h : items) benchmark::DoNotOptimize(tagged_hash(leaf, h.span()));
            for (int i = 0; i < 9'999; ++i) {
              benchmark::DoNotOptimize(pair);
              benchmark::DoNotOptimize(tagged_hash(node, ByteSpan(pair, 64)));
            }
          });
    });
  };
  bench::calibrate_core_probe();
  const auto loop_start = bench::Clock::now();
  for (auto _ : state) round();
  state.counters["extra_rounds"] =
      static_cast<double>(timing.run_until_unshared(state, loop_start, 4.0, bench::UNSHARED_BUDGET_S, round));
  // The tree hashes its levels two nodes at a time on the SHA instructions alone, while the
  // baseline's hashes each go through the library's context (set up, fed, finished): unlike
  // sides, which the host's sharing of the cores slows unequally (the median of all rounds
  // read 0.39 in two runs and 0.46 in a third, the tree 1.31x slower there, the baseline
  // 1.13x). Rounds of about 0.7 and 1.7 ms, short against the host's spells, over four
  // seconds, reduced by each side's fastest (Rounds::fastest, bench_util.h): 0.49 in runs of
  // the whole binary with some rounds unshared, 0.44 and 0.46 in runs the host shared nearly
  // throughout. So the rounds are probed (core_probe_seconds()), and a run in which fewer
  // than LEAST_SHARED_ROUNDS of them read unshared goes on for up to ten seconds more
  // (run_until_unshared), into the host's next unshared spell.
  timing.report(state, "merkle_root", 1, "tagged_hashes", 1, bench::Rounds::fastest);
  state.counters["unshared_rounds"] = static_cast<double>(timing.unshared_rounds());
}
BENCHMARK(BM_merkle_root_vs_tagged_hashes)->MinTime(4.0);

// A full 1 MB block of one-input, two-output transactions (about 250 bytes each) has about
// 4,000 transactions and 12,000 distinct elements.
FilterElements full_block_elements() {
  FilterElements e;
  const auto hashes = txids(12'000);
  for (std::size_t i = 0; i < 8'000; ++i) e.locks.push_back(hashes[i]);
  for (std::size_t i = 8'000; i < 12'000; ++i) {
    ByteArray<36> op{};
    std::copy(hashes[i].bytes.begin(), hashes[i].bytes.end(), op.begin());
    op[32] = static_cast<std::uint8_t>(i);
    e.outpoints.push_back(op);
  }
  e.normalize();
  return e;
}

// SipHash of every element of the lists, the hashing a filter cannot avoid.
void siphash_elements(const FilterElements& e) {
  const SipKey key{1, 2};
  for (const Hash256& l : e.locks) benchmark::DoNotOptimize(siphash24(key, l.span()));
  for (const auto& op : e.outpoints) benchmark::DoNotOptimize(siphash24(key, ByteSpan(op)));
}

void BM_filter_from_elements_vs_siphash(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const FilterElements e = full_block_elements();
  const Hash256 parent = txids(1)[0];
  bench::Paired timing;
  for (auto _ : state) {
    timing.round(
        [&] {
          benchmark::DoNotOptimize(parent);
          benchmark::DoNotOptimize(build_filter_from_elements(parent, e));
        },
        [&] {
          benchmark::DoNotOptimize(e.locks.data());
          siphash_elements(e);
        });
  }
  // Each side's fastest rounds over six seconds, as the full block's below: with no fresh
  // pages a call left in the builder, the median of half a second of rounds read 1.75 and
  // 1.48 from one run to the next, as the host's sharing of the cores came and went.
  timing.report(state, "filter", 1, "siphash", 1, bench::Rounds::fastest);
  // Which side a spell of the host's sharing moved.
  state.counters["filter_fastest_ns"] = timing.fastest_seconds(0) * 1e9;
  state.counters["siphash_fastest_ns"] = timing.fastest_seconds(1) * 1e9;
}
BENCHMARK(BM_filter_from_elements_vs_siphash)->MinTime(6.0);

// A block of one-input, two-output transactions with plain one-key witnesses, filled up to the
// 1,000,000-byte limit.
Block full_block() {
  Block b;
  b.header.version = 5;
  const auto hashes = txids(10'000);
  Transaction cb;
  cb.outputs = {TxOutput{50 * COIN, hashes[0], OutputKind::pay()}};
  b.transactions.push_back(cb);
  std::size_t size = 217 + 1 + 20 + tx_size(cb);
  for (std::size_t i = 1;; ++i) {
    Transaction tx;
    TxInput in;
    in.prevout = OutPoint{hashes[i % hashes.size()], static_cast<std::uint32_t>(i)};
    in.witness.threshold = 1;
    in.witness.keys = {PublicKey33{}};
    in.witness.signatures = {KeySignature{0, Signature64{}}};
    tx.inputs = {in};
    tx.outputs = {TxOutput{1000, hashes[(i * 7) % hashes.size()], OutputKind::pay()},
                  TxOutput{2000, hashes[(i * 13) % hashes.size()], OutputKind::pay()}};
    const std::size_t n = tx_size(tx);
    if (size + n > 1'000'000) break;
    size += n;
    b.transactions.push_back(std::move(tx));
  }
  return b;
}

// Reads what the builder reads of a block (each output's lock and kind, each input's
// outpoint) and every element of the lists, so that both sides of a round start with their
// inputs in the caches.
void read_inputs(const Block& b, const FilterElements& e) {
  std::uint64_t sum = 0;
  for (const Transaction& tx : b.transactions) {
    for (const TxOutput& out : tx.outputs) sum += out.lock.bytes[0] + out.lock.bytes[31] + out.kind.code;
    for (const TxInput& in : tx.inputs) sum += in.prevout.txid.bytes[0] + in.prevout.index;
  }
  for (const Hash256& l : e.locks) sum += l.bytes[0];
  for (const auto& op : e.outpoints) sum += op[0] + op[35];
  benchmark::DoNotOptimize(sum);
}

void BM_filter_of_full_block_vs_siphash(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const Block b = full_block();
  const FilterElements e = block_filter_elements(b);  // this block's own elements
  bench::Paired timing;
  for (auto _ : state) {
    // Each side right after its inputs were read (Alternation::round_each_after), as a block
    // is when the node builds its filter, having just decoded or checked it. The builder's
    // walk reads a line or two of each of the block's 8,000 outputs, 280 bytes apart, and of
    // its 4,000 inputs, where the SipHash side streams 400 KB of packed elements: in spells
    // of minutes in which the cache the host shares with other guests kept little of a round
    // for the next, the builder's fastest rounds took 650 to 810 us against 570 to 620 in
    // the spells around them, the SipHash side's 330 to 335 throughout (ratio 1.96 to 2.42
    // against 1.70 to 1.84). In a four-way alternation in that spell, where a quarter of the
    // builder's rounds came right after a walk of the block, its fastest read 650 to 710.
    // The builder now hashes each element where it lies in the block, rather than copying
    // the elements out first (400 KB more written and read back), and writes its coding four
    // bytes at a time: timed in one loop beside the copying builder, 637 to 653 us against
    // 690 to 710 (SipHash side 369 to 375, load 5 to 16), so less of a round is the memory
    // work that a shared host slows most.
    timing.round_each_after(
        [&] { read_inputs(b, e); },
        [&] {
          benchmark::DoNotOptimize(b.transactions.data());
          benchmark::DoNotOptimize(build_block_filter(b));
        },
        [&] {
          benchmark::DoNotOptimize(e.locks.data());
          siphash_elements(e);
        });
  }
  // Each side's fastest rounds over six seconds, as the decode (bench_util.h): the builder's
  // side walks a decoded block's lists, scattered over megabytes, where the SipHash side
  // reads 400 KB of packed elements, and a core the host shares slows memory work and
  // arithmetic unequally.
  timing.report(state, "filter", 1, "siphash", 1, bench::Rounds::fastest);
  // Which side a spell of the host's sharing moved.
  state.counters["filter_fastest_ns"] = timing.fastest_seconds(0) * 1e9;
  state.counters["siphash_fastest_ns"] = timing.fastest_seconds(1) * 1e9;
}
BENCHMARK(BM_filter_of_full_block_vs_siphash)->MinTime(6.0);

// The decode's thread (bench::OwnThread), started before any benchmark runs: a decoded full
// block is some 20,000 small allocations, and where malloc finds them depends on what the
// heap holds, so its rounds run in an arena that only its own earlier rounds used.
bench::OwnThread decode_thread;

// The decoder is integer and memory work, SHA-256 runs on the processor's SHA instructions:
// a shared core slows the first by up to half again and the second barely, for seconds at
// a time, and the median of half a second of rounds read 3.3 or 5.4 from one run of the
// whole binary to the next. The decoder now reads each transaction into the block's list and
// each witness into its input, and the fixed fields' readers are inlined into the record
// decoders: the fastest rounds read 1.6 to 2.1 rather than 2.8 to 3.0 (runs in turn at a
// load of 18 to 21), less of a round being the work a shared core slows most.
//
// Read in whole rounds, each side's fastest rounds still moved by a fifth between the two runs
// of a pair of the whole binary (2.41 and 1.90; the decode's mean round 2.19 and 2.41 ms,
// SHA-256's 0.72 and 0.80) in which the host slowed integer work in nearly all of both. The
// rounds take no page faults (a median of none, at most 12), and the unslowed decode, its
// block freed, takes 1.2 ms (0.85 the decode, 0.36 the frees) beside SHA-256's 0.65 ms; in
// spells of the host's sharing that last seconds, the decode and its frees take 1.6 to 1.7
// times as long and the hash no longer. The fastest three of a run are the few whole rounds of
// 1.2 and 0.65 ms that ran outside those spells, or none: in stretches of 150 rounds within
// spells, no decode came within a tenth of its fastest, where 5 to 14 % of the timings of each
// of the block's stretches of 250 transactions did, timed in the same loop. So the decode is
// timed in stretches, as its sibling in wire_bench.cpp is (BlockReader, the steps decode_block
// runs through at once): the header, the proof and the count, then 250 transactions at a time
// (some 60 us), then the lists after them with the trailing bytes checked; each stretch beside
// SHA-256 of the same bytes, fed to one hasher whose last stretch finishes the hash. Then the
// block is freed in stretches of 250 transactions too, in the order its destructor frees them,
// and the rest of it at once (SHA-256 has nothing to do there). Each side is the sum of its
// stretches' fastest timings (bench::Slices): the whole decode, its frees and the whole hash,
// every byte counted once. Run alone in turn at a load of 3 to 5, with the host quiet, whole
// rounds read 1.79 to 1.86 (fifteen processes) and the stretches 1.73 to 1.77 (eight): the sum
// of each stretch's fastest is a little under the fastest whole decode.
void BM_decode_full_block_vs_sha256(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const Bytes bytes = encode_block(full_block());
  constexpr std::size_t STRETCH = 250;
  // Where each stretch ends in the bytes (bench/block_stretches.h).
  const std::vector<std::size_t> ends = bench::block_stretch_ends(bytes, STRETCH);
  if (ends.empty()) {
    state.SkipWithError("the block does not decode in stretches");
    return;
  }
  enum : std::size_t { DECODE, SHA256 };
  bench::Slices<2> timing;
  for (auto _ : state) {
    decode_thread.run([&] {
      timing.begin();
      Decoder d(bytes);
      BlockReader reader;
      Sha256 hasher;
      bool ok = true;
      std::size_t stretch = 0;
      const auto hash_stretch = [&] {
        const std::size_t from = stretch == 0 ? 0 : ends[stretch - 1];
        hasher.update(ByteSpan(bytes).subspan(from, ends[stretch] - from));
      };
      timing.slice([&] { ok &= reader.start(d).ok(); }, hash_stretch);
      for (++stretch; stretch + 1 < ends.size(); ++stretch)
        timing.slice([&] { ok &= reader.read_transactions(d, STRETCH).ok(); }, hash_stretch);
      std::optional<Block> decoded;
      timing.slice(
          [&] {
            ok &= reader.finish(d).ok() && d.at_end();
            decoded.emplace(std::move(reader).take());
          },
          [&] {
            hash_stretch();
            benchmark::DoNotOptimize(hasher.finalize());
          });
      // The block freed in stretches of as many transactions, in the order its destructor
      // frees them, each left empty in its place; then the rest of it. SHA-256 has nothing
      // left to do there.
      std::vector<Transaction>& txs = decoded->transactions;
      for (std::size_t i = 0; i < txs.size(); i += STRETCH) {
        const std::size_t end = std::min(txs.size(), i + STRETCH);
        timing.add_slice({bench::seconds([&] {
                            for (std::size_t j = i; j < end; ++j) {
                              std::destroy_at(&txs[j]);
                              std::construct_at(&txs[j]);
                            }
                          }),
                          0});
      }
      timing.add_slice({bench::seconds([&] { decoded.reset(); }), 0});
      if (!ok) state.SkipWithError("a decode failed");
    });
  }
  const double iterations = static_cast<double>(std::max<std::uint64_t>(timing.iterations(), 1));
  state.counters["decode_ns"] = timing.total_seconds(DECODE) * 1e9 / iterations;
  state.counters["sha256_ns"] = timing.total_seconds(SHA256) * 1e9 / iterations;
  state.counters["ratio"] = timing.ratio(DECODE, SHA256);
  // Which side a spell of the host's sharing moved.
  state.counters["decode_fastest_ns"] = timing.fastest_seconds(DECODE) * 1e9;
  state.counters["sha256_fastest_ns"] = timing.fastest_seconds(SHA256) * 1e9;
  state.counters["block_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_decode_full_block_vs_sha256)->MinTime(6.0)->UseRealTime();

}  // namespace
