// A store view scans a column record by record in key order, as the store was when the view
// was taken; a read error ends the scan as the store's failure, a record that does not
// decode ends an owner's listing as corrupt data. On both stores, and on RocksDB with a
// table file damaged on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/chain/chain_queries.h"
#include "node/chain/store_keys.h"
#include "node/chain/tests/store_factories.h"

namespace qmar::chain {
namespace {

using test::StoreFactory;

std::vector<KeyValue> scan_all(const StoreView& view, ColumnFamily column) {
  std::vector<KeyValue> seen;
  auto scanned = view.view_scan(column, [&](ByteSpan key, ByteSpan value) {
    seen.emplace_back(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
    return ScanNext::more;
  });
  EXPECT_TRUE(scanned.ok()) << scanned.error().text();
  return seen;
}

Coin coin_of(std::uint8_t owner, std::uint64_t amount) {
  Coin c;
  c.output.amount = amount;
  c.output.lock.bytes.fill(owner);
  c.output.kind = OutputKind::pay();
  c.height = amount;
  return c;
}

OutPoint outpoint_of(std::uint8_t n) {
  OutPoint op;
  op.txid.bytes.fill(n);
  op.index = n;
  return op;
}

Hash256 owner(std::uint8_t n) {
  Hash256 h;
  h.bytes.fill(n);
  return h;
}

class StoreViews : public ::testing::TestWithParam<StoreFactory> {};

// Written out of order, with an empty key, a key that is a prefix of another and a key in
// another column; then changed after the view was taken (a put, a delete, an overwrite).
// The view shows the old records in bytewise key order, a new view the new ones, and the
// view still reads after its store handle is gone.
TEST_P(StoreViews, ScanIsInKeyOrderAndFrozenWhenTaken) {
  auto store = GetParam().make();
  ASSERT_TRUE(store
                  ->store_write({put_op(ColumnFamily::utxo, Bytes{2}, Bytes{20}),
                                 put_op(ColumnFamily::utxo, Bytes{1, 0}, Bytes{10, 0}),
                                 put_op(ColumnFamily::utxo, Bytes{0xFF}, Bytes{}),
                                 put_op(ColumnFamily::utxo, Bytes{}, Bytes{0}),
                                 put_op(ColumnFamily::utxo, Bytes{1}, Bytes{10}),
                                 put_op(ColumnFamily::stakes, Bytes{1, 5}, Bytes{99})})
                  .ok());
  const std::vector<KeyValue> before = {
      {Bytes{}, Bytes{0}}, {Bytes{1}, Bytes{10}}, {Bytes{1, 0}, Bytes{10, 0}}, {Bytes{2}, Bytes{20}}, {Bytes{0xFF}, Bytes{}}};
  std::shared_ptr<const StoreView> old_view = store->store_view();
  ASSERT_TRUE(store
                  ->store_write({put_op(ColumnFamily::utxo, Bytes{1, 5}, Bytes{15}),
                                 delete_op(ColumnFamily::utxo, Bytes{2}),
                                 put_op(ColumnFamily::utxo, Bytes{1}, Bytes{11})})
                  .ok());
  EXPECT_EQ(scan_all(*old_view, ColumnFamily::utxo), before);
  EXPECT_EQ(scan_all(*old_view, ColumnFamily::stakes), (std::vector<KeyValue>{{Bytes{1, 5}, Bytes{99}}}));
  EXPECT_EQ(scan_all(*store->store_view(), ColumnFamily::utxo),
            (std::vector<KeyValue>{{Bytes{}, Bytes{0}},
                                   {Bytes{1}, Bytes{11}},
                                   {Bytes{1, 0}, Bytes{10, 0}},
                                   {Bytes{1, 5}, Bytes{15}},
                                   {Bytes{0xFF}, Bytes{}}}));
  EXPECT_TRUE(scan_all(*old_view, ColumnFamily::meta).empty());
  store.reset();
  EXPECT_EQ(scan_all(*old_view, ColumnFamily::utxo), before);
}

TEST_P(StoreViews, AVisitorEndsTheScanWhereItStops) {
  auto store = GetParam().make();
  std::vector<StoreOp> ops;
  for (std::uint8_t k = 0; k < 10; ++k) ops.push_back(put_op(ColumnFamily::utxo, Bytes{k}, Bytes{k}));
  ASSERT_TRUE(store->store_write(ops).ok());
  std::vector<Bytes> keys;
  auto scanned = store->store_view()->view_scan(ColumnFamily::utxo, [&](ByteSpan key, ByteSpan) {
    keys.emplace_back(key.begin(), key.end());
    return keys.size() == 3 ? ScanNext::stop : ScanNext::more;
  });
  ASSERT_TRUE(scanned.ok());
  EXPECT_EQ(keys, (std::vector<Bytes>{Bytes{0}, Bytes{1}, Bytes{2}}));
}

// The owner's coins come out in key order, others' left out; the first record that does
// not decode, as key or as coin, fails the listing as corrupt data, whoever owns it.
TEST_P(StoreViews, OwnersCoinsAndDamagedRecords) {
  struct Case {
    const char* what;
    Bytes key;
    Bytes value;
    std::string error;  // empty: the record is sound
  };
  Bytes longer = encode_coin(coin_of(8, 3));
  longer.push_back(0);
  const Case cases[] = {
      {"sound, another owner's", outpoint_key(outpoint_of(3)), encode_coin(coin_of(8, 3)), ""},
      {"a key that is no outpoint", Bytes{3}, encode_coin(coin_of(7, 3)), "chain data is corrupt: unexpected end of input"},
      {"a coin cut short", outpoint_key(outpoint_of(3)), Bytes{1, 2, 3}, "chain data is corrupt: unexpected end of input"},
      {"a coin with a byte too many", outpoint_key(outpoint_of(3)), longer,
       "chain data is corrupt: trailing bytes after value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = GetParam().make();
    ASSERT_TRUE(store
                    ->store_write({put_op(ColumnFamily::utxo, outpoint_key(outpoint_of(5)), encode_coin(coin_of(7, 5))),
                                   put_op(ColumnFamily::utxo, outpoint_key(outpoint_of(1)), encode_coin(coin_of(7, 1))),
                                   put_op(ColumnFamily::utxo, outpoint_key(outpoint_of(2)), encode_coin(coin_of(9, 2))),
                                   put_op(ColumnFamily::utxo, c.key, c.value)})
                    .ok());
    auto mine = coins_of_owner(*store->store_view(), owner(7));
    if (c.error.empty()) {
      ASSERT_TRUE(mine.ok()) << mine.error().text();
      EXPECT_EQ(*mine, (std::vector<std::pair<OutPoint, Coin>>{{outpoint_of(1), coin_of(7, 1)},
                                                               {outpoint_of(5), coin_of(7, 5)}}));
    } else {
      ASSERT_FALSE(mine.ok());
      EXPECT_TRUE(mine.error().is(ChainError::Kind::Corrupt));
      EXPECT_EQ(mine.error().text(), c.error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreViews, ::testing::ValuesIn(test::store_factories()),
                         [](const auto& info) { return info.param.name; });

// A read that fails part-way ends the scan there, after the records before it were visited,
// and an owner's listing fails as the store's failure, not as corrupt data. A fault set
// after the view was taken still counts: it is the store's reading that fails.
TEST(MemoryStoreViews, AReadFailurePartWayEndsTheScan) {
  MemoryStore store;
  std::vector<StoreOp> ops;
  for (std::uint8_t k = 1; k <= 5; ++k)
    ops.push_back(put_op(ColumnFamily::utxo, outpoint_key(outpoint_of(k)), encode_coin(coin_of(7, k))));
  ASSERT_TRUE(store.store_write(ops).ok());
  std::shared_ptr<const StoreView> view = store.store_view();
  store.data()->fail_scan_at = 3;
  int visited = 0;
  auto scanned = view->view_scan(ColumnFamily::utxo, [&](ByteSpan, ByteSpan) {
    ++visited;
    return ScanNext::more;
  });
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error().text(), "injected iteration failure");
  EXPECT_EQ(visited, 2);
  auto mine = coins_of_owner(*view, owner(7));
  ASSERT_FALSE(mine.ok());
  EXPECT_TRUE(mine.error().is(ChainError::Kind::Store));
  EXPECT_EQ(mine.error().message(), "injected iteration failure");
  store.data()->fail_scan_at = 0;
  EXPECT_EQ(coins_of_owner(*view, owner(7)).value().size(), 5u);
}

// A table file damaged on disk: the scan reads the records before the damaged block, then
// ends with RocksDB's own failure, which an owner's listing reports as the store's.
TEST(RocksStoreViews, ADamagedTableFileEndsTheScanPartWay) {
  qmar::test::TempDir dir;
  const std::string path = dir / "chain";
  constexpr int RECORDS = 4000;
  {
    auto store = open_store(path).value();
    std::vector<StoreOp> ops;
    for (int i = 0; i < RECORDS; ++i) {
      OutPoint op;
      op.txid.bytes.fill(static_cast<std::uint8_t>(i / 256));
      op.txid.bytes[31] = static_cast<std::uint8_t>(i);
      Coin c = coin_of(7, static_cast<std::uint64_t>(i) * 7919);
      // Values that do not compress, so the table has many blocks.
      for (std::size_t j = 0; j < c.output.lock.size(); ++j) c.output.lock.bytes[j] = static_cast<std::uint8_t>(i * 131 + j * 17);
      ops.push_back(put_op(ColumnFamily::utxo, outpoint_key(op), encode_coin(c)));
    }
    ASSERT_TRUE(store->store_write(ops).ok());
  }
  // Opening again replays the log into a table file.
  { auto store = open_store(path).value(); }
  std::filesystem::path largest;
  std::uintmax_t largest_size = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    if (entry.path().extension() != ".sst" || entry.file_size() <= largest_size) continue;
    largest = entry.path();
    largest_size = entry.file_size();
  }
  ASSERT_GT(largest_size, 64u * 1024) << "the records were not written to a table file";
  {
    // A few bytes in the middle: a data block, well before the index at the end.
    std::fstream file(largest, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(largest_size / 3));
    const char junk[16] = {'\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a',
                           '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a', '\x5a'};
    file.write(junk, sizeof junk);
    ASSERT_TRUE(file.good());
  }
  auto store = open_store(path).value();
  int visited = 0;
  auto scanned = store->store_view()->view_scan(ColumnFamily::utxo, [&](ByteSpan, ByteSpan) {
    ++visited;
    return ScanNext::more;
  });
  ASSERT_FALSE(scanned.ok());
  EXPECT_NE(scanned.error().text().find("Corruption"), std::string::npos) << scanned.error().text();
  EXPECT_GT(visited, 0);
  EXPECT_LT(visited, RECORDS);
  auto mine = coins_of_owner(*store->store_view(), owner(7));
  ASSERT_FALSE(mine.ok());
  EXPECT_TRUE(mine.error().is(ChainError::Kind::Store));
}

}  // namespace
}  // namespace qmar::chain
