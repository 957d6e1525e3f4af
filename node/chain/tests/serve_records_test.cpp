/*
 * Checks how serve records are built, stored, pruned and read back for blocks of a regtest chain.
 * The fixture loads a chain over an in-memory store whose data it also holds, extends it with
 * index-only blocks, and turns a connected block into store operations that it then writes. Tests
 * read the result through the page, count and votes readers, or look up raw keys in the shared
 * data. Blocks must be added before their records are connected, and operations must be written
 * before a read can see them. Later tests cover locator queries, upgrade signals and the template
 * version.
 */
#include "node/chain/serve_records.h"

#include <gtest/gtest.h>

#include "consensus/deployment.h"
#include "node/chain/chain_load.h"
#include "node/chain/memory_store.h"
#include "node/chain/store_keys.h"
#include "node/chain/tests/chain_fixture.h"

namespace qmar::chain {
namespace {

using namespace test_chain;

const NetworkParams& params() { return regtest_params(); }

// A staking transaction: one input and a stake output.
Transaction staking_tx(std::uint8_t seed) {
  // The seed fills the spent txid and is added to the amount, so different seeds give different
  // transactions: seed 3 spends txid 0x0303... and stakes 1003.
  Transaction tx;
  TxInput in;
  in.prevout.txid.bytes.fill(seed);
  tx.inputs.push_back(in);
  TxOutput out;
  out.amount = 1'000 + seed;
  out.kind = OutputKind::stake_of(StakeOutput{});
  tx.outputs.push_back(out);
  return tx;
}

// A regtest chain of index-only blocks over a memory store.
class ServeTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The chain's store and the fixture share one data object, so what the chain writes is visible
    // to get() without going through the chain.
    auto loaded = load_chain_state(std::make_unique<MemoryStore>(data), params(), index_only_hooks());
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    chain.emplace(std::move(loaded).value());
    // blocks[h] is the block at height h, so genesis has to come first; grow_to() relies on this
    // by using blocks.size() as the next height.
    blocks.push_back(build_genesis_block(params()));
  }

  // Extends the active chain to `height`; block h carries a staking transaction when
  // `staking` says so.
  void grow_to(std::uint64_t height, bool (*staking)(std::uint64_t) = nullptr, std::uint32_t version = 5) {
    while (blocks.size() <= height) {
      Block b = child_block(blocks.back(), blocks.size());
      b.header.version = version;
      // Starting from the genesis transactions keeps a staking transaction of one block from being
      // repeated in all its descendants.
      b.transactions = blocks.front().transactions;  // the child helper copies its parent's
      if (staking != nullptr && staking(blocks.size())) b.transactions.push_back(staking_tx(static_cast<std::uint8_t>(blocks.size())));
      // A failed assertion returns from this helper alone; the test body carries on with a shorter
      // chain.
      ASSERT_TRUE(index_only_add(*chain, b, std::nullopt).ok());
      blocks.push_back(b);
    }
  }

  const Hash256& id_at(std::uint64_t h) const { return chain->active[h]; }
  std::optional<Bytes> get(const Bytes& key) const {
    return MemoryStore(data).store_get(ColumnFamily::serve, key).value();
  }
  void write(const std::vector<StoreOp>& ops) { ASSERT_TRUE(chain->store->store_write(ops).ok()); }

  // Connects the serve records of the active block at `h` as a voter period's first block.
  void connect_snapshot(std::uint64_t h, PendingBlockData& pending) {
    // The input points at the fixture's root, registry and finality, so a test sets those before
    // calling this.
    ServeSnapshotInput input{top, {}, &root, &registry, &finality};
    std::vector<StoreOp> ops;
    // The false means the block does not cancel its parent. Passing an input instead of null is
    // what makes this a snapshot block.
    auto r = serve_ops_for_connected(*chain, blocks[h], id_at(h), h, false, &input, pending, ops);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Written at once, so that connecting a later snapshot finds the records and counts of the
    // earlier ones in the store.
    write(ops);
  }

