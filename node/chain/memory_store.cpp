#include "node/chain/memory_store.h"

namespace qmar::chain {

namespace {

std::map<Bytes, Bytes>& column_of(MemoryStore::Data& data, ColumnFamily column) {
  return data.columns[static_cast<std::size_t>(column)];
}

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
      column_of(*m_data, put->column)[put->key] = put->value;
    } else {
      const auto& del = std::get<StoreDelete>(op);
      column_of(*m_data, del.column).erase(del.key);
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
