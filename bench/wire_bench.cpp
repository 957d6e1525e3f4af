// Peer message frames per second (items_per_second), each read against SHA-256d of the same
// payload bytes from the same run, which every frame pays for its checksum anyway:
//  - framing a full block message (about 1 MB, 4,000 transactions: encoding, checksum and the
//    one copy into the frame) vs the checksum alone: target ratio <= 8;
//  - decoding the same payload vs the checksum: target ratio <= 8;
//  - framing and decoding a Headers message of 2,000 entries (about 500 KB) at protocol 31:
//    target ratio <= 3 each.
#include <benchmark/benchmark.h>

#include "common/amount.h"
#include "common/hash.h"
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

void frame_bench(benchmark::State& state, const Message& m) {
  for (auto _ : state) benchmark::DoNotOptimize(frame_message_current(m, MAGIC));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * std::int64_t(measure_message(m)));
}

void decode_bench(benchmark::State& state, const Message& m) {
  const Bytes payload = encode_message(m, PROTOCOL_VERSION);
  const std::uint8_t code = type_code(m.kind());
  for (auto _ : state) benchmark::DoNotOptimize(decode_message(code, payload, PROTOCOL_VERSION));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * std::int64_t(payload.size()));
}

void checksum_bench(benchmark::State& state, const Message& m) {
  const Bytes payload = encode_message(m, PROTOCOL_VERSION);
  for (auto _ : state) benchmark::DoNotOptimize(sha256d(payload));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * std::int64_t(payload.size()));
}

void BM_wire_frame_full_block(benchmark::State& state) {
  static const Message m = full_block_message();
  frame_bench(state, m);
}
BENCHMARK(BM_wire_frame_full_block);

void BM_wire_decode_full_block(benchmark::State& state) {
  static const Message m = full_block_message();
  decode_bench(state, m);
}
BENCHMARK(BM_wire_decode_full_block);

void BM_wire_baseline_checksum_full_block(benchmark::State& state) {
  static const Message m = full_block_message();
  checksum_bench(state, m);
}
BENCHMARK(BM_wire_baseline_checksum_full_block);

void BM_wire_frame_headers_2000(benchmark::State& state) {
  static const Message m = headers_message();
  frame_bench(state, m);
}
BENCHMARK(BM_wire_frame_headers_2000);

void BM_wire_decode_headers_2000(benchmark::State& state) {
  static const Message m = headers_message();
  decode_bench(state, m);
}
BENCHMARK(BM_wire_decode_headers_2000);

void BM_wire_baseline_checksum_headers_2000(benchmark::State& state) {
  static const Message m = headers_message();
  checksum_bench(state, m);
}
BENCHMARK(BM_wire_baseline_checksum_headers_2000);

}  // namespace
