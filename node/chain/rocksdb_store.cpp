// The only file that includes RocksDB.
#include "node/chain/rocksdb_store.h"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <rocksdb/write_buffer_manager.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace qmar::chain {

namespace {

constexpr std::array<ColumnFamily, COLUMN_COUNT> ALL_COLUMNS = {
    ColumnFamily::blocks, ColumnFamily::index,  ColumnFamily::utxo,   ColumnFamily::undo,
    ColumnFamily::meta,   ColumnFamily::stakes, ColumnFamily::serve,  ColumnFamily::proofs,
    ColumnFamily::seeds,  ColumnFamily::delegation};

// ---- Tuning ----
//
// Everything the store changes from RocksDB's defaults, beside the two options the store
// needs to exist at all (create the database and its missing columns). None of these
// changes a key, a value or their order; table files written under other settings stay
// readable, since each block records its own compression and filters are optional.
//
// Chosen by measurement on a store of 1,000,000 coins (bench/chain_store_bench.cpp, against
// bare RocksDB with its defaults on the same files):
//  - One LRU block cache for every column (StoreSettings.block_cache_bytes), with index and
//    filter blocks charged to it, so reading memory is bounded by one setting instead of
//    growing with the table files. A process that opens the store and reads 10,000 coins
//    peaks at 50 to 75 MiB.
//  - A whole-key bloom filter (10 bits a key) on the columns read by key at random: "utxo"
//    and "index". A coin that does not exist then costs about 1.2 us instead of 10 us,
//    and a coin that does about 6.5 us instead of 8 us (fewer table files are searched).
//  - Compression stays RocksDB's default (Snappy): LZ4 measured the same on coin reads.
//  - One write-buffer budget for all columns (StoreSettings.write_buffer_bytes), so ten
//    columns do not each hold up to two 64 MiB memtables.

// ---- The store's diagnostic log ----
//
// RocksDB's own LOG writer ends the process (a failed assertion in the library as it is
// shipped) when it is used again after one failed write, and on a full disk that LOG is
// usually the first file to fail. So the same LOG file in the store's folder is written by
// this plain appender instead: a line that cannot be written is a lost line, nothing more.
// The previous run's log is kept as LOG.old.
class StoreLog final : public rocksdb::Logger {
 public:
  explicit StoreLog(std::FILE* file) : m_file(file) {}
  ~StoreLog() override { (void)CloseImpl(); }

  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override {
    using namespace std::chrono;
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<microseconds> time{now - day};
    char line[4096];
    int n = std::snprintf(line, sizeof line, "%04d/%02u/%02u-%02lld:%02lld:%02lld.%06lld ", static_cast<int>(date.year()),
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                          static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                          static_cast<long long>(time.seconds().count()),
                          static_cast<long long>(time.subseconds().count()));
    if (n < 0) return;
    va_list copy;
    va_copy(copy, ap);
    const int m = std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n), format, copy);
    va_end(copy);
    if (m < 0) return;
    // A longer line is cut to the buffer; every line ends with one newline.
    std::size_t size = std::min(sizeof line - 1, static_cast<std::size_t>(n) + static_cast<std::size_t>(m));
    if (size == 0 || line[size - 1] != '\n') line[size++] = '\n';
    std::lock_guard lock(m_mutex);
    if (m_file == nullptr) return;
    // Unbuffered, so a line that fails is dropped whole rather than kept for a later write.
    if (std::fwrite(line, 1, size, m_file) != size) std::clearerr(m_file);
  }

 protected:
  rocksdb::Status CloseImpl() override {
    std::lock_guard lock(m_mutex);
    if (m_file != nullptr) (void)std::fclose(m_file);
    m_file = nullptr;
    return rocksdb::Status::OK();
  }

 private:
  std::mutex m_mutex;
  std::FILE* m_file;
};

// A logger that writes nothing, for when the log file could not be made.
class NoStoreLog final : public rocksdb::Logger {
 public:
  using rocksdb::Logger::Logv;
  void Logv(const char*, va_list) override {}
};

