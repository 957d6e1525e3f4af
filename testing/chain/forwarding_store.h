// A store that hands every call to an inner store, for tests whose stores watch or change
// some of the calls. Batched reads are the store's default (one read at a time through
// store_get), so that a store watching store_get sees them too.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "node/chain/store.h"

namespace qmar::test {

class ForwardingStore : public chain::ChainStore {
 public:
  explicit ForwardingStore(std::unique_ptr<chain::ChainStore> inner) : m_inner(std::move(inner)) {}
  Result<std::optional<Bytes>, chain::StoreError> store_get(chain::ColumnFamily column, ByteSpan key) const override {
    return m_inner->store_get(column, key);
  }
  Result<void, chain::StoreError> store_write(const std::vector<chain::StoreOp>& ops) override {
    return m_inner->store_write(ops);
  }
  Result<std::vector<chain::KeyValue>, chain::StoreError> store_iterate(chain::ColumnFamily column) const override {
    return m_inner->store_iterate(column);
  }
  std::shared_ptr<chain::BlockReader> store_share() const override { return m_inner->store_share(); }

 protected:
  std::unique_ptr<chain::ChainStore> m_inner;
};

}  // namespace qmar::test
