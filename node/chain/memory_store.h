// A ChainStore held in memory, for tests: the same semantics as the RocksDB store (bytewise
// key order, batches all-or-nothing), plus faults on demand, so tests can show what the
// chain does when the n-th write, an iteration, a scan part-way or a read fails.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "node/chain/store.h"

namespace qmar::chain {

class MemoryStore final : public ChainStore {
 public:
  // The contents, shared by this store, its readers and its copies made by `reopen`.
  using Column = std::map<Bytes, Bytes>;
  struct Data {
    Data();
    // The column for a change, copied first while a view still holds it, so that views
    // keep showing what they were taken over. Tests that change the contents directly go
    // through here too.
    Column& writable(ColumnFamily column);
    const Column& readable(ColumnFamily column) const { return *columns[static_cast<std::size_t>(column)]; }

    std::mutex mutex;
    // Never null. A view shares the columns it was taken over until a write copies them.
    std::array<std::shared_ptr<Column>, COLUMN_COUNT> columns;
    // Faults. Writes are counted from 1; `fail_write_at` = 3 fails the third write (and
    // only it) with "injected write failure". Zero means no fault.
    std::uint64_t writes = 0;
    std::uint64_t fail_write_at = 0;
    bool fail_all_writes = false;
    bool fail_iterate = false;  // store_iterate, and every view's scan from its start
    // A view's scan fails with "injected iteration failure" as it reaches this record
    // (counted from 1), after visiting the ones before it. Zero means no fault.
    std::uint64_t fail_scan_at = 0;
    bool fail_get = false;
  };

  MemoryStore() : m_data(std::make_shared<Data>()) {}
  explicit MemoryStore(std::shared_ptr<Data> data) : m_data(std::move(data)) {}

  Result<std::optional<Bytes>, StoreError> store_get(ColumnFamily column,
                                                     ByteSpan key) const override;
  Result<std::vector<std::optional<Bytes>>, StoreError> store_get_many(ColumnFamily column,
                                                                       const std::vector<Bytes>& keys) const override;
  Result<void, StoreError> store_write(const std::vector<StoreOp>& ops) override;
  Result<std::vector<KeyValue>, StoreError> store_iterate(ColumnFamily column) const override;
  // Shares the columns as they are; the next write to one of them copies it.
  std::shared_ptr<const StoreView> store_view() const override;
  std::shared_ptr<BlockReader> store_share() const override;

  // The shared contents: set faults, or hand them to a new MemoryStore to "reopen".
  const std::shared_ptr<Data>& data() const { return m_data; }

 private:
  std::shared_ptr<Data> m_data;
};

}  // namespace qmar::chain