// The log for the store at `path`, made with its folder when that is missing (the library
// would make the folder itself, but only after the log). A log that can't be made leaves
// the store without one: the open goes on, and fails on its own if the folder can't be
// written at all.
std::shared_ptr<rocksdb::Logger> open_store_log(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directory(path, ec);
  if (ec) return std::make_shared<NoStoreLog>();
  const std::string log = path + "/LOG";
  (void)std::rename(log.c_str(), (log + ".old").c_str());
  std::FILE* file = std::fopen(log.c_str(), "w");
  if (file == nullptr) return std::make_shared<NoStoreLog>();
  std::setvbuf(file, nullptr, _IONBF, 0);
  return std::make_shared<StoreLog>(file);
}

struct Tuning {
  std::shared_ptr<rocksdb::Cache> cache;
  std::shared_ptr<rocksdb::WriteBufferManager> write_buffers;
};

rocksdb::DBOptions db_options(const StoreSettings& settings, const Tuning& tuning,
                              std::shared_ptr<rocksdb::Logger> log) {
  rocksdb::DBOptions options;
  options.create_if_missing = true;
  options.create_missing_column_families = true;
  options.max_open_files = settings.max_open_files;
  options.write_buffer_manager = tuning.write_buffers;
  options.info_log = std::move(log);
  return options;
}

rocksdb::ColumnFamilyOptions column_options(ColumnFamily column, const Tuning& tuning) {
  rocksdb::ColumnFamilyOptions options;
  rocksdb::BlockBasedTableOptions table;
  table.block_cache = tuning.cache;
  table.cache_index_and_filter_blocks = true;
  table.pin_l0_filter_and_index_blocks_in_cache = true;
  if (column == ColumnFamily::utxo || column == ColumnFamily::index) {
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    table.whole_key_filtering = true;
  }
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  return options;
}

// ---- The database, shared by every handle ----

