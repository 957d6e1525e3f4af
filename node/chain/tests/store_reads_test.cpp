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

INSTANTIATE_TEST_SUITE_P(Stores, StoreReads, ::testing::ValuesIn(test::store_factories()),
                         [](const auto& info) { return info.param.name; });

TEST(MemoryStoreReads, AFailedReadFailsTheWholeBatch) {
  MemoryStore store;
  ASSERT_TRUE(store.store_write({put_op(ColumnFamily::utxo, Bytes{1}, Bytes{2})}).ok());
  store.data()->fail_get = true;
  auto many = store.store_get_many(ColumnFamily::utxo, {Bytes{1}});
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().text(), "injected read failure");
}

}  // namespace
}  // namespace qmar::chain
