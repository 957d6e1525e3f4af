/*
 * Checks an in-memory key-value store through batched writes, reads, ordered iteration and a
 * shared reader; each test builds its own store, so nothing carries over between them.
 */
#include "node/chain/memory_store.h"

#include <gtest/gtest.h>

namespace qmar::chain {
namespace {

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(MemoryStore, LaterOpOnSameKeyWinsAndFailedBatchWritesNothing) {
  MemoryStore store;
  // An empty batch succeeds and still counts as a write, which matters for the failure number set
  // below.
  ASSERT_TRUE(store.store_write({}).ok());
  ASSERT_TRUE(store.store_write({put_op(ColumnFamily::meta, b("k"), b("1")),
                                 delete_op(ColumnFamily::meta, b("k")),
                                 put_op(ColumnFamily::meta, b("j"), b("2"))})
                  .ok());
  EXPECT_FALSE(store.store_get(ColumnFamily::meta, b("k")).value().has_value());
  EXPECT_EQ(store.store_get(ColumnFamily::meta, b("j")).value(), b("2"));

  // Batches are counted, not operations: the empty one was 1, the three-operation one 2, so the
  // next write fails. The one after it is number 4 and goes through.
  store.data()->fail_write_at = 3;
  auto failed = store.store_write({put_op(ColumnFamily::meta, b("x"), b("3"))});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "injected write failure");
  EXPECT_FALSE(store.store_get(ColumnFamily::meta, b("x")).value().has_value());
  EXPECT_TRUE(store.store_write({put_op(ColumnFamily::meta, b("x"), b("3"))}).ok());
}

TEST(MemoryStore, IteratesInByteOrderAndReaderOutlivesStore) {
  std::shared_ptr<BlockReader> reader;
  {
    MemoryStore store;
    ASSERT_TRUE(store.store_write({put_op(ColumnFamily::blocks, Bytes{2}, b("two")),
                                   put_op(ColumnFamily::blocks, Bytes{1, 0xff}, b("one"))})
                    .ok());
    auto all = store.store_iterate(ColumnFamily::blocks).value();
    ASSERT_EQ(all.size(), 2u);
    // Keys compare byte by byte, not by length or insertion: 1 sorts below 2, so the longer key
    // comes first.
    EXPECT_EQ(all[0].first, (Bytes{1, 0xff}));
    EXPECT_TRUE(store.store_iterate(ColumnFamily::utxo).value().empty());
    reader = store.store_share();
  }
  EXPECT_EQ(reader->read_block_bytes(Bytes{2}).value(), b("two"));
}

}  // namespace
}  // namespace qmar::chain