class Database {
 public:
  Database(rocksdb::DB* db, std::vector<rocksdb::ColumnFamilyHandle*> handles, Tuning tuning)
      : m_db(db), m_handles(std::move(handles)), m_tuning(std::move(tuning)) {}
  ~Database() {
    for (rocksdb::ColumnFamilyHandle* handle : m_handles) {
      m_db->DestroyColumnFamilyHandle(handle).PermitUncheckedError();
    }
    m_db->Close().PermitUncheckedError();
    delete m_db;
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  rocksdb::DB* db() const { return m_db; }

  // The open handle whose name is the column's, or nothing.
  rocksdb::ColumnFamilyHandle* handle(ColumnFamily column) const {
    std::string_view name = column_name(column);
    for (rocksdb::ColumnFamilyHandle* handle : m_handles) {
      if (handle->GetName() == name) return handle;
    }
    return nullptr;
  }

 private:
  rocksdb::DB* m_db;
  std::vector<rocksdb::ColumnFamilyHandle*> m_handles;
  Tuning m_tuning;  // kept alive as long as the database that uses it
};

StoreError missing_column(ColumnFamily column) {
  return StoreError{"missing column family " + std::string(column_name(column))};
}

StoreError from_status(const rocksdb::Status& status) { return StoreError{status.ToString()}; }

rocksdb::Slice slice(ByteSpan bytes) {
  // An empty vector may hand out no address at all, which RocksDB's key compare asserts on.
  if (bytes.empty()) return rocksdb::Slice();
  return rocksdb::Slice(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Bytes owned(const rocksdb::Slice& s) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(s.data());
  return Bytes(data, data + s.size());
}

Result<std::optional<Bytes>, StoreError> get(const Database& database, ColumnFamily column,
                                             ByteSpan key) {
  rocksdb::ColumnFamilyHandle* handle = database.handle(column);
  if (handle == nullptr) return Err{missing_column(column)};
  rocksdb::PinnableSlice value;
  rocksdb::Status status = database.db()->Get(rocksdb::ReadOptions(), handle, slice(key), &value);
  if (status.IsNotFound()) return std::optional<Bytes>{};
  if (!status.ok()) return Err{from_status(status)};
  return std::optional<Bytes>{owned(value)};
}

class RocksBlockReader final : public BlockReader {
 public:
  explicit RocksBlockReader(std::shared_ptr<const Database> database)
      : m_database(std::move(database)) {}
  Result<std::optional<Bytes>, StoreError> read_block_bytes(ByteSpan block_id) const override {
    return get(*m_database, ColumnFamily::blocks, block_id);
  }
  // The value pinned where the database holds it (its block cache, or the buffer the read
  // filled), not copied out.
  Result<bool, StoreError> use_block_bytes(ByteSpan block_id, const std::function<void(ByteSpan)>& use) const override {
    rocksdb::ColumnFamilyHandle* handle = m_database->handle(ColumnFamily::blocks);
    if (handle == nullptr) return Err{missing_column(ColumnFamily::blocks)};
    rocksdb::PinnableSlice value;
    rocksdb::Status status = m_database->db()->Get(rocksdb::ReadOptions(), handle, slice(block_id), &value);
    if (status.IsNotFound()) return false;
    if (!status.ok()) return Err{from_status(status)};
    use(ByteSpan(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    return true;
  }

 private:
  std::shared_ptr<const Database> m_database;
};

// A RocksDB snapshot, released when the view goes; it holds the database open until then.
class RocksView final : public StoreView {
 public:
  explicit RocksView(std::shared_ptr<const Database> database)
      : m_database(std::move(database)), m_snapshot(m_database->db()->GetSnapshot()) {}
  ~RocksView() override { m_database->db()->ReleaseSnapshot(m_snapshot); }
  RocksView(const RocksView&) = delete;
  RocksView& operator=(const RocksView&) = delete;

  Result<void, StoreError> view_scan(ColumnFamily column, const ScanVisitor& visit) const override {
    rocksdb::ColumnFamilyHandle* handle = m_database->handle(column);
    if (handle == nullptr) return Err{missing_column(column)};
    rocksdb::ReadOptions options;
    options.snapshot = m_snapshot;
    // A scan passes over the whole column once: kept out of the block cache, it does not
    // push out the blocks that block intake reads coins from again and again.
    options.fill_cache = false;
    std::unique_ptr<rocksdb::Iterator> it(m_database->db()->NewIterator(options, handle));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const rocksdb::Slice key = it->key();
      const rocksdb::Slice value = it->value();
      if (visit(ByteSpan(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                ByteSpan(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())) == ScanNext::stop)
        return {};
    }
    if (!it->status().ok()) return Err{from_status(it->status())};
    return {};
  }

 private:
  std::shared_ptr<const Database> m_database;
  const rocksdb::Snapshot* m_snapshot;
};

class RocksStore final : public ChainStore {
 public:
  explicit RocksStore(std::shared_ptr<Database> database) : m_database(std::move(database)) {}

  Result<std::optional<Bytes>, StoreError> store_get(ColumnFamily column,
                                                     ByteSpan key) const override {
    return get(*m_database, column, key);
  }

  Result<std::vector<std::optional<Bytes>>, StoreError> store_get_many(ColumnFamily column,
                                                                       const std::vector<Bytes>& keys) const override {
    rocksdb::ColumnFamilyHandle* handle = m_database->handle(column);
    if (handle == nullptr) return Err{missing_column(column)};
    std::vector<rocksdb::Slice> slices;
    slices.reserve(keys.size());
    for (const Bytes& key : keys) slices.push_back(slice(key));
    std::vector<rocksdb::PinnableSlice> values(keys.size());
    std::vector<rocksdb::Status> statuses(keys.size());
    m_database->db()->MultiGet(rocksdb::ReadOptions(), handle, keys.size(), slices.data(), values.data(),
                               statuses.data());
    std::vector<std::optional<Bytes>> out;
    out.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (statuses[i].IsNotFound()) {
        out.emplace_back();
        continue;
      }
      if (!statuses[i].ok()) return Err{from_status(statuses[i])};
      out.emplace_back(owned(values[i]));
    }
    return out;
  }

  Result<void, StoreError> store_write(const std::vector<StoreOp>& ops) override {
    rocksdb::WriteBatch batch;
    for (const StoreOp& op : ops) {
      if (const auto* put = std::get_if<StorePut>(&op)) {
        rocksdb::ColumnFamilyHandle* handle = m_database->handle(put->column);
        if (handle == nullptr) return Err{missing_column(put->column)};
        rocksdb::Status status = batch.Put(handle, slice(put->key), slice(put->value));
        if (!status.ok()) return Err{from_status(status)};
      } else {
        const auto& del = std::get<StoreDelete>(op);
        rocksdb::ColumnFamilyHandle* handle = m_database->handle(del.column);
        if (handle == nullptr) return Err{missing_column(del.column)};
        rocksdb::Status status = batch.Delete(handle, slice(del.key));
        if (!status.ok()) return Err{from_status(status)};
      }
    }
    rocksdb::WriteOptions options;
    options.sync = true;
    rocksdb::Status status = m_database->db()->Write(options, &batch);
    if (!status.ok()) {
      // The library clears an error it can recover from here; one it can't leaves every
      // later write refused, which is worth knowing once rather than at every write.
      if (!m_database->db()->Resume().ok()) {
        std::lock_guard lock(m_stopped_mutex);
        if (!m_stopped) m_stopped = status.ToString();
      }
      return Err{from_status(status)};
    }
    return {};
  }

  Result<std::vector<KeyValue>, StoreError> store_iterate(ColumnFamily column) const override {
    rocksdb::ColumnFamilyHandle* handle = m_database->handle(column);
    if (handle == nullptr) return Err{missing_column(column)};
    std::unique_ptr<rocksdb::Iterator> it(
        m_database->db()->NewIterator(rocksdb::ReadOptions(), handle));
    std::vector<KeyValue> pairs;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      pairs.emplace_back(owned(it->key()), owned(it->value()));
    }
    if (!it->status().ok()) return Err{from_status(it->status())};
    return pairs;
  }

  std::optional<std::string> store_stopped() const override {
    std::lock_guard lock(m_stopped_mutex);
    return m_stopped;
  }

  std::shared_ptr<const StoreView> store_view() const override { return std::make_shared<RocksView>(m_database); }

  std::shared_ptr<BlockReader> store_share() const override {
    return std::make_shared<RocksBlockReader>(m_database);
  }

 private:
  std::shared_ptr<Database> m_database;
  mutable std::mutex m_stopped_mutex;
  std::optional<std::string> m_stopped;
};

}  // namespace

Result<std::unique_ptr<ChainStore>, StoreError> open_store(const std::string& path,
                                                           const StoreSettings& settings) {
  // A path with a NUL in it cannot be handed to the library as a C string.
  if (std::memchr(path.data(), '\0', path.size()) != nullptr) {
    return Err{StoreError{"Failed to convert path to CString: nul byte found in provided data"}};
  }
  Tuning tuning;
  tuning.cache = rocksdb::NewLRUCache(settings.block_cache_bytes);
  tuning.write_buffers =
      std::make_shared<rocksdb::WriteBufferManager>(settings.write_buffer_bytes);

  std::vector<rocksdb::ColumnFamilyDescriptor> columns;
  // RocksDB always keeps its default column; the chain never uses it.
  columns.emplace_back(rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions());
  for (ColumnFamily column : ALL_COLUMNS) {
    columns.emplace_back(std::string(column_name(column)), column_options(column, tuning));
  }
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* db = nullptr;
  rocksdb::Status status =
      rocksdb::DB::Open(db_options(settings, tuning, open_store_log(path)), path, columns, &handles, &db);
  if (!status.ok()) return Err{from_status(status)};
  auto database = std::make_shared<Database>(db, std::move(handles), std::move(tuning));
  return std::unique_ptr<ChainStore>(std::make_unique<RocksStore>(std::move(database)));
}

}  // namespace qmar::chain
