// The stores the store-generic tests run against: the in-memory one and RocksDB in a
// fresh temporary folder.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "node/chain/memory_store.h"
#include "node/chain/rocksdb_store.h"
#include "node/chain/store.h"
#include "testing/temp_dir.h"

namespace qmar::chain::test {

// Lets one test body run against either store through the ChainStore interface: a test takes an
// entry from the list, calls its maker and owns the store it gets. The RocksDB entry wraps the
// opened store together with its folder, forwarding each call, so dropping the pointer cleans up
// both.
struct StoreFactory {
  std::string name;
  std::function<std::unique_ptr<ChainStore>()> make;
};

// GoogleTest finds this by argument-dependent lookup and shows the name for a test parameter
// instead of the struct's raw bytes.
inline void PrintTo(const StoreFactory& f, std::ostream* os) { *os << f.name; }

// A RocksDB store that removes its folder when it goes.
class TempRocksStore final : public ChainStore {
 public:
  // A constructor has no Result to return, so a failed open aborts; the forwarding methods can
  // therefore use m_store without a null check.
  TempRocksStore() {
    auto opened = open_store(m_dir / "chain");
    if (!opened.ok()) std::abort();
    m_store = std::move(opened).value();
  }
  Result<std::optional<Bytes>, StoreError> store_get(ColumnFamily column, ByteSpan key) const override {
    return m_store->store_get(column, key);
  }
  Result<std::vector<std::optional<Bytes>>, StoreError> store_get_many(ColumnFamily column,
                                                                       const std::vector<Bytes>& keys) const override {
    return m_store->store_get_many(column, keys);
  }
  Result<void, StoreError> store_write(const std::vector<StoreOp>& ops) override { return m_store->store_write(ops); }
  Result<std::vector<KeyValue>, StoreError> store_iterate(ColumnFamily column) const override {
    return m_store->store_iterate(column);
  }
  std::shared_ptr<const StoreView> store_view() const override { return m_store->store_view(); }
  std::shared_ptr<BlockReader> store_share() const override { return m_store->store_share(); }

 private:
  qmar::test::TempDir m_dir;  // declared first, so it goes last
  std::unique_ptr<ChainStore> m_store;
};

// Listing the factories opens nothing: each call of make builds a new, separate store, so tests
// share no data.
inline std::vector<StoreFactory> store_factories() {
  return {
      {"Memory", [] { return std::make_unique<MemoryStore>(); }},
      {"RocksDB", [] { return std::make_unique<TempRocksStore>(); }},
  };
}

}  // namespace qmar::chain::test
