// A store that hands every call to an inner store, for tests whose stores watch or change
// some of the calls. Batched reads are the store's default (one read at a time through
// store_get), so that a store watching store_get sees them too.
#pragma once

#include <memory>
#include <new>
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
  std::shared_ptr<const chain::StoreView> store_view() const override { return m_inner->store_view(); }
  std::shared_ptr<chain::BlockReader> store_share() const override { return m_inner->store_share(); }

 protected:
  std::unique_ptr<chain::ChainStore> m_inner;
};

// A store whose point reads of one column (or of one key of it) go wrong once armed: by a
// store error, by bytes that decode as nothing stored, or by a throw as when memory runs
// out. `hits` counts the reads it spoiled.
class FailingReads final : public ForwardingStore {
 public:
  enum class How { healthy, fails, damaged, throws };
  FailingReads(std::unique_ptr<chain::ChainStore> inner, chain::ColumnFamily column)
      : ForwardingStore(std::move(inner)), column(column) {}
  How how = How::healthy;
  chain::ColumnFamily column;
  std::optional<Bytes> key;  // every key of the column when unset
  mutable int hits = 0;
  Result<std::optional<Bytes>, chain::StoreError> store_get(chain::ColumnFamily c, ByteSpan k) const override {
    if (how == How::healthy || c != column || (key && Bytes(k.begin(), k.end()) != *key))
      return m_inner->store_get(c, k);
    ++hits;
    if (how == How::throws) throw std::bad_alloc();
    if (how == How::fails) return Err{chain::StoreError{"the disk failed"}};
    return std::optional<Bytes>{Bytes{1, 2, 3}};
  }
};

}  // namespace qmar::test
