// Small chains for the loader and opener tests: child blocks that decode and hash like
// real ones (no rule is checked), and a stand-in for block intake that only indexes.
#pragma once

#include <map>
#include <optional>

#include "consensus/block.h"
#include "consensus/genesis.h"
#include "consensus/params.h"
#include "node/chain/chain.h"
#include "node/chain/chain_hooks.h"
#include "node/chain/store_keys.h"

namespace qmar::chain::test_chain {

// A child of `parent`; `nonce` tells siblings apart. A nonce of INVALID_NONCE makes
// index_only_add refuse the block as invalid.
inline constexpr std::uint64_t INVALID_NONCE = 0xbad;

inline Block child_block(const Block& parent, std::uint64_t nonce) {
  Block b;
  b.transactions = parent.transactions;
  b.header = parent.header;
  b.header.parent = block_id(parent);
  b.header.time = parent.header.time + 60;
  b.header.nonce = nonce;
  return b;
}

// The entry a child gets: its parent's height + 1 and work + 1.
inline IndexEntry child_entry(const IndexEntry& parent, const BlockHeader& header) {
  IndexEntry e;
  e.header = header;
  e.height = parent.height + 1;
  e.chain_work = parent.chain_work + 1;
  return e;
}

// Indexes and stores the block and makes it the tip when it extends the tip; nothing else.
inline Result<void, ChainError> index_only_add(Chain& chain, const Block& block,
                                               std::optional<std::uint64_t> /*arrival*/) {
  if (block.header.nonce == INVALID_NONCE) return Err{ChainError::invalid(BlockError::Kind::BadMerkleRoot)};
  const IndexEntry* parent = chain.entry(block.header.parent);
  if (parent == nullptr) return Err{ChainError::orphan()};
  Hash256 id = block_id(block);
  IndexEntry entry = child_entry(*parent, block.header);
  bool extends = block.header.parent == chain.tip_id();
  std::vector<StoreOp> ops = {put_op(ColumnFamily::blocks, id_key(id), encode_block(block)),
                              put_op(ColumnFamily::index, id_key(id), index_entry_bytes(entry))};
  if (extends) ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::TIP), id_key(id)));
  QMAR_CHECK(chain.store->store_write(ops));
  chain.index.insert_or_assign(id, entry);
  if (extends) chain.active.push_back(id);
  return {};
}

inline ChainHooks index_only_hooks() {
  ChainHooks hooks;
  hooks.add_block = index_only_add;
  return hooks;
}

// Every column of a store, for before-and-after comparisons.
inline std::vector<std::vector<KeyValue>> dump(const ChainStore& store) {
  std::vector<std::vector<KeyValue>> out;
  for (std::uint8_t c = 0; c < COLUMN_COUNT; ++c) {
    out.push_back(store.store_iterate(static_cast<ColumnFamily>(c)).value());
  }
  return out;
}

}  // namespace qmar::chain::test_chain
