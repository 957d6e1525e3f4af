// Block-level costs, each read against a baseline from the same run:
//  - merkle root of 10,000 txids vs the 19,999 tagged hashes it must do (leaves and nodes):
//    target ratio <= 1.2;
//  - building the filter of a full 1 MB block vs SipHash of its elements alone: the sort and
//    the coding should stay within 3.5 times the hashing, from the element lists as from the
//    decoded block (gathering its elements too);
//  - decoding a full 1 MB block (about 4,100 transactions) vs SHA-256 of the same bytes:
//    target ratio <= 10.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/amount.h"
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

void BM_merkle_root_10000(benchmark::State& state) {
  const auto items = txids(10'000);
  for (auto _ : state) benchmark::DoNotOptimize(merkle_root(items));
}
BENCHMARK(BM_merkle_root_10000);

// Baseline: 10,000 leaf hashes and 9,999 node hashes, with no tree around them.
void BM_merkle_baseline_19999_tagged_hashes(benchmark::State& state) {
  const auto items = txids(10'000);
  const HashTag& leaf = tags::MERKLE_LEAF();
  const HashTag& node = tags::MERKLE_NODE();
  std::uint8_t pair[64] = {};
  for (auto _ : state) {
    for (const Hash256& h : items) benchmark::DoNotOptimize(tagged_hash(leaf, h.span()));
    for (int i = 0; i < 9'999; ++i) benchmark::DoNotOptimize(tagged_hash(node, ByteSpan(pair, 64)));
  }
}
BENCHMARK(BM_merkle_baseline_19999_tagged_hashes);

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

void BM_filter_from_elements_1mb_block(benchmark::State& state) {
  const FilterElements e = full_block_elements();
  const Hash256 parent = txids(1)[0];
  for (auto _ : state) benchmark::DoNotOptimize(build_filter_from_elements(parent, e));
}
BENCHMARK(BM_filter_from_elements_1mb_block);

void BM_filter_baseline_siphash_elements(benchmark::State& state) {
  const FilterElements e = full_block_elements();
  const SipKey key{1, 2};
  for (auto _ : state) {
    for (const Hash256& l : e.locks) benchmark::DoNotOptimize(siphash24(key, l.span()));
    for (const auto& op : e.outpoints) benchmark::DoNotOptimize(siphash24(key, ByteSpan(op)));
  }
}
BENCHMARK(BM_filter_baseline_siphash_elements);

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

void BM_filter_of_full_block(benchmark::State& state) {
  const Block b = full_block();
  for (auto _ : state) benchmark::DoNotOptimize(build_block_filter(b));
}
BENCHMARK(BM_filter_of_full_block);

void BM_decode_full_block(benchmark::State& state) {
  const Bytes bytes = encode_block(full_block());
  for (auto _ : state) {
    auto r = decode_exact(bytes, decode_block);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_decode_full_block);

// Baseline: SHA-256 over the same bytes.
void BM_decode_baseline_sha256_of_block(benchmark::State& state) {
  const Bytes bytes = encode_block(full_block());
  for (auto _ : state) benchmark::DoNotOptimize(sha256(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_decode_baseline_sha256_of_block);

}  // namespace
