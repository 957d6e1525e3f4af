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

void BM_check_block_contents_vs_floors(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const NetworkParams& p = regtest_params();
  Block b = make_full_block(p);
  auto first = check_block_contents(b, Hash256{});
  if (!first.ok()) state.SkipWithError(first.error().text().c_str());
  enum : std::size_t { CONTENTS, HASHING, KEYS };
  // The hashing floor is a thirtieth of the check; hashed this many times a round, it is
  // timed over a stretch as long as the check's, so that both see the same share of the
  // machine (a short stretch catches a busy moment the longer one averages out). It was a
  // tenth while each transaction's encoding grew its buffer through eight allocations and
  // wrote every field through the vector's general insert: most of the floor was then that
  // integer and allocator work rather than SHA-256, and its fastest rounds moved by two
  // fifths between runs of the whole binary where the check's moved by a fifth.
  constexpr int HASHINGS = 32;
  bench::Alternation<3> timing;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.transactions.data());
    timing.round(
        [&] { benchmark::DoNotOptimize(check_block_contents(b, Hash256{})); },
        [&] {
          for (int n = 0; n < HASHINGS; ++n)
            for (const Transaction& tx : b.transactions) benchmark::DoNotOptimize(wtxid(tx));
        },
        [&] {
          // The key-validity rule parses every witness key once; this is that bare cost.
          for (const Transaction& tx : b.transactions)
            for (const TxInput& in : tx.inputs)
              for (const PublicKey33& k : in.witness.keys) benchmark::DoNotOptimize(secp256k1_public_key_valid(k));
        });
  }
  state.counters["contents_ms"] = timing.ns_per_op(CONTENTS) / 1e6;
  state.counters["hashing_ms"] = timing.ns_per_op(HASHING, HASHINGS) / 1e6;
  state.counters["key_parses_ms"] = timing.ns_per_op(KEYS) / 1e6;
  // The key parses are integer field arithmetic, the hashing mostly SHA-256 on the
  // processor's SHA instructions, the check both and its encodings: while the host shares
  // the cores (spells of 20 ms to whole minutes) the three slow unequally, so the median of
  // all rounds read whichever state held for most of them. Each side's fastest rounds
  // (Rounds::fastest, bench_util.h) read the ratio of the cores left alone.
  state.counters["ratio"] = timing.ratio(CONTENTS, KEYS, bench::Rounds::fastest);
  state.counters["ratio_to_hashing"] = timing.ratio(CONTENTS, HASHING, bench::Rounds::fastest) * HASHINGS;
  state.counters["transactions"] = static_cast<double>(b.transactions.size());
}
// A round is about a tenth of a second: eight seconds of rounds, so that a few of each side
// fall where the host left the cores alone.
BENCHMARK(BM_check_block_contents_vs_floors)->Unit(benchmark::kMillisecond)->MinTime(8.0);

}  // namespace
