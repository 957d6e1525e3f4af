// An older store is rebuilt through the node's own block intake: every block is checked and
// connected again, so the new store's coins, stakes and delegations are those the node would
// have written had it received the same blocks from a peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "node/chain/chain_hooks.h"
#include "node/chain/chain_load.h"
#include "node/chain/chain_open.h"
#include "node/chain/chain_queries.h"
#include "node/chain/rocksdb_store.h"
#include "node/chain/tests/chain_fixture.h"
#include "testing/chain/chain_fixture.h"
#include "testing/temp_dir.h"

namespace qmar::chain {
namespace {

namespace fs = std::filesystem;

// The active chain of the fixture, genesis first.
std::vector<Block> active_blocks(test::ChainFixture& f) {
  std::vector<Block> out;
  Hash256 id = f.chain().tip_id();
  const Hash256 genesis = genesis_block_id(f.params());
  for (;;) {
    auto block = read_block(f.chain(), id);
    EXPECT_TRUE(block.ok() && block->has_value());
    if (!block.ok() || !block->has_value()) return {};
    out.push_back(**block);
    if (id == genesis) break;
    id = out.back().header.parent;
  }
  return {out.rbegin(), out.rend()};
}

// The old layout kept blocks by id, the tip in the meta column and format 25.
void write_old_store(const std::string& path, const NetworkParams& params, const std::vector<Block>& blocks) {
  auto store = open_store(path).value();
  std::vector<StoreOp> ops = genesis_records(params);
  ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::FORMAT), encode_format(25)));
  for (const Block& b : blocks) ops.push_back(put_op(ColumnFamily::blocks, id_key(block_id(b)), encode_block(b)));
  ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::TIP), id_key(block_id(blocks.back()))));
  ASSERT_TRUE(store->store_write(ops).ok());
}

// Opens the old store at `path` as the node does, a minute after its last block.
Result<OpenedChain, ChainError> open_as_node(const std::string& path, const NetworkParams& params,
                                             const std::vector<Block>& blocks) {
  OpenOptions options;
  options.hooks = standard_chain_hooks();
  options.unix_now = blocks.back().header.time + 60;
  return open_chain(path, params, options);
}

TEST(ChainReplay, OldStoreIsRebuiltWithTheSameCoinsStakesAndDelegations) {
  test::ChainFixture f;
  f.mine_many(3);
  f.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}}, 10 * COIN);
  test::BlockContents voted;
  voted.votes = f.accepting_votes();
  f.mine(voted);
  const auto coins = f.spendable();
  ASSERT_FALSE(coins.empty());
  test::BlockContents spend;
  spend.transactions.push_back(f.pay(coins[0].first, coins[0].second, test::fixture_lock(9), 10'000));
  f.mine(spend);
  f.mine_many(2);
  const std::vector<Block> blocks = active_blocks(f);
  ASSERT_EQ(blocks.size(), f.height() + 1);

  test::TempDir dir;
  const std::string path = dir / "chain";
  write_old_store(path, f.params(), blocks);
  auto opened = open_as_node(path, f.params(), blocks);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  ASSERT_TRUE(opened->kept_path.has_value());
  EXPECT_EQ(opened->chain.tip_id(), f.chain().tip_id());
  EXPECT_EQ(opened->chain.tip_height(), f.height());

  const auto rebuilt = test_chain::dump(*opened->chain.store);
  const auto original = test_chain::dump(*f.chain().store);
  for (ColumnFamily column : {ColumnFamily::utxo, ColumnFamily::stakes, ColumnFamily::delegation,
                              ColumnFamily::undo, ColumnFamily::blocks}) {
    SCOPED_TRACE(static_cast<int>(column));
    EXPECT_EQ(rebuilt[static_cast<std::size_t>(column)], original[static_cast<std::size_t>(column)]);
  }
}

TEST(ChainReplay, AnInvalidOldBlockEndsTheRebuildWithTheBlocksBeforeIt) {
  test::ChainFixture f;
  f.mine_many(4);
  std::vector<Block> blocks = active_blocks(f);
  ASSERT_EQ(blocks.size(), 5u);
  // Block 3 claims a time long before its parent; block 4 still names it as parent.
  Block& bad = blocks[3];
  bad.header.time = 1;
  blocks[4].header.parent = block_id(bad);

  test::TempDir dir;
  const std::string path = dir / "chain";
  write_old_store(path, f.params(), blocks);
  auto opened = open_as_node(path, f.params(), blocks);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->chain.tip_height(), 2u);
  EXPECT_EQ(opened->chain.tip_id(), block_id(blocks[2]));
}

}  // namespace
}  // namespace qmar::chain
