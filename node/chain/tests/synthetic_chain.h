// A chain of made-up blocks for the block-state tests and benchmarks: every block and its
// undo record are stored and indexed as the tip switch would leave them, but no proof of
// work or stake root is checked, so blocks can carry whatever finality content a test needs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "consensus/block.h"
#include "consensus/params.h"
#include "node/chain/block_state.h"
#include "node/chain/chain.h"
#include "node/chain/index_entry.h"
#include "node/chain/memory_store.h"
#include "node/chain/store_keys.h"
#include "node/chain/undo_record.h"
#include "testing/test_util.h"

namespace qmar::chain::test {

struct SyntheticChain {
  MemoryStore* store;  // owned by `chain`
  Chain chain;
  std::uint64_t salt = 0;

  explicit SyntheticChain(const NetworkParams& params = regtest_params())
      : SyntheticChain(std::make_unique<MemoryStore>(), params) {}

  SyntheticChain(std::unique_ptr<MemoryStore> s, const NetworkParams& params)
      : store(s.get()), chain(std::move(s), params) {
    Block genesis;
    genesis.header.time = 1'000'000;
    const Hash256 id = put(genesis, nullptr, false);
    chain.active.push_back(id);
  }

  const Hash256& genesis() const { return chain.active.front(); }

  // A block on `parent` that deposits `deposits` new stakes; it joins the active chain when
  // its parent is the active tip and `extend_active` holds.
  Hash256 add(const Hash256& parent, std::uint32_t deposits = 1, bool cancels_parent = false,
              std::uint8_t algo = 0, bool extend_active = true) {
    const IndexEntry* p = chain.entry(parent);
    Block b;
    b.header.parent = parent;
    b.header.time = p->header.time + 60;
    b.header.bits = 0x207fffff;
    b.header.algo = algo;
    b.header.nonce = ++salt;
    Transaction coinbase;
    coinbase.outputs.push_back(TxOutput{50, Hash256{}, OutputKind::pay()});
    b.transactions.push_back(coinbase);
    for (std::uint32_t i = 0; i < deposits; ++i) b.transactions.push_back(deposit_tx(salt, i));
    const bool on_tip = extend_active && parent == chain.active.back();
    const Hash256 id = put(b, p, cancels_parent);
    if (on_tip) chain.active.push_back(id);
    return id;
  }

  // A chain of `n` blocks on `parent`; returns their ids, oldest first.
  std::vector<Hash256> extend(Hash256 parent, std::size_t n, std::uint32_t deposits = 1, bool active = true) {
    std::vector<Hash256> ids;
    for (std::size_t i = 0; i < n; ++i) {
      parent = add(parent, deposits, false, 0, active);
      ids.push_back(parent);
    }
    return ids;
  }

  static Transaction deposit_tx(std::uint64_t salt, std::uint32_t i) {
    Transaction tx;
    TxInput in;
    in.prevout = OutPoint{qmar::test::filled_hash(0xee), static_cast<std::uint32_t>(salt * 4096 + i)};
    tx.inputs.push_back(in);
    StakeOutput so;
    so.finality_key.fill(0);
    for (int b = 0; b < 8; ++b) so.finality_key[b] = static_cast<std::uint8_t>((salt * 4096 + i) >> (8 * b));
    so.finality_key[47] = 0x99;
    tx.outputs.push_back(TxOutput{1000 * COIN, Hash256{}, OutputKind::stake_of(so)});
    return tx;
  }

  // Stores the record a tip switch keeps for an epoch-boundary block.
  void store_record(const Hash256& id, const FinalityRecord& record) {
    auto r = store->store_write({put_op(ColumnFamily::meta, ffg_state_key(id), encode_stored_state_record(record))});
    if (!r.ok()) std::abort();
  }

  std::uint64_t height_of(const Hash256& id) const { return chain.entry(id)->height; }

 private:
  Hash256 put(const Block& b, const IndexEntry* parent, bool cancels_parent) {
    const Hash256 id = block_id(b);
    IndexEntry e;
    e.header = b.header;
    e.height = parent ? parent->height + 1 : 0;
    e.work_hash = qmar::test::filled_hash(static_cast<std::uint8_t>(salt));
    e.work_hash.bytes[0] = static_cast<std::uint8_t>(salt >> 8);
    if (parent) {
      e.algo_tips = parent->algo_tips;
      e.algo_tips[b.header.algo] = id;
    }
    chain.index.emplace(id, e);
    UndoRecord undo;
    undo.cancels_parent = cancels_parent;
    auto r = store->store_write({put_op(ColumnFamily::blocks, id_key(id), encode_block(b)),
                                 put_op(ColumnFamily::undo, id_key(id), encode_undo_record(undo))});
    if (!r.ok()) std::abort();
    return id;
  }
};

}  // namespace qmar::chain::test
