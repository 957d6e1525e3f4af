// The chain store against bare RocksDB, on a store of 1,000,000 coins the benchmark makes.
//
// The store's own code reaches RocksDB only through node/chain/rocksdb_store.cpp; the
// baseline here opens the same library bare, with its defaults, as the yardstick.
//
// Targets, read from the "ratio" counters of one run:
//   BM_ChainStoreCoinReadRatio   10,000 random coin reads (store_get + decoding the coin)
//                                / 10,000 bare Gets of the same keys        ratio <= 1.5
//   BM_ChainStoreBlockWriteRatio one synced batch of a full block's operations
//                                / the same bytes as one bare synced batch  ratio <= 1.2
//   BM_ChainStoreReadMemory      peak resident memory of a process that opens the store and
//                                reads 10,000 coins: under the block cache + 100 MiB
//                                ("peak_rss_mib" against "limit_mib")
//   BM_ChainStoreOwnerCoinsRatio one owner's coins out of the 1,000,000: a scan of a frozen
//                                view, decoding each record in place / a copy of the whole
//                                column, then decoding it                   ratio <= 1.0
//                                and the scan's peak memory above what it started from
//                                ("view_rise_mib", against "copy_rise_mib") under 16 MiB
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include <fcntl.h>
#include <malloc.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "consensus/coin.h"
#include "node/chain/chain_queries.h"
#include "node/chain/rocksdb_store.h"
#include "node/chain/store_keys.h"

