// The chain's store on disk: one RocksDB database with the ten columns of store.h, opened
// by name. This header names no RocksDB type; rocksdb_store.cpp is the only file that does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "node/chain/store.h"

namespace qmar::chain {

// What the database may hold in memory. The defaults suit a node on an ordinary machine;
// none of them changes a stored key or value, only speed and memory.
struct StoreSettings {
  // One block cache shared by all ten columns; the index and filter blocks of the table
  // files are kept in it too, so it bounds what reading costs.
  std::uint64_t block_cache_bytes = 128ull << 20;
  // All columns' write buffers together (RocksDB's own default would allow 64 MiB per
  // buffer, two per column, ten columns).
  std::uint64_t write_buffer_bytes = 64ull << 20;
  // Table files kept open; each open file's reader is small once its index lives in the
  // block cache.
  int max_open_files = 512;
};

// Opens (creating when missing) the database at `path` with its ten columns. A second
// opener of the same folder, in this process or another, gets RocksDB's lock error.
Result<std::unique_ptr<ChainStore>, StoreError> open_store(const std::string& path,
                                                           const StoreSettings& settings = {});

}  // namespace qmar::chain
