// Small delegation records for the chain's delegation tests.
#pragma once

#include <cstdint>

#include "common/codec.h"
#include "consensus/delegation_records.h"
#include "consensus/transaction.h"
#include "node/chain/delegation_index.h"
#include "node/chain/memory_store.h"
#include "testing/test_util.h"

namespace qmar::chain::test {

// Byte 0 is fixed and the other bytes are b, so node_key(1) is 02 01 01 and so on. Different
// values of b give different keys, and the keys sort in the order of b.
inline PublicKey33 node_key(std::uint8_t b) {
  PublicKey33 k;
  k.fill(b);
  k[0] = 0x02;
  return k;
}

inline OutPoint stake_at(std::uint8_t txid_byte, std::uint32_t index) {
  return OutPoint{qmar::test::filled_hash(txid_byte), index};
}

inline HelperNodeRecord node_record(std::uint32_t seq) {
  HelperNodeRecord r;
  r.seq = seq;
  r.reward_address = qmar::test::filled_hash(0x5a);
  r.commission_bp = 100;
  r.address = {'h', 'o', 's', 't'};
  return r;
}

inline DelegationEntry entry_to(std::uint32_t seq, std::optional<PublicKey33> node) {
  DelegationEntry e;
  e.seq = seq;
  e.node = node;
  return e;
}

// The stored form of a record, so a test can place it with put_raw or compare it with what a
// commit writes.
inline Bytes node_bytes(const HelperNodeRecord& r) {
  Encoder e;
  encode_helper_node(r, e);
  return std::move(e).take();
}

inline Bytes entry_bytes(const DelegationEntry& entry) {
  Encoder e;
  encode_delegation_entry(entry, e);
  return std::move(e).take();
}

inline Bytes u32_bytes(std::uint32_t v) {
  Encoder e;
  e.write_u32(v);
  return std::move(e).take();
}

// Writes records straight into the column.
inline void put_raw(ChainStore& store, Bytes key, Bytes value) {
  // Goes round the session and its encoders, so a test can also store values and keys that no
  // session would write. A failed write aborts, as a test going on without its records would check
  // nothing.
  auto r = store.store_write({put_op(ColumnFamily::delegation, std::move(key), std::move(value))});
  if (!r.ok()) std::abort();
}

// Commits pending changes the way the tip update does.
inline void commit(ChainStore& store, DelegationChanges changes) {
  std::vector<StoreOp> ops;
  // The changes are used up here; one store write then takes all the operations together.
  write_delegation_changes(std::move(changes), ops);
  auto r = store.store_write(ops);
  if (!r.ok()) std::abort();
}

}  // namespace qmar::chain::test