namespace qmar::chain {
namespace {

constexpr std::size_t kCoins = 1'000'000;
constexpr std::size_t kReads = 10'000;
constexpr const char* kMemoryChildVariable = "QMAR_BENCH_STORE_READ_CHILD";

using Clock = std::chrono::steady_clock;

template <class F>
double seconds(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

OutPoint coin_outpoint(std::uint64_t n) {
  Encoder enc;
  enc.write_u64(n);
  return OutPoint{sha256(enc.bytes()), static_cast<std::uint32_t>(n % 3)};
}

Coin sample_coin(std::uint64_t n) {
  Coin coin;
  coin.output.amount = 1000 + n;
  coin.output.lock = sha256(outpoint_key(coin_outpoint(n)));
  coin.height = n / 2000;
  coin.coinbase = n % 2000 == 0;
  return coin;
}

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

std::vector<rocksdb::ColumnFamilyDescriptor> bare_columns() {
  std::vector<rocksdb::ColumnFamilyDescriptor> columns;
  columns.emplace_back(rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions());
  for (std::uint8_t c = 0; c < COLUMN_COUNT; ++c) {
    columns.emplace_back(std::string(column_name(static_cast<ColumnFamily>(c))), rocksdb::ColumnFamilyOptions());
  }
  return columns;
}

// A bare database: RocksDB's defaults and the two options any store needs.
struct BareDb {
  rocksdb::DB* db = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  BareDb(const std::string& path, bool read_only) {
    rocksdb::DBOptions options;
    options.create_if_missing = true;
    options.create_missing_column_families = true;
    rocksdb::Status s = read_only ? rocksdb::DB::OpenForReadOnly(options, path, bare_columns(), &handles, &db)
                                  : rocksdb::DB::Open(options, path, bare_columns(), &handles, &db);
    if (!s.ok()) {
      std::fprintf(stderr, "bare open of %s: %s\n", path.c_str(), s.ToString().c_str());
      std::abort();
    }
  }
  ~BareDb() {
    for (auto* h : handles) db->DestroyColumnFamilyHandle(h).PermitUncheckedError();
    db->Close().PermitUncheckedError();
    delete db;
  }
  rocksdb::ColumnFamilyHandle* column(ColumnFamily c) const { return handles[1 + static_cast<std::size_t>(c)]; }
};

// The folder of the 1,000,000-coin store, made once per run and removed at exit.
const std::string& coin_store_path() {
  static const std::string path = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "qmar-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    std::string p = templ + "/chain";
    {
      auto store = open_store(p).value();
      for (std::size_t start = 0; start < kCoins; start += 20'000) {
        std::vector<StoreOp> ops;
        for (std::size_t n = start; n < start + 20'000; ++n) {
          ops.push_back(put_op(ColumnFamily::utxo, outpoint_key(coin_outpoint(n)), encode_coin(sample_coin(n))));
        }
        if (!store->store_write(ops).ok()) std::abort();
      }
    }
    static const std::string root = templ;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    return p;
  }();
  return path;
}

std::vector<Bytes> random_coin_keys(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Bytes> keys;
  keys.reserve(kReads);
  for (std::size_t i = 0; i < kReads; ++i) keys.push_back(outpoint_key(coin_outpoint(rng() % kCoins)));
  return keys;
}

// The chain's coin lookup: the store's read and the whole-value decoding of the coin.
std::optional<Coin> get_coin(const ChainStore& store, ByteSpan key) {
  auto value = store.store_get(ColumnFamily::utxo, key);
  if (!value.ok() || !value->has_value()) return std::nullopt;
  auto coin = decode_exact(**value, decode_coin);
  if (!coin.ok()) return std::nullopt;
  return *coin;
}

// Ours and the bare reads go first in turn, each on keys of its own, so that neither finds
// the other's blocks in the caches, and each round's ratio counts once (the median of the
// rounds, bench_util.h): the ratio of the sums of nine rounds, in which one round slowed by
// another process moved the whole, read 0.64 or 0.55 from one run to the next. Six seconds
// of rounds give some thirty. (Each side's fastest rounds moved more than the median here:
// with this few rounds, three of each are not always ones that nothing slowed.)
//
// The reads of coins that do not exist compare unlike work: ours probe the bloom filters of
// the two table files (held in the block cache) and stop, about 1 us a read, where the bare
// database, which has no filters, searches each file's index and reads a data block through
// its 8 MiB cache, about 15 us. A shared core slows the two by different shares, and a side
// of 10,000 bare reads takes some 150 ms, longer than the host ever leaves a core alone, so
// the median of thirty rounds read 0.063 to 0.083 between runs of the whole binary (the
// files are the same two every run: it is the timing alone that moves). They are timed in
// slices of 100 reads, the same 10,000 keys a side every iteration so that slice s holds the
// same keys each time, and read at each slice's fastest (bench_util.h's Slices).
void BM_ChainStoreCoinReadRatio(benchmark::State& state) {
  bench::PeakMemory memory(state);  // resets the peak, so peak_rss_mib is this benchmark's own
  const std::string& path = coin_store_path();
  auto store = open_store(path).value();
  BareDb bare(path, /*read_only=*/true);  // a read-only instance takes no lock
  std::uint64_t seed = 1;
  std::uint64_t found = 0;
  const auto bare_reads = [&](const std::vector<Bytes>& keys) {
    std::string value;
    for (const Bytes& k : keys) {
      rocksdb::Slice key(reinterpret_cast<const char*>(k.data()), k.size());
      found += bare.db->Get(rocksdb::ReadOptions(), bare.column(ColumnFamily::utxo), key, &value).ok();
    }
  };
  const auto our_reads = [&](const std::vector<Bytes>& keys) {
    for (const Bytes& k : keys) found += get_coin(*store, k).has_value();
  };
  // One round of `timing`: side 0 ours, side 1 bare, each on keys of its own.
  const auto round = [&](bench::Paired& timing, bool missing) {
    std::array<std::vector<Bytes>, 2> keys{random_coin_keys(seed), random_coin_keys(seed + 1)};
    seed += 2;
    // Coins that do not exist (a transaction spending an unknown output): the lookups the
    // bloom filter of "utxo" saves a data-block read on.
    if (missing)
      for (auto& side : keys)
        for (Bytes& k : side) k.back() ^= 0x80;
    std::array<double, 2> t{};
    for (std::size_t k = 0; k < 2; ++k) {
      const std::size_t side = (k + timing.first_side()) % 2;
      t[side] = seconds([&] { side == 0 ? our_reads(keys[0]) : bare_reads(keys[1]); });
    }
    timing.add_round(t);
  };
  constexpr std::size_t kSliceReads = 100;
  std::array<std::vector<Bytes>, 2> missing{random_coin_keys(1'000'001), random_coin_keys(1'000'002)};
  for (auto& side : missing)
    for (Bytes& k : side) k.back() ^= 0x80;
  const auto slice_of = [&](std::size_t side, std::size_t s) {
    return std::vector<Bytes>(missing[side].begin() + static_cast<std::ptrdiff_t>(s * kSliceReads),
                              missing[side].begin() + static_cast<std::ptrdiff_t>((s + 1) * kSliceReads));
  };
  std::vector<std::array<std::vector<Bytes>, 2>> miss_slices;
  for (std::size_t s = 0; s < kReads / kSliceReads; ++s) miss_slices.push_back({slice_of(0, s), slice_of(1, s)});
  bench::Paired hits;
  bench::Slices<2> misses;  // side 0 ours, side 1 bare
  for (auto _ : state) {
    round(hits, false);
    misses.begin();
    for (const auto& keys : miss_slices)
      misses.slice([&] { our_reads(keys[0]); }, [&] { bare_reads(keys[1]); });
  }
  if (found != 2 * kReads * state.iterations()) state.SkipWithError("a coin was not found");
  state.counters["ours_ns"] = hits.ns_per_op(0, kReads);
  state.counters["bare_ns"] = hits.ns_per_op(1, kReads);
  state.counters["ratio"] = hits.ratio(0, 1);
  state.counters["ours_miss_ns"] = misses.fastest_seconds(0) * 1e9 / kReads;
  state.counters["bare_miss_ns"] = misses.fastest_seconds(1) * 1e9 / kReads;
  state.counters["miss_ratio"] = misses.ratio(0, 1);
  state.counters["peak_rss_mib"] = static_cast<double>(status_kib("VmHWM:")) / 1024;
}
BENCHMARK(BM_ChainStoreCoinReadRatio)->Unit(benchmark::kMillisecond)->MinTime(6.0);

// A full block's operations: the block (1,000,000 bytes), its index entry, its undo record
// for 5,000 spent coins, 5,000 coins deleted and 10,000 created, the serve votes record,
// and the meta tip, totals and fund totals.
std::vector<StoreOp> full_block_ops(std::uint64_t round) {
  std::mt19937_64 rng(round);
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  Hash256 id;
  for (auto& x : id.bytes) x = static_cast<std::uint8_t>(rng());
  std::vector<StoreOp> ops;
  ops.push_back(put_op(ColumnFamily::blocks, id_key(id), random_bytes(1'000'000)));
  ops.push_back(put_op(ColumnFamily::index, id_key(id), random_bytes(360)));
  ops.push_back(put_op(ColumnFamily::undo, id_key(id), random_bytes(5'000 * 96)));
  for (std::uint64_t i = 0; i < 5'000; ++i) {
    ops.push_back(delete_op(ColumnFamily::utxo, outpoint_key(coin_outpoint(round * 100'000 + i))));
  }
  for (std::uint64_t i = 0; i < 10'000; ++i) {
    std::uint64_t n = round * 100'000 + 50'000 + i;
    ops.push_back(put_op(ColumnFamily::utxo, outpoint_key(coin_outpoint(n)), encode_coin(sample_coin(n))));
  }
  ops.push_back(put_op(ColumnFamily::serve, serve_votes_key(id), random_bytes(200)));
  ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::TIP), id_key(id)));
  ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::TOTALS), random_bytes(16)));
  ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::FUND_TOTALS), random_bytes(56)));
  return ops;
}

