// A helper for the node's functional tests, run only when they ask for it: it sets the
// store format of a stopped node's chain store, so that a test can start the node on a
// store of the previous format and watch it rebuild.
#include <gtest/gtest.h>

#include <cstdlib>

#include "node/chain/meta_records.h"
#include "node/chain/rocksdb_store.h"
#include "node/chain/store_keys.h"

namespace qmar::chain {
namespace {

TEST(StoreFormatTool, SetFormat) {
  const char* path = std::getenv("QMAR_STORE_TOOL_PATH");
  const char* format = std::getenv("QMAR_STORE_TOOL_FORMAT");
  if (path == nullptr || format == nullptr) GTEST_SKIP() << "only run by the functional tests";
  auto store = open_store(path);
  ASSERT_TRUE(store.ok()) << store.error().text();
  const auto value = static_cast<std::uint32_t>(std::strtoul(format, nullptr, 10));
  ASSERT_TRUE((*store)->store_write({put_op(ColumnFamily::meta, text_key(meta_key::FORMAT), encode_format(value))}).ok());
}

}  // namespace
}  // namespace qmar::chain
