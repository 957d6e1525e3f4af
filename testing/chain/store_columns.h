// What tests of the tip switch read back from a chain and its store: whole columns, meta
// without the records a disconnected block leaves behind, the active chain's blocks, and the
// node's own tip choice as a chain's follow-up.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "consensus/block.h"
#include "node/chain/chain.h"
#include "node/chain/chain_queries.h"
#include "node/chain/store_keys.h"
#include "node/chain/tip_choice.h"

namespace qmar::test {

using StoreColumn = std::map<Bytes, Bytes>;

inline StoreColumn column_of(const chain::ChainStore& store, chain::ColumnFamily column) {
  StoreColumn out;
  std::vector<chain::KeyValue> pairs = store.store_iterate(column).value();
  for (auto& [k, v] : pairs) out.emplace(std::move(k), std::move(v));
  return out;
}

// Meta without the snapshot and stake-root records, which stay behind when their block is
// taken off the active chain.
inline StoreColumn meta_of(const chain::ChainStore& store) {
  StoreColumn out = column_of(store, chain::ColumnFamily::meta);
  std::erase_if(out, [](const auto& kv) {
    auto starts = [&](std::string_view prefix) {
      return kv.first.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), kv.first.begin());
    };
    return starts(chain::meta_key::SNAPSHOT_PREFIX) || starts(chain::meta_key::STAKE_ROOT_PREFIX);
  });
  return out;
}

// The columns a chain's tip decides (coins, stakes, serve, delegation, undo), then meta_of.
inline std::vector<StoreColumn> tip_state_columns(const chain::ChainStore& store) {
  std::vector<StoreColumn> out;
  for (chain::ColumnFamily c : {chain::ColumnFamily::utxo, chain::ColumnFamily::stakes, chain::ColumnFamily::serve,
                                chain::ColumnFamily::delegation, chain::ColumnFamily::undo}) {
    out.push_back(column_of(store, c));
  }
  out.push_back(meta_of(store));
  return out;
}

// The blocks of the active chain at heights from..to.
inline std::vector<Block> active_blocks(chain::Chain& chain, std::uint64_t from, std::uint64_t to) {
  std::vector<Block> out;
  for (std::uint64_t h = from; h <= to; ++h) out.push_back(*chain::read_block(chain, chain.active[h]).value());
  return out;
}

// The node's tip choice and commit, as a chain's follow-up of each added block.
inline chain::TipFollowUp real_tip_choice() {
  return [](chain::Chain& c, const Hash256& id) { return chain::choose_and_commit_tip(c, id); };
}

}  // namespace qmar::test
