// A batched read gives, key for key and in the order asked, what single reads give, on
// both stores.
#include <gtest/gtest.h>

#include "node/chain/tests/store_factories.h"

namespace qmar::chain {
namespace {

using test::StoreFactory;

class StoreReads : public ::testing::TestWithParam<StoreFactory> {};

TEST_P(StoreReads, ManyKeysReadAsEachAlone) {
  auto store = GetParam().make();
  std::vector<StoreOp> ops;
  for (std::uint8_t k = 0; k < 200; k += 2) ops.push_back(put_op(ColumnFamily::utxo, Bytes{k, 7}, Bytes(k, k)));
  ops.push_back(put_op(ColumnFamily::meta, Bytes{1, 7}, Bytes{9}));  // same key, another column
  ASSERT_TRUE(store->store_write(ops).ok());

  // Out of order, present and absent, one key twice, an empty value (key 0).
  const std::vector<Bytes> keys = {Bytes{198, 7}, Bytes{1, 7}, Bytes{0, 7}, Bytes{54, 7}, Bytes{54, 7}, Bytes{199, 7},
                                   Bytes{}};
  auto many = store->store_get_many(ColumnFamily::utxo, keys);
  ASSERT_TRUE(many.ok()) << many.error().text();
  ASSERT_EQ(many->size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    auto one = store->store_get(ColumnFamily::utxo, keys[i]);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ((*many)[i], *one);
  }
  EXPECT_EQ((*many)[0], Bytes(198, 198));
  EXPECT_FALSE((*many)[1].has_value());
  EXPECT_EQ((*many)[2], Bytes{});

  auto none = store->store_get_many(ColumnFamily::utxo, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A block handed over in place is the block read as a copy, byte for byte (a megabyte, an
// empty one, a short one); a key absent from the blocks column, though another column has
// it, is never handed over; and the reader outlives the store.
TEST_P(StoreReads, ABlockUsedInPlaceIsTheBlockReadAsACopy) {
  std::shared_ptr<BlockReader> reader;
  Bytes large(1'000'000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 131 + i / 977);
  {
    auto store = GetParam().make();
    ASSERT_TRUE(store->store_write({put_op(ColumnFamily::blocks, Bytes{1}, large),
                                    put_op(ColumnFamily::blocks, Bytes{2}, Bytes{}),
                                    put_op(ColumnFamily::blocks, Bytes{3}, Bytes{5, 6, 7}),
                                    put_op(ColumnFamily::index, Bytes{4}, Bytes{9})})  // another column
                    .ok());
    reader = store->store_share();
  }
  for (const Bytes& key : {Bytes{1}, Bytes{2}, Bytes{3}, Bytes{4}, Bytes{1, 0}, Bytes{}}) {
    SCOPED_TRACE(static_cast<int>(key.size() == 1 ? key[0] : 100 + key.size()));
    auto copy = reader->read_block_bytes(key);
    ASSERT_TRUE(copy.ok());
    int calls = 0;
    Bytes seen;
    auto used = reader->use_block_bytes(key, [&](ByteSpan bytes) {
      ++calls;
      seen.assign(bytes.begin(), bytes.end());
    });
    ASSERT_TRUE(used.ok()) << used.error().text();
    EXPECT_EQ(*used, copy->has_value());
    EXPECT_EQ(calls, copy->has_value() ? 1 : 0);
    if (copy->has_value()) {
      EXPECT_TRUE(seen == **copy);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreReads, ::testing::ValuesIn(test::store_factories()),
                         [](const auto& info) { return info.param.name; });

TEST(MemoryStoreReads, AFailedReadFailsTheWholeBatch) {
  MemoryStore store;
  ASSERT_TRUE(store.store_write({put_op(ColumnFamily::utxo, Bytes{1}, Bytes{2})}).ok());
  store.data()->fail_get = true;
  auto many = store.store_get_many(ColumnFamily::utxo, {Bytes{1}});
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().text(), "injected read failure");
  int calls = 0;
  auto used = store.store_share()->use_block_bytes(Bytes{1}, [&](ByteSpan) { ++calls; });
  ASSERT_FALSE(used.ok());
  EXPECT_EQ(used.error().text(), "injected read failure");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace qmar::chain