  std::shared_ptr<MemoryStore::Data> data = std::make_shared<MemoryStore::Data>();
  std::optional<Chain> chain;
  std::vector<Block> blocks;
  std::vector<StakeEntry> top = std::vector<StakeEntry>(3);
  StakeRoot root = empty_stake_root();
  RegistrySnapshot registry;
  FinalityState finality;
};

TEST_F(ServeTest, FirstSnapshotTakesTheStakingTransactionsBelowIt) {
  // The predicate is never asked about height 0, because genesis is already in blocks; growth
  // starts at height 1.
  grow_to(10, [](std::uint64_t h) { return h == 0 || h == 3 || h == 7 || h == 10; });
  root.ffg.bytes.fill(0x5a);
  PendingBlockData pending;
  connect_snapshot(10, pending);
  auto page = read_block_tx_page(*chain, id_at(10), 0);
  ASSERT_TRUE(page.ok() && page->has_value());
  const serve::TxPage& p = **page;
  EXPECT_TRUE(p.last);
  EXPECT_EQ(p.ffg_root, root.ffg);
  // Heights 0 to 9: the staking transactions of blocks 3 and 7 (the block's own is not taken).
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[0].value, 3u);
  EXPECT_EQ(p.entries[1].value, 7u);
  // The staking transaction is appended after the single one copied from genesis, hence index 1 in
  // its block.
  EXPECT_EQ(p.entries[0].position, 1u);
  EXPECT_EQ(p.entries[0].transaction, staking_tx(3));
  auto counts = block_page_count(*chain, id_at(10), nullptr);
  ASSERT_TRUE(counts.ok());
  // The first count is transaction pages, the second snapshot pages.
  EXPECT_EQ(*counts, (serve::PageCounts{1, 1}));
  EXPECT_EQ(pending.page_counts.at(id_at(10)), (PageCounts{1, 1}));
}

TEST_F(ServeTest, PeriodWithoutStakingTransactionsGetsOneEmptyPage) {
  grow_to(10);
  PendingBlockData pending;
  connect_snapshot(10, pending);
  auto page = read_block_tx_page(*chain, id_at(10), 0);
  ASSERT_TRUE(page.ok() && page->has_value());
  EXPECT_TRUE((*page)->entries.empty());
  EXPECT_TRUE((*page)->last);
  // A page past the last one is an absent value, not an error.
  EXPECT_FALSE(read_block_tx_page(*chain, id_at(10), 1)->has_value());
}

TEST_F(ServeTest, ThirdSnapshotPrunesTheFirstAndDisconnectKeepsItsBounds) {
  grow_to(30);
  PendingBlockData pending;
  connect_snapshot(10, pending);
  connect_snapshot(20, pending);
  // At 20 nothing is pruned.
  EXPECT_TRUE(get(serve_page_key(SERVE_SNAPSHOT_PAGE, id_at(10), 0)).has_value());
  // The third snapshot drops the snapshot pages of the one two before it, so block 10 goes from
  // counts {1, 1} to {1, 0} while its transaction page and votes record stay.
  connect_snapshot(30, pending);
  EXPECT_FALSE(get(serve_page_key(SERVE_SNAPSHOT_PAGE, id_at(10), 0)).has_value());
  EXPECT_TRUE(get(serve_page_key(SERVE_TX_PAGE, id_at(10), 0)).has_value());
  EXPECT_TRUE(get(serve_votes_key(id_at(10))).has_value());
  EXPECT_EQ(*block_page_count(*chain, id_at(10), nullptr), (serve::PageCounts{1, 0}));
  EXPECT_EQ(pending.page_counts.at(id_at(10)), (PageCounts{1, 0}));
  EXPECT_TRUE(get(serve_page_key(SERVE_SNAPSHOT_PAGE, id_at(20), 0)).has_value());

  // Taking the pruned block off deletes its transaction page, its counts and its votes record.
  std::vector<StoreOp> ops;
  // With empty pending data the counts come from the store, where the pruned {1, 0} yields one
  // transaction page to delete and no snapshot page.
  ASSERT_TRUE(serve_ops_for_disconnected(*chain, id_at(10), PendingBlockData{}, ops).ok());
  std::size_t snapshot_deletes = 0;
  for (const StoreOp& op : ops) {
    const auto* del = std::get_if<StoreDelete>(&op);
    ASSERT_NE(del, nullptr);
    if (del->key.front() == SERVE_SNAPSHOT_PAGE) ++snapshot_deletes;
  }
  EXPECT_EQ(snapshot_deletes, 0u);
  EXPECT_EQ(ops.size(), 3u);  // 'v', one 'd' page, 'n'
  write(ops);
  for (const Bytes& key : {serve_votes_key(id_at(10)), serve_page_count_key(id_at(10)),
                           serve_page_key(SERVE_TX_PAGE, id_at(10), 0)}) {
    EXPECT_FALSE(get(key).has_value());
  }
}

