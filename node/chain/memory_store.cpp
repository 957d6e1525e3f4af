#include "node/chain/memory_store.h"

namespace qmar::chain {

namespace {

const MemoryStore::Column& column_of(const MemoryStore::Data& data, ColumnFamily column) {
  return data.readable(column);
}

// The columns as they were when the view was taken; faults are read from the live contents
// when a scan starts, so a test may set them after taking the view.
class MemoryView final : public StoreView {
 public:
  MemoryView(std::shared_ptr<MemoryStore::Data> data,
             std::array<std::shared_ptr<const MemoryStore::Column>, COLUMN_COUNT> columns)
      : m_data(std::move(data)), m_columns(std::move(columns)) {}
  // Under the store's lock: the write that next finds a column unshared must find it so
  // after this view's last read.
  ~MemoryView() override {
    std::lock_guard lock(m_data->mutex);
    for (auto& column : m_columns) column.reset();
  }
  MemoryView(const MemoryView&) = delete;
  MemoryView& operator=(const MemoryView&) = delete;

  Result<void, StoreError> view_scan(ColumnFamily column, const ScanVisitor& visit) const override {
    std::uint64_t fail_at = 0;
    {
      std::lock_guard lock(m_data->mutex);
      if (m_data->fail_iterate) return Err{StoreError{"injected iteration failure"}};
      fail_at = m_data->fail_scan_at;
    }
    // No write changes a shared column in place, so it is read without the store's lock.
    std::uint64_t position = 0;
    for (const auto& [key, value] : *m_columns[static_cast<std::size_t>(column)]) {
      if (++position == fail_at) return Err{StoreError{"injected iteration failure"}};
      if (visit(key, value) == ScanNext::stop) break;
    }
    return {};
  }

 private:
  std::shared_ptr<MemoryStore::Data> m_data;
  std::array<std::shared_ptr<const MemoryStore::Column>, COLUMN_COUNT> m_columns;
};

class MemoryBlockReader final : public BlockReader {
 public:
  explicit MemoryBlockReader(std::shared_ptr<MemoryStore::Data> data) : m_data(std::move(data)) {}
  Result<std::optional<Bytes>, StoreError> read_block_bytes(ByteSpan block_id) const override {
    return MemoryStore(m_data).store_get(ColumnFamily::blocks, block_id);
  }
  // Under the store's lock, as every read of it is.
  Result<bool, StoreError> use_block_bytes(ByteSpan block_id, const std::function<void(ByteSpan)>& use) const override {
    std::lock_guard lock(m_data->mutex);
    if (m_data->fail_get) return Err{StoreError{"injected read failure"}};
    const auto& map = column_of(*m_data, ColumnFamily::blocks);
    auto it = map.find(Bytes(block_id.begin(), block_id.end()));
    if (it == map.end()) return false;
    use(it->second);
    return true;
  }

 private:
  std::shared_ptr<MemoryStore::Data> m_data;
};

}  // namespace

MemoryStore::Data::Data() {
  for (std::shared_ptr<Column>& column : columns) column = std::make_shared<Column>();
}

MemoryStore::Column& MemoryStore::Data::writable(ColumnFamily column) {
  std::shared_ptr<Column>& held = columns[static_cast<std::size_t>(column)];
  // Pointers are taken and dropped only under the store's lock (a view drops its own in its
  // destructor), so a count of one read here means no view reads the column any more, and
  // cannot grow while the column is changed.
  if (held.use_count() > 1) held = std::make_shared<Column>(*held);
  return *held;
}

Result<std::optional<Bytes>, StoreError> MemoryStore::store_get(ColumnFamily column,
                                                                ByteSpan key) const {
  std::lock_guard lock(m_data->mutex);
  if (m_data->fail_get) return Err{StoreError{"injected read failure"}};
  const auto& map = column_of(*m_data, column);
  auto it = map.find(Bytes(key.begin(), key.end()));
  if (it == map.end()) return std::optional<Bytes>{};
  return std::optional<Bytes>{it->second};
}

Result<std::vector<std::optional<Bytes>>, StoreError> MemoryStore::store_get_many(
    ColumnFamily column, const std::vector<Bytes>& keys) const {
  std::lock_guard lock(m_data->mutex);
  if (m_data->fail_get) return Err{StoreError{"injected read failure"}};
  const auto& map = column_of(*m_data, column);
  std::vector<std::optional<Bytes>> out;
  out.reserve(keys.size());
  for (const Bytes& key : keys) {
    auto it = map.find(key);
    out.push_back(it == map.end() ? std::optional<Bytes>{} : std::optional<Bytes>{it->second});
  }
  return out;
}

Result<void, StoreError> MemoryStore::store_write(const std::vector<StoreOp>& ops) {
  std::lock_guard lock(m_data->mutex);
  ++m_data->writes;
  if (m_data->fail_all_writes || m_data->writes == m_data->fail_write_at) {
    return Err{StoreError{"injected write failure"}};
  }
  for (const StoreOp& op : ops) {
    if (const auto* put = std::get_if<StorePut>(&op)) {
      m_data->writable(put->column)[put->key] = put->value;
    } else {
      const auto& del = std::get<StoreDelete>(op);
      m_data->writable(del.column).erase(del.key);
    }
  }
  return {};
}

Result<std::vector<KeyValue>, StoreError> MemoryStore::store_iterate(ColumnFamily column) const {
  std::lock_guard lock(m_data->mutex);
  if (m_data->fail_iterate) return Err{StoreError{"injected iteration failure"}};
  const auto& map = column_of(*m_data, column);
  return std::vector<KeyValue>(map.begin(), map.end());
}

std::shared_ptr<const StoreView> MemoryStore::store_view() const {
  std::array<std::shared_ptr<const Column>, COLUMN_COUNT> columns;
  std::lock_guard lock(m_data->mutex);
  for (std::size_t c = 0; c < COLUMN_COUNT; ++c) columns[c] = m_data->columns[c];
  return std::make_shared<MemoryView>(m_data, std::move(columns));
}

std::shared_ptr<BlockReader> MemoryStore::store_share() const {
  return std::make_shared<MemoryBlockReader>(m_data);
}

std::string_view column_name(ColumnFamily column) {
  switch (column) {
    case ColumnFamily::blocks: return "blocks";
    case ColumnFamily::index: return "index";
    case ColumnFamily::utxo: return "utxo";
    case ColumnFamily::undo: return "undo";
    case ColumnFamily::meta: return "meta";
    case ColumnFamily::stakes: return "stakes";
    case ColumnFamily::serve: return "serve";
    case ColumnFamily::proofs: return "proofs";
    case ColumnFamily::seeds: return "seeds";
    case ColumnFamily::delegation: return "delegation";
  }
  return "unknown";
}

}  // namespace qmar::chain
