// The chain's store: ten named columns of byte keys and values, read by key, whole, or
// record by record through a frozen view, and written only in whole batches. The chain
// gathers every change of one update (a block in the index, a tip switch with its coins,
// stakes, undo records and totals) into one list of operations and hands it over in one
// call, so a crash leaves either the old state or the new one, never a mix.
//
// The interface is what the chain holds; the RocksDB form lives in rocksdb_store.cpp (the
// only file that sees RocksDB), and tests use MemoryStore (memory_store.h), which can also
// be told to fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"

namespace qmar::chain {

// The store's columns, in the order the database is opened with. The names are stored in
// the database and never change.
enum class ColumnFamily : std::uint8_t {
  blocks = 0,
  index = 1,
  utxo = 2,
  undo = 3,
  meta = 4,
  stakes = 5,
  serve = 6,
  proofs = 7,
  seeds = 8,
  delegation = 9,
};
inline constexpr std::size_t COLUMN_COUNT = 10;

// "blocks", "index", ... as the database knows them.
std::string_view column_name(ColumnFamily column);

// Store failures are plain texts: the database's own message, or the store's
// "missing column family {}". The chain wraps them as its storage error.
struct StoreError {
  std::string message;
  const std::string& text() const { return message; }
};

// One write of a batch. Operations apply in list order, so a later one on the same key wins.
struct StorePut {
  Bytes key;
  Bytes value;
  ColumnFamily column;
};
struct StoreDelete {
  Bytes key;
  ColumnFamily column;
};
using StoreOp = std::variant<StorePut, StoreDelete>;

inline StoreOp put_op(ColumnFamily column, Bytes key, Bytes value) {
  return StorePut{std::move(key), std::move(value), column};
}
inline StoreOp delete_op(ColumnFamily column, Bytes key) {
  return StoreDelete{std::move(key), column};
}

using KeyValue = std::pair<Bytes, Bytes>;

// Reads whole blocks without the chain lock: peers and RPC serve block bytes through it.
class BlockReader {
 public:
  virtual ~BlockReader() = default;
  // The block's encoding under its id in "blocks", nothing when absent.
  virtual Result<std::optional<Bytes>, StoreError> read_block_bytes(ByteSpan block_id) const = 0;

  // The same encoding handed to `use` where the store holds it, for a reader that only
  // looks at the bytes (frames them for a peer): a block is up to a megabyte, and a copy
  // of it would be made, faulted in and freed for every block served. The span lives only
  // during the call, and `use` must not call into the store. False when absent (`use` not
  // called). This default reads a copy.
  virtual Result<bool, StoreError> use_block_bytes(ByteSpan block_id,
                                                   const std::function<void(ByteSpan)>& use) const {
    Result<std::optional<Bytes>, StoreError> read = read_block_bytes(block_id);
    if (!read.ok()) return Err{std::move(read).error()};
    if (!read.value()) return false;
    use(*read.value());
    return true;
  }
};

// What a scan's visitor answers after one record: go on to the next, or end the scan there
// (a stop is not an error).
enum class ScanNext : std::uint8_t { more, stop };

// Called with each record of a scan. The views live only during the call (they point into
// the database's own buffers), and the visitor must not call into the store.
using ScanVisitor = std::function<ScanNext(ByteSpan key, ByteSpan value)>;

// The whole store frozen as it was when the view was taken: writes made after it are not
// seen. A reader takes one under the chain lock, together with the chain state it belongs to,
// and reads it after releasing the lock, so a long read holds up neither block intake nor the
// other chain readers. Usable from any thread; it outlives the store handle that made it,
// and keeps what it shows alive until it goes, so hold one only as long as the read.
class StoreView {
 public:
  virtual ~StoreView() = default;

  // Each record of `column` in key order (bytewise) handed to `visit`, one at a time, so a
  // reader that keeps a few records needs memory for those only. A read error ends the
  // scan with the store's failure; the records visited before it were visited. The store
  // does not judge the bytes: a record that does not decode is the visitor's to report.
  virtual Result<void, StoreError> view_scan(ColumnFamily column, const ScanVisitor& visit) const = 0;
};

// Used only under the chain lock; the store itself takes no lock. Handles share one
// database, which closes when the last handle goes.
class ChainStore {
 public:
  virtual ~ChainStore() = default;

  // An owned copy of the value under `key`, nothing when absent (not an error).
  virtual Result<std::optional<Bytes>, StoreError> store_get(ColumnFamily column,
                                                             ByteSpan key) const = 0;

  // The values under each of `keys` in one call, in the order of the keys (nothing for an
  // absent one): the coin pass reads every coin a block spends at once, which the database
  // serves far faster than one read at a time. One failed read fails the whole call.
  virtual Result<std::vector<std::optional<Bytes>>, StoreError> store_get_many(ColumnFamily column,
                                                                               const std::vector<Bytes>& keys) const {
    std::vector<std::optional<Bytes>> out;
    out.reserve(keys.size());
    for (const Bytes& key : keys) out.push_back(QMAR_TRY(store_get(column, key)));
    return out;
  }

  // All of `ops` in one batch, synced to disk before it returns; on an error nothing of the
  // batch is written. An empty list succeeds and changes nothing.
  virtual Result<void, StoreError> store_write(const std::vector<StoreOp>& ops) = 0;

  // The error of a failed write after which the store takes no more writes until it is
  // opened again (RocksDB stops writing for good after a failed write of its log, even once
  // the disk has room); nothing while it writes.
  virtual std::optional<std::string> store_stopped() const { return std::nullopt; }

  // The whole column in key order (bytewise), copied into one list. A read error ends the
  // scan and drops what was read before it. The node itself reads columns through a view's
  // scan, which holds one record at a time; this is for whole-column work outside it: the
  // chain tool's digest, tests that dump or compare whole columns, and the benchmark
  // baseline that times the copying form.
  virtual Result<std::vector<KeyValue>, StoreError> store_iterate(ColumnFamily column) const = 0;

  // A frozen view of the store as it is now (see StoreView).
  virtual std::shared_ptr<const StoreView> store_view() const = 0;

  // A reader over the same database that outlives this handle.
  virtual std::shared_ptr<BlockReader> store_share() const = 0;
};

}  // namespace qmar::chain
