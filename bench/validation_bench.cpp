// Transaction and block validation costs, each against its baselines timed alternately in
// the same loop (bench_util.h); read the counters:
//  - BM_check_transaction_vs_two_ecdsa: check_transaction_against_coins of a 2-input,
//    2-output transaction with real signatures against its two bare ECDSA verifications
//    (the checks around the signatures: coin lookups, locks, digests, sums): ratio < 1.25;
//  - BM_check_block_contents_vs_floors: check_block_contents of a 1 MB block of such
//    transactions (no signatures are verified there) against two floors: hashing every
//    transaction's full encoding once, and parsing every witness key once (the key-validity
//    rule). The key parses are most of the cost; the rest (size, merkle root, filter,
//    encodings) should stay within about the same again: ratio (to the key parses) <= 2,
//    ratio_to_hashing for orientation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <span>
#include <vector>

#include "bench/bench_util.h"

#include "common/amount.h"
#include "common/secp256k1.h"
#include "consensus/block_check.h"
#include "consensus/block_commitments.h"
#include "consensus/coin.h"
#include "consensus/filter.h"
#include "consensus/lock.h"
#include "consensus/sighash.h"
#include "consensus/tx_check.h"

namespace {

using namespace qmar;

SecpSecretKey key(std::uint32_t n) {
  ByteArray<32> b{};
  b[28] = static_cast<std::uint8_t>(n >> 24);
  b[29] = static_cast<std::uint8_t>(n >> 16);
  b[30] = static_cast<std::uint8_t>(n >> 8);
  b[31] = static_cast<std::uint8_t>(n);
  b[0] = 1;
  return SecpSecretKey(b);
}

struct Spend {
  CoinView view;
  Transaction tx;
  std::vector<PublicKey33> keys;
  std::vector<Hash256> digests;
  std::vector<Signature64> sigs;
};

// Two pay coins of keys `first` and `first + 1`, spent to two pay outputs.
Spend make_spend(std::uint32_t first, const NetworkParams& p) {
  Spend s;
  s.tx.version = 2;
  for (std::uint32_t i = 0; i < 2; ++i) {
    PublicKey33 pk = *secp256k1_public_key(key(first + i));
    OutPoint op;
    op.txid = sha256(as_bytes("coin " + std::to_string(first + i)));
    op.index = i;
    insert_coin(s.view, op, Coin{TxOutput{10 * COIN, key_threshold_lock(1, std::span(&pk, 1)), OutputKind::pay()}, 1, false});
    TxInput in;
    in.prevout = op;
    in.witness.threshold = 1;
    in.witness.keys = {pk};
    in.witness.signatures = {KeySignature{0, {}}};
    s.tx.inputs.push_back(in);
    s.keys.push_back(pk);
  }
  s.tx.outputs = {TxOutput{12 * COIN, sha256(as_bytes("to")), OutputKind::pay()},
                  TxOutput{8 * COIN - 1000, sha256(as_bytes("change")), OutputKind::pay()}};
  Hash256 id = txid(s.tx);
  for (std::uint32_t i = 0; i < 2; ++i) {
    Hash256 d = sighash_v1(p.magic, id, i, s.view.at(s.tx.inputs[i].prevout).output);
    Signature64 sig = *ecdsa_sign(key(first + i), d);
    s.tx.inputs[i].witness.signatures[0].signature = sig;
    s.digests.push_back(d);
    s.sigs.push_back(sig);
  }
  return s;
}

void BM_check_transaction_vs_two_ecdsa(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const NetworkParams& p = regtest_params();
  Spend s = make_spend(1, p);
  if (!check_transaction_against_coins(s.tx, s.view, 500, p).ok()) state.SkipWithError("invalid fixture");
  bench::Paired timing;
  bool ok = true;
  for (auto _ : state) {
    timing.round(
        [&] {
          benchmark::DoNotOptimize(&s.tx);
          auto r = check_transaction_against_coins(s.tx, s.view, 500, p);
          ok &= r.ok();
          benchmark::DoNotOptimize(r);
        },
        [&] {
          benchmark::DoNotOptimize(s.sigs.data());
          ok &= ecdsa_verify(s.keys[0], s.digests[0], s.sigs[0]);
          ok &= ecdsa_verify(s.keys[1], s.digests[1], s.sigs[1]);
        });
  }
  if (!ok) state.SkipWithError("a check failed");
  timing.report(state, "check_transaction", "two_ecdsa");
}
BENCHMARK(BM_check_transaction_vs_two_ecdsa)->Unit(benchmark::kMicrosecond);

Block make_full_block(const NetworkParams& p) {
  Block b;
  Transaction cb;
  cb.lock = 1;
  cb.outputs = {TxOutput{1, p.dev_fund_lock, OutputKind::pay()}};
  b.transactions.push_back(cb);
  b.header.version = HEADER_FORMAT_5;
  b.header.bits = p.pow_limit_bits[0];
  Spend s = make_spend(1, p);
  const std::uint64_t per = tx_size(s.tx);
  for (std::uint32_t n = 0; block_size_without_proof(b) + per + 8 <= MAX_BLOCK_SIZE; ++n) {
    // Distinct transactions: each spends coins of its own, signatures kept (not checked here).
    Transaction tx = s.tx;
    tx.inputs[0].prevout.index = 2 * n;
    tx.inputs[1].prevout.index = 2 * n + 1;
    b.transactions.push_back(std::move(tx));
  }
  b.header.merkle_root = block_merkle_root(b);
  b.header.filter_root = filter_root(b, Hash256{});
  return b;
}

// The block check's thread (bench::OwnThread), started before any benchmark runs. The block
// is a few small allocations for each of its 2,604 transactions, and the hashing floor
// encodes each transaction into a buffer of its own: in a heap that earlier benchmarks left
// in scattered pieces (the whole binary has reached a gigabyte and a half by then), the
// block's lists sat apart and the encodings' buffers were found slowly, so the hashing took
// up to twice as long and ratio_to_hashing read by what ran before: 29.4 and 29.6 in a
// process of this benchmark alone, 13.0 after 400,000 pieces of up to 3 KB were made and
// two in three freed before the block, 23.4 to 26.9 in runs of the whole binary. Made,
// checked and freed in an arena that only its own rounds use, it read 31.0 and 31.3 with
// and without those pieces.
bench::OwnThread contents_thread;

void BM_check_block_contents_vs_floors(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const NetworkParams& p = regtest_params();
  Block b;
  contents_thread.run([&] {
    b = make_full_block(p);
    auto first = check_block_contents(b, Hash256{});
    if (!first.ok()) state.SkipWithError(first.error().text().c_str());
  });
  // The whole check against the key parses, in rounds of the whole block: both are integer
  // field arithmetic most of the way (the parses are nine tenths of the check), so the host's
  // sharing of the core slows both alike and each side's fastest rounds read their ratio to
  // within a few per cent in any state of the host.
  enum : std::size_t { CONTENTS, KEYS };
  bench::Alternation<2> timing;
  // The two floors against each other, slice by slice: the key parses of SLICE transactions
  // and the hashing of the same transactions' full encodings. The parses are integer
  // arithmetic, the hashing SHA-256 on the processor's SHA instructions, and a shared core
  // slows the first up to 1.8 times, the second 1.2 times: read over rounds of the whole
  // block (40 ms and more a side, where the host leaves a core alone for 3 ms at the median),
  // the fastest rounds of the parses were still slowed by the host's share, by as much as a
  // fifth more in one run of the whole binary than in the next (ratio_to_hashing 28.1 and
  // 34.2 where the check over the parses read 1.150 and 1.123). A slice of sixteen
  // transactions parses 32 keys, some 0.2 ms, and hashes them in some 15 us: short enough
  // that each slice is often run on a core of its own, where each slice's fastest timings
  // (bench::Slices) read the two floors unslowed. Each slice hashes its transactions once, as
  // the pass over the block does, so that its encodings are read from where the block keeps
  // them rather than from caches warmed by hashing them again.
  constexpr std::size_t SLICE = 16;
  enum : std::size_t { SLICE_KEYS, SLICE_HASHING };
  bench::Slices<2> floors;
  const auto parse_keys = [](const Transaction& tx) {
    // The key-validity rule parses every witness key once; this is that bare cost.
    for (const TxInput& in : tx.inputs)
      for (const PublicKey33& k : in.witness.keys) benchmark::DoNotOptimize(secp256k1_public_key_valid(k));
  };
  const std::span<const Transaction> txs(b.transactions);
  const auto iteration = [&] {
    benchmark::DoNotOptimize(b.transactions.data());
    timing.round([&] { benchmark::DoNotOptimize(check_block_contents(b, Hash256{})); },
                 [&] {
                   for (const Transaction& tx : txs) parse_keys(tx);
                 });
    floors.begin();
    for (std::size_t at = 0; at < txs.size(); at += SLICE) {
      const std::span<const Transaction> slice = txs.subspan(at, std::min(SLICE, txs.size() - at));
      floors.slice(
          [&] {
            for (const Transaction& tx : slice) parse_keys(tx);
          },
          [&] {
            for (const Transaction& tx : slice) benchmark::DoNotOptimize(wtxid(tx));
          });
    }
  };
  for (auto _ : state) contents_thread.run(iteration);
  const double iterations = static_cast<double>(std::max<std::uint64_t>(floors.iterations(), 1));
  state.counters["contents_ms"] = timing.ns_per_op(CONTENTS) / 1e6;
  state.counters["hashing_ms"] = floors.total_seconds(SLICE_HASHING) * 1e3 / iterations;
  state.counters["key_parses_ms"] = timing.ns_per_op(KEYS) / 1e6;
  state.counters["ratio"] = timing.ratio(CONTENTS, KEYS, bench::Rounds::fastest);
  // The check over the hashing is the check over the parses (like work, whole rounds) times
  // the parses over the hashing (unlike work, short slices): each factor read where it is
  // read the same from run to run.
  state.counters["ratio_to_hashing"] = state.counters["ratio"] * floors.ratio(SLICE_KEYS, SLICE_HASHING);
  // The two floors' slices read at their fastest, what the second factor is made of: beside
  // it, they show which floor a run of the host's sharing moved.
  state.counters["key_parses_fastest_ms"] = floors.fastest_seconds(SLICE_KEYS) * 1e3;
  state.counters["hashing_fastest_ms"] = floors.fastest_seconds(SLICE_HASHING) * 1e3;
  state.counters["transactions"] = static_cast<double>(b.transactions.size());
  contents_thread.run([&] { Block gone = std::move(b); });
}
// A round (the check and the parses) is some 90 ms and its slices half as long again: eight
// seconds of iterations, some fifty to eighty, so that a few of each whole side and of each
// slice fall where the host left the core alone.
// The rounds run on their own thread, so the iterations are counted by the clock on the wall.
BENCHMARK(BM_check_block_contents_vs_floors)->Unit(benchmark::kMillisecond)->MinTime(8.0)->UseRealTime();

}  // namespace
