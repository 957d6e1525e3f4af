// Valid records as large as their limits allow: the full-size seeds of the fuzz corpora
// (testing/make_full_size_seeds.cpp writes them) and the tests that keep those seeds valid.
#pragma once

#include <vector>

#include "common/secp256k1.h"
#include "consensus/block_check.h"
#include "consensus/block_commitments.h"
#include "consensus/filter.h"
#include "consensus/lock.h"
#include "consensus/params.h"
#include "consensus/sighash.h"
#include "consensus/tests/block_fixtures.h"
#include "consensus/tests/proof_builders.h"
#include "consensus/tx_check.h"

namespace qmar::test {

// The one key that signs every input of the full-size transactions.
inline SecpSecretKey full_size_signing_key() {
  ByteArray<32> bytes;
  bytes.fill(0x42);
  return SecpSecretKey(bytes);
}

// A version-2 transfer just under MAX_TX_SIZE - `slack` bytes: distinct inputs, each with a
// one-key witness signed for a coin of 50 coins locked to that witness (as the
// transaction_check fuzz target builds its coins), and pay outputs of one coin. `tag` makes
// the prevouts of different transactions differ.
inline Transaction full_size_transaction(std::uint8_t tag = 0, std::size_t slack = 0) {
  const SecpSecretKey key = full_size_signing_key();
  Witness w;
  w.threshold = 1;
  w.keys.push_back(*secp256k1_public_key(key));
  w.signatures.push_back(KeySignature{0, {}});

  Transaction tx;
  auto input = [&](std::uint32_t i) {
    TxInput in;
    in.prevout = OutPoint{filled_hash(tag), i};
    in.witness = w;
    return in;
  };
  const std::size_t target = MAX_TX_SIZE - slack;
  tx.outputs.push_back(pay_output(COIN, 1));
  for (std::uint32_t i = 0; tx.inputs.size() < MAX_TX_INPUTS; ++i) {
    tx.inputs.push_back(input(i));
    if (tx_size(tx) > target - 1000) break;
  }
  while (tx_size(tx) <= target && tx.outputs.size() < MAX_TX_OUTPUTS) {
    tx.outputs.push_back(pay_output(COIN, static_cast<std::uint8_t>(tx.outputs.size())));
  }
  tx.outputs.pop_back();

  TxOutput spent;
  spent.amount = 50 * COIN;
  spent.lock = lock_hash(w);
  const Hash256 id = txid(tx);
  for (std::uint32_t i = 0; i < tx.inputs.size(); ++i) {
    auto sig = ecdsa_sign(key, sighash_v1(regtest_params().magic, id, i, spent));
    tx.inputs[i].witness.signatures[0].signature = *sig;
  }
  return tx;
}

// A block that passes check_block_contents (parent filter root zero) and is within a few
// hundred bytes of MAX_BLOCK_SIZE: a coinbase and near-full transfers.
inline Block full_size_block() {
  Block block;
  block.header.version = HEADER_FORMAT_4;
  block.header.parent = filled_hash(0x11);
  block.header.time = 1'791'849'600;
  block.header.bits = 0x207fffff;
  block.transactions.push_back(coinbase({pay_output(50 * COIN, 0xcb)}));
  std::uint8_t tag = 1;
  while (block_size_without_proof(block) + MAX_TX_SIZE <= MAX_BLOCK_SIZE) {
    block.transactions.push_back(full_size_transaction(tag++));
  }
  const std::size_t left = MAX_BLOCK_SIZE - block_size_without_proof(block);
  if (left > 2000) block.transactions.push_back(full_size_transaction(tag++, MAX_TX_SIZE - left + 500));
  block.header.merkle_root = block_merkle_root(block);
  block.header.filter_root = filter_root(block, Hash256{});
  return block;
}

// A merged-mining proof whose parent coinbase has grown, through its output's script, as
// far as the proof's own size limit allows.
inline MergedMiningProof full_size_merged_mining_proof() {
  AuxBuilder b;
  b.levels = MAX_CHAIN_BRANCH;
  std::size_t script = 0;
  b.edit_coinbase = [&script](Bytes& tx) {
    tx.resize(tx.size() - 7);  // the script's length byte, its 2 bytes and the lock time
    tx.push_back(0xfe);
    put_u32(tx, static_cast<std::uint32_t>(script));
    tx.insert(tx.end(), script, 0x6a);
    put_u32(tx, 0);
  };
  const MergedMiningProof small = b.build();
  const std::size_t room = std::min(MAX_POW_PROOF_SIZE - 1 - merged_mining_proof_size(small),
                                    MAX_PARENT_COINBASE - small.parent_coinbase.size());
  script = room;
  MergedMiningProof p = b.build();
  while (merged_mining_proof_size(p) > MAX_POW_PROOF_SIZE - 1 || p.parent_coinbase.size() > MAX_PARENT_COINBASE) {
    --script;
    p = b.build();
  }
  return p;
}

// A Monero proof whose miner transaction has grown, through many outputs, as far as the
// limits of the transaction and the proof allow.
inline MoneroProof full_size_monero_proof() {
  MoneroBuilder b;
  MoneroProof p = b.build();
  // The outputs sit between the height and the extra: rebuild the transaction with more.
  auto build = [&](std::size_t outputs) {
    unsigned bits = std::max(1u, static_cast<unsigned>(std::bit_width(b.aux_count - 1u)));
    Bytes extra = {0x01};
    extra.insert(extra.end(), 32, 0x33);
    append(extra, mm_tag(tag_value(bits, b.aux_count, b.nonce), b.aux_root()));
    Bytes tx = {0x02, 0x3c, 0x01, 0xff};
    append(tx, varint(3'000'000));
    append(tx, varint(outputs));
    for (std::size_t i = 0; i < outputs; ++i) {
      append(tx, varint(600'000'000'000));
      tx.push_back(0x03);
      tx.insert(tx.end(), 33, static_cast<std::uint8_t>(i));
    }
    append(tx, varint(extra.size()));
    append(tx, extra);
    tx.push_back(0);
    return tx;
  };
  std::size_t outputs = 2;
  for (std::size_t step = 256; step > 0;) {
    MoneroProof bigger = p;
    bigger.miner_tx = build(outputs + step);
    if (bigger.miner_tx.size() > MAX_MINER_TX || monero_proof_size(bigger) >= MAX_POW_PROOF_SIZE) {
      step /= 2;
    } else {
      outputs += step;
    }
  }
  p.miner_tx = build(outputs);
  return p;
}

}  // namespace qmar::test