TEST_F(ServeTest, PendingCountsComeBeforeTheStore) {
  grow_to(1);
  PendingBlockData pending;
  // These counts exist in memory alone, so the two lookups below differ: {4, 2} with the pending
  // data, and zeros from a store that has no record.
  pending.page_counts[id_at(1)] = {4, 2};
  EXPECT_EQ(*block_page_count(*chain, id_at(1), &pending), (serve::PageCounts{4, 2}));
  EXPECT_EQ(*block_page_count(*chain, id_at(1), nullptr), (serve::PageCounts{0, 0}));
  // A three-byte value does not decode as page counts, and must be reported as corruption rather
  // than read as zero.
  write({put_op(ColumnFamily::serve, serve_page_count_key(id_at(1)), Bytes{1, 2, 3})});
  auto bad = block_page_count(*chain, id_at(1), nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(ChainError::Kind::Corrupt));
}

TEST_F(ServeTest, SideBranchRecordsAreNotServed) {
  grow_to(3);
  // A rival of blocks[2]: same parent and height, but built with 999 where grow_to() passed 2, so
  // its id differs.
  Block side = child_block(blocks[1], 999);
  ASSERT_TRUE(index_only_add(*chain, side, std::nullopt).ok());
  const Hash256 side_id = block_id(side);
  std::vector<StoreOp> ops;
  PendingBlockData pending;
  ASSERT_TRUE(serve_ops_for_connected(*chain, side, side_id, 2, false, nullptr, pending, ops).ok());
  ASSERT_TRUE(serve_ops_for_connected(*chain, blocks[2], id_at(2), 2, true, nullptr, pending, ops).ok());
  write(ops);
  EXPECT_TRUE(get(serve_votes_key(side_id)).has_value());
  // The record is in the store, as the line above shows, yet the reader returns nothing because
  // the block is not on the active chain.
  EXPECT_FALSE(read_block_votes_record(*chain, side_id)->has_value());
  auto record = read_block_votes_record(*chain, id_at(2));
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_TRUE((*record)->cancels_parent);
  EXPECT_EQ((*record)->commitments, build_block_commitments(blocks[2]));
  // Genesis keeps the record written when the store was made.
  auto genesis = read_block_votes_record(*chain, id_at(0));
  ASSERT_TRUE(genesis.ok() && genesis->has_value());
  EXPECT_FALSE((*genesis)->cancels_parent);
}