// The ratio is the mean of the rounds' ratios (bench_util.h), not the ratio of the sides'
// sums. The two write into memtables of different sizes (the store's one
// budget for all columns, RocksDB's own per column), so the memtables fill and flush at
// different rounds, the same ones in every run: from the round after the store's flush to
// the bare one's, its writes took 0.4 to 0.8 of the bare ones; for a few rounds after the
// bare one's flush 1.3 to 2.2 times; elsewhere about the same. The host's sharing of the cores
// slowed both sides of some rounds by up to 1.8 times, and in a ratio of sums a round
// weighs by how slowly it ran, so the figure followed which of those spells the host slowed
// (0.815 and 0.915 in two runs of the same binary). A round's two sides run within a
// fraction of a second of each other, in one state of the host, and each round's ratio
// counts once. All of them count: the rounds after a flush that run slow or fast are the
// store's real cost, the same rounds every run, which a median or a middle half would cut.
void BM_ChainStoreBlockWriteRatio(benchmark::State& state) {
  bench::PeakMemory memory(state);  // resets the peak, so peak_rss_mib is this benchmark's own
  std::string templ = (std::filesystem::temp_directory_path() / "qmar-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  bench::Paired timing;  // side 0 ours, side 1 bare
  {
    auto store = open_store(templ + "/ours").value();
    BareDb bare(templ + "/bare", /*read_only=*/false);
    std::uint64_t round = 0;
    for (auto _ : state) {
      auto ops = full_block_ops(round++);
      auto bare_write = [&] {
        rocksdb::WriteBatch batch;
        for (const StoreOp& op : ops) {
          if (const auto* put = std::get_if<StorePut>(&op)) {
            batch.Put(bare.column(put->column),
                      rocksdb::Slice(reinterpret_cast<const char*>(put->key.data()), put->key.size()),
                      rocksdb::Slice(reinterpret_cast<const char*>(put->value.data()), put->value.size()))
                .PermitUncheckedError();
          } else {
            const auto& del = std::get<StoreDelete>(op);
            batch.Delete(bare.column(del.column),
                         rocksdb::Slice(reinterpret_cast<const char*>(del.key.data()), del.key.size()))
                .PermitUncheckedError();
          }
        }
        rocksdb::WriteOptions options;
        options.sync = true;
        if (!bare.db->Write(options, &batch).ok()) std::abort();
      };
      auto our_write = [&] {
        if (!store->store_write(ops).ok()) std::abort();
      };
      // Each goes first every other round, so neither always follows the other's sync.
      timing.round(our_write, bare_write);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(templ, ec);
  state.counters["ours_ms"] = timing.ns_per_op(0) / 1e6;
  state.counters["bare_ms"] = timing.ns_per_op(1) / 1e6;
  state.counters["ratio"] = timing.ratio(0, 1, bench::Rounds::mean);
  state.counters["peak_rss_mib"] = static_cast<double>(status_kib("VmHWM:")) / 1024;
}
BENCHMARK(BM_ChainStoreBlockWriteRatio)->Unit(benchmark::kMillisecond)->Iterations(60);

// Run in a process of its own (this binary again, started with the variable set), so
// that its peak memory is that of opening the store and reading coins alone.
void read_memory_child(const char* path) {
  auto store = open_store(path).value();
  std::uint64_t found = 0;
  for (const Bytes& k : random_coin_keys(99)) found += get_coin(*store, k).has_value();
  std::printf("%llu %llu\n", static_cast<unsigned long long>(status_kib("VmHWM:")),
              static_cast<unsigned long long>(found));
  std::fflush(stdout);
  std::_Exit(0);
}

void BM_ChainStoreReadMemory(benchmark::State& state) {
  if (const char* path = std::getenv(kMemoryChildVariable)) read_memory_child(path);
  const std::string& path = coin_store_path();
  double peak_kib = 0;
  std::uint64_t found = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::setenv(kMemoryChildVariable, path.c_str(), 1);
      const char* argv[] = {"qmar_bench", "--benchmark_filter=BM_ChainStoreReadMemory", nullptr};
      ::execv("/proc/self/exe", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    unsigned long long kib = 0, got = 0;
    if (std::sscanf(out.c_str(), "%llu %llu", &kib, &got) != 2) {
      state.SkipWithError("the reading process reported nothing");
      return;
    }
    peak_kib = std::max(peak_kib, static_cast<double>(kib));
    found = got;
  }
  if (found != kReads) state.SkipWithError("a coin was not found");
  const double cache_mib = static_cast<double>(StoreSettings{}.block_cache_bytes >> 20);
  state.counters["peak_rss_mib"] = peak_kib / 1024;
  state.counters["limit_mib"] = cache_mib + 100;
}
BENCHMARK(BM_ChainStoreReadMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// The owner listing as it was before views: the whole column copied out of the store into
// one list, then every record decoded and the owner's kept.
Result<std::vector<std::pair<OutPoint, Coin>>, ChainError> owner_coins_by_copy(const ChainStore& store,
                                                                               const Hash256& lock) {
  const std::vector<KeyValue> all = QMAR_TRY(store.store_iterate(ColumnFamily::utxo));
  std::vector<std::pair<OutPoint, Coin>> mine;
  for (const auto& [key, value] : all) {
    auto outpoint = decode_exact(key, read_outpoint);
    auto coin = decode_exact(value, decode_coin);
    if (!outpoint.ok() || !coin.ok()) return Err{ChainError::corrupt("a coin does not decode")};
    if (coin->output.lock == lock) mine.emplace_back(*outpoint, *coin);
  }
  return mine;
}

// How far resident memory rose above its size at the start while `f` ran. Freed heap is
// handed back first, so that what an earlier run left behind neither hides this rise nor
// counts as its own.
template <class F>
double rise_mib(F&& f) {
  ::malloc_trim(0);
  if (std::FILE* file = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", file);
    std::fclose(file);
  }
  const std::uint64_t start = status_kib("VmRSS:");
  f();
  const std::uint64_t peak = status_kib("VmHWM:");
  return static_cast<double>(peak > start ? peak - start : 0) / 1024;
}

// Both sides list the same owner's coins over the same column, each first every other
// round; a round is a whole pass over the column on each side. The ratio is of each side's
// fastest rounds (bench_util.h). The memory rise of each is read once before the timed
// rounds, which then leave freed heap in place: with the heap handed back before every
// side, the copy's side faulted a quarter of a gigabyte in again each round, and the ratio
// read 0.52 to 0.62 from run to run at load 10 to 25; as here, 0.57 to 0.63 in five runs
// at load 12 to 23 (four of them within 0.626 to 0.632).
//
// In steady rounds both sides read the column's blocks out of the block cache (the view
// finds what the copy put there and adds nothing; a pass read under a megabyte from the
// files on either side), but after the two passes that read the memory rise half the
// column was still out of it, and the first timed round read 43 MB from the files on each
// side: one more pass of the copy, untimed, fills it first. A pass takes half a second to a
// second, longer than the host mostly leaves a core alone, so a side's fastest rounds are
// those the host slowed least, and three of ten are not always near its floor: between
// runs of the whole binary the view's fastest moved from 439 to 503 ms while the copy's
// held at 740 and 702 (ratios 0.54 and 0.71). Over 40 rounds in each of two processes at a
// load of 36 to 44, the ratio of the fastest three of each ten read 0.63 to 0.75, of each
// twenty 0.67 to 0.70: the rounds are 24. (The median of the rounds' own ratios read 0.67
// to 0.81 over the same twenties: a round's two passes are a second apart, and the host
// does not hold one state for both.)
void BM_ChainStoreOwnerCoinsRatio(benchmark::State& state) {
  bench::PeakMemory memory(state);
  const std::string& path = coin_store_path();
  auto store = open_store(path).value();
  const Hash256 owner = sample_coin(424'242).output.lock;
  bool right = true;
  const auto by_view = [&] {
    auto mine = coins_of_owner(*store->store_view(), owner);
    right = right && mine.ok() && mine->size() == 1;
  };
  const auto by_copy = [&] {
    auto mine = owner_coins_by_copy(*store, owner);
    right = right && mine.ok() && mine->size() == 1;
  };
  const double view_rise = rise_mib(by_view);
  const double copy_rise = rise_mib(by_copy);
  by_copy();
  bench::Paired timing;  // side 0 the view's scan, side 1 the copy
  for (auto _ : state) timing.round(by_view, by_copy);
  if (!right) state.SkipWithError("the owner's one coin was not found");
  timing.report(state, "view", 1, "copy", 1, bench::Rounds::fastest);
  // The two sides' fastest rounds, whose quotient the ratio is: which side a run moved.
  state.counters["view_fastest_ms"] = timing.fastest_seconds(0) * 1e3;
  state.counters["copy_fastest_ms"] = timing.fastest_seconds(1) * 1e3;
  state.counters["view_rise_mib"] = view_rise;
  state.counters["copy_rise_mib"] = copy_rise;
}
BENCHMARK(BM_ChainStoreOwnerCoinsRatio)->Unit(benchmark::kMillisecond)->Iterations(24);

}  // namespace
}  // namespace qmar::chain
