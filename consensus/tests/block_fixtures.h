// Small blocks and transactions shared by the block tests.
#pragma once

#include "common/amount.h"
#include "consensus/block.h"
#include "testing/test_util.h"

namespace qmar::test {

inline TxOutput pay_output(Amount amount, std::uint8_t lock_byte) {
  return TxOutput{amount, filled_hash(lock_byte), OutputKind::pay()};
}

// The stake details keep their defaults, so two such outputs differ only in amount and lock.
inline TxOutput stake_output(Amount amount, std::uint8_t lock_byte) {
  return TxOutput{amount, filled_hash(lock_byte), OutputKind::stake_of(StakeOutput{})};
}

inline TxInput spend(std::uint8_t txid_byte, std::uint32_t index) {
  TxInput in;
  in.prevout = OutPoint{filled_hash(txid_byte), index};
  return in;
}

// Having no inputs is what marks it as a coinbase. Equal outputs with an equal lock give equal
// transactions, so pass another lock where they must differ.
inline Transaction coinbase(std::vector<TxOutput> outputs, std::uint32_t lock = 1) {
  Transaction tx;
  tx.outputs = std::move(outputs);
  tx.lock = lock;  // the height, so coinbases differ
  return tx;
}

inline Transaction transfer(std::vector<TxInput> inputs, std::vector<TxOutput> outputs) {
  Transaction tx;
  tx.inputs = std::move(inputs);
  tx.outputs = std::move(outputs);
  return tx;
}

// Version 5 makes the block id cover the proof too. The merkle and filter roots are left for the
// caller to set.
inline BlockHeader header_v5() {
  BlockHeader h;
  h.version = 5;
  h.parent = filled_hash(0x11);
  h.time = 1'791'849'600;
  h.bits = 0x207fffff;
  return h;
}

// Votes for the same hash that header_v5 uses as parent.
inline BlockVote vote(std::uint8_t stake_byte, std::uint8_t choice) {
  BlockVote v;
  v.stake = OutPoint{filled_hash(stake_byte), 0};
  v.block = filled_hash(0x11);
  v.choice = choice;
  v.signature.fill(0x5e);
  return v;
}

}  // namespace qmar::test