TEST_F(ServeTest, LocatorQueries) {
  grow_to(5);
  Hash256 unknown;
  unknown.bytes.fill(0xee);
  struct Case {
    std::vector<Hash256> locator;
    std::size_t count;
    std::vector<Hash256> expected;
  };
  // The first locator entry found on the active chain sets the start: {unknown, 3, 1} skips the
  // unknown id and answers from height 4. With no known entry the answer starts after genesis, and
  // a locator at the tip gives an empty list.
  const std::vector<Case> cases = {
      {{unknown}, 10, {id_at(1), id_at(2), id_at(3), id_at(4), id_at(5)}},
      {{}, 2, {id_at(1), id_at(2)}},
      {{id_at(5)}, 10, {}},
      {{unknown, id_at(3), id_at(1)}, 10, {id_at(4), id_at(5)}},
      {{id_at(0)}, 1, {id_at(1)}},
  };
  for (const Case& c : cases) EXPECT_EQ(locate_after(*chain, c.locator, c.count), c.expected);

  auto one = headers_after_locator(*chain, std::vector<Hash256>{}, 10, 1);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);  // a budget below one header still gives one
  EXPECT_EQ(one->front().header, blocks[1].header);
  Encoder e;
  encode_header_with_proof(one->front(), e);
  // The budget is in encoded bytes; three times the size of the first header fits exactly three,
  // which relies on these headers encoding to equal sizes.
  auto three = headers_after_locator(*chain, std::vector<Hash256>{}, 10, 3 * e.size());
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->size(), 3u);
}

TEST_F(ServeTest, EmptyStakeRootSnapshotIsBuiltNotRead) {
  // No snapshot has been connected here, so the page for this digest cannot come from a stored
  // one.
  const Hash256 digest = stake_root_digest(empty_stake_root());
  auto page = state_snapshot_page(*chain, digest, 0);
  ASSERT_TRUE(page.ok() && page->has_value());
  EXPECT_TRUE((*page)->last);
  ASSERT_TRUE((*page)->head.has_value());
  EXPECT_EQ((*page)->head->stake_root, empty_stake_root());
  EXPECT_FALSE(state_snapshot_page(*chain, digest, 1)->has_value());
}

TEST_F(ServeTest, SnapshotPageFoundByItsStakeRoot) {
  grow_to(10);
  root.count = 3;  // any record other than the empty one
  // Stores the stake root under block 10's id, so that the digest asked for below can be matched
  // to that block.
  write({put_op(ColumnFamily::meta, stake_root_key(id_at(10)), [&] {
    Encoder e;
    encode_stake_root(root, e);
    return std::move(e).take();
  }())});
  PendingBlockData pending;
  connect_snapshot(10, pending);
  auto page = state_snapshot_first_page(*chain, stake_root_digest(root));
  ASSERT_TRUE(page.ok() && page->has_value()) << (page.ok() ? "" : page.error().text());
  // The three default entries the fixture keeps in top.
  EXPECT_EQ((*page)->top_stakes.size(), 3u);
  Hash256 other;
  other.bytes.fill(1);
  EXPECT_FALSE(state_snapshot_page(*chain, other, 0)->has_value());
}

TEST_F(ServeTest, UpgradeSignalsCountTheLastWholePeriod) {
  // Blocks 1 to 142 signal bit 3; the 144-block period is complete only at 144 blocks.
  grow_to(142, nullptr, 5 | (1u << (8 + 3)));
  EXPECT_TRUE(upgrade_signal_counts(*chain).empty());  // 143 blocks
  // Adds block 143, making 144 blocks with genesis. Bit 3 sits at bit 11 of the version, so each
  // added block has version 5 + 2048 = 2053 and its low byte is still 5.
  grow_to(143, nullptr, 5 | (1u << (8 + 3)));
  EXPECT_EQ(upgrade_signal_counts(*chain), std::vector<std::uint8_t>{3});
}

TEST_F(ServeTest, TemplateVersionFollowsTheFormatHeight) {
  NetworkParams p = regtest_params_with_version5_height(5);
  p.deployments.clear();
  // The chain now points at a local, so the pointer is set back below before p goes out of scope;
  // the chain belongs to the fixture and outlives the test body.
  chain->params = &p;
  EXPECT_EQ(template_version_at(*chain, 4), 4u);
  EXPECT_EQ(template_version_at(*chain, 5), 5u);
  chain->params = &regtest_params();
  // Nothing was grown, so the tip is still genesis.
  EXPECT_EQ(tip_filter_root(*chain), blocks[0].header.filter_root);
}

}  // namespace
}  // namespace qmar::chain
