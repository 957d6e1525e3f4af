/*
 * Exercises the reads made against a chain: locators, active-chain membership, ancestors along a
 * branch, and the coins, blocks, stakes and merged proofs kept in its store. QueryWorld fills the
 * in-memory index and active list by hand and writes raw records through the store, so a test can
 * set up states that disagree, such as an entry claiming a proof the store lacks. The checks keep
 * three outcomes apart: a coin or block that is absent gives an empty optional, a damaged record
 * is a corruption error, and a failed read is a store error.
 */
#include "node/chain/chain_queries.h"

#include <gtest/gtest.h>

#include <memory>

#include "consensus/genesis.h"
#include "node/chain/memory_store.h"
#include "node/chain/store_keys.h"
#include "testing/test_util.h"

namespace qmar::chain {
namespace {

using test::filled_hash;

// Synthetic ids: the active block at height h is id_at(h); side-branch ids start at 0x80.
Hash256 id_at(std::uint64_t h, std::uint8_t branch = 0) {
  Hash256 id;
  // The branch number sits in byte 0 and the height little-endian in bytes 1 to 8, so id_at(4)
  // begins 00 04 and id_at(4, 0x80) begins 80 04.
  id.bytes[0] = branch;
  for (int i = 0; i < 8; ++i) id.bytes[1 + i] = static_cast<std::uint8_t>(h >> (8 * i));
  return id;
}

// A chain over a memory store, its index and active chain made by hand.
struct QueryWorld {
  // Held by the test as well as by the store inside chain, so failure switches can be set after
  // the chain is built. It is declared before chain because chain's initializer reads it.
  std::shared_ptr<MemoryStore::Data> data = std::make_shared<MemoryStore::Data>();
  Chain chain{std::make_unique<MemoryStore>(data), regtest_params()};

  // Writes only the index entry, replacing one already held under the id; a block or proof record
  // needs a separate put.
  void index(const Hash256& id, const Hash256& parent, std::uint64_t height, bool has_proof = false) {
    IndexEntry e;
    e.header.parent = parent;
    e.height = height;
    e.has_proof = has_proof;
    e.work_hash = filled_hash(static_cast<std::uint8_t>(height));
    // Byte 31 carries the branch number, so a side block and the active block at one height differ
    // in work hash. Otherwise BranchAncestors could not tell which of the two was returned.
    e.work_hash.bytes[31] = id.bytes[0];
    chain.index.insert_or_assign(id, e);
  }

  // An active chain of heights 0 ..= tip.
  void active_to(std::uint64_t tip) {
    chain.active.clear();
    for (std::uint64_t h = 0; h <= tip; ++h) {
      index(id_at(h), h == 0 ? Hash256{} : id_at(h - 1), h);
      chain.active.push_back(id_at(h));
    }
  }

  // A side branch forking off the active block at `fork`, `length` blocks long.
  void branch_from(std::uint64_t fork, std::uint64_t length, std::uint8_t branch = 0x80) {
    for (std::uint64_t k = 1; k <= length; ++k)
      index(id_at(fork + k, branch), k == 1 ? id_at(fork) : id_at(fork + k - 1, branch), fork + k);
  }

  void put(ColumnFamily column, Bytes key, Bytes value) {
    ASSERT_TRUE(chain.store->store_write({put_op(column, std::move(key), std::move(value))}).ok());
  }
};

struct LocatorCase {
  std::uint64_t tip;
  std::vector<std::uint64_t> heights;
};

TEST(ChainQueries, LocatorVectors) {
  // Ten heights come one apart, then the gap doubles from 2 until a step would pass below 0, and 0
  // closes the list. From 100 that is 100 to 91, then 89, 85, 77, 61 and 29; a gap of 64 no longer
  // fits, so 0 follows. From 9 the tenth height is already 0 and is not added again.
  const LocatorCase cases[] = {
      {0, {0}},
      {9, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {10, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {100, {100, 99, 98, 97, 96, 95, 94, 93, 92, 91, 89, 85, 77, 61, 29, 0}},
      {1000, {1000, 999, 998, 997, 996, 995, 994, 993, 992, 991, 989, 985, 977, 961, 929, 865, 737, 481, 0}},
  };
  for (const LocatorCase& c : cases) {
    SCOPED_TRACE(c.tip);
    EXPECT_EQ(block_locator_heights(c.tip), c.heights);
    QueryWorld w;
    w.active_to(c.tip);
    std::vector<Hash256> ids;
    for (std::uint64_t h : c.heights) ids.push_back(id_at(h));
    EXPECT_EQ(block_locator(w.chain), ids);
  }
  // The largest height still ends at genesis, once.
  const auto far = block_locator_heights(UINT64_MAX);
  EXPECT_EQ(far.back(), 0u);
  // The first ten heights plus at most one per doubling of a 64-bit gap bound the list; a gap that
  // wrapped to 0 would never reach genesis.
  EXPECT_LT(far.size(), 10u + 65u);
}

TEST(ChainQueries, ActiveChainMembership) {
  QueryWorld w;
  w.active_to(5);
  w.branch_from(2, 3);
  EXPECT_TRUE(is_on_active_chain(w.chain, id_at(4)));
  EXPECT_TRUE(is_on_active_chain(w.chain, id_at(0)));
  EXPECT_FALSE(is_on_active_chain(w.chain, id_at(4, 0x80)));  // a side block at an active height
  EXPECT_FALSE(is_on_active_chain(w.chain, id_at(9)));        // not indexed
  EXPECT_NE(get_index_entry(w.chain, id_at(3, 0x80)), nullptr);
  EXPECT_EQ(get_index_entry(w.chain, id_at(9)), nullptr);
  EXPECT_EQ(indexed_header(w.chain, id_at(3, 0x80)).value().parent, id_at(2));
  auto gap = indexed_header(w.chain, id_at(9));
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().text(), "chain data is corrupt: block index has a gap");
}

TEST(ChainQueries, BranchAncestors) {
  QueryWorld w;
  w.active_to(6);
  w.branch_from(2, 3);  // side blocks at heights 3, 4, 5
  const Hash256 side_tip = id_at(5, 0x80);
  struct Case {
    const char* name;
    Hash256 tip;
    std::uint64_t tip_height;
    std::uint64_t h;
    std::optional<Hash256> want;
  };
  // Heights above the fork at 2 differ between the branches and lower ones are shared, so the side
  // tip gives id_at(3, 0x80) at height 3 but id_at(1) at height 1. An unindexed tip still answers
  // for its own height, since the caller supplied that id, while a lower height needs a parent
  // link from the index.
  const Case cases[] = {
      {"active, at the tip", id_at(6), 6, 6, id_at(6)},
      {"active, below", id_at(6), 6, 1, id_at(1)},
      {"active block below the tip as the top", id_at(4), 4, 2, id_at(2)},
      {"above the tip", id_at(6), 6, 7, std::nullopt},
      {"side, at its tip", side_tip, 5, 5, side_tip},
      {"side, on the branch", side_tip, 5, 3, id_at(3, 0x80)},
      {"side, below the fork", side_tip, 5, 1, id_at(1)},
      {"side, above its tip", side_tip, 5, 6, std::nullopt},
      {"unknown tip, its own height", filled_hash(0xee), 5, 5, filled_hash(0xee)},
      {"unknown tip, below", filled_hash(0xee), 5, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(branch_ancestor_id(w.chain, c.tip, c.tip_height, c.h), c.want);
    const ChainBranchView view(w.chain, c.tip, c.tip_height);
    const BranchView& as_rules_see_it = view;
    EXPECT_EQ(as_rules_see_it.branch_ancestor_id(c.h), c.want);
    // An ancestor id does not guarantee a work hash: filled_hash(0xee) is returned at its own
    // height but has no index entry, so the expected work stays empty.
    std::optional<Hash256> work;
    if (c.want) {
      if (const IndexEntry* e = get_index_entry(w.chain, *c.want)) work = e->work_hash;
    }
    EXPECT_EQ(as_rules_see_it.branch_work_hash_at(c.h), work);
  }
}

TEST(ChainQueries, MergedProofs) {
  QueryWorld w;
  w.active_to(2);
  w.index(id_at(3), id_at(2), 3, /*has_proof=*/true);
  w.index(id_at(4), id_at(3), 4, /*has_proof=*/true);
  // A stray record beside a block whose entry says it has no proof is never read.
  w.put(ColumnFamily::proofs, id_key(id_at(1)), Bytes{0xff});
  Encoder proof;
  encode_pow_proof(PowProof::none(), proof);
  w.put(ColumnFamily::proofs, id_key(id_at(3)), proof.bytes());

  EXPECT_EQ(read_merged_proof(w.chain, id_at(1)).value(), std::nullopt);
  EXPECT_EQ(read_merged_proof(w.chain, id_at(3)).value(), PowProof::none());
  // The index entry decides what a lacking record means: has_proof without a record is corrupt
  // data, while an id outside the index is an Orphan error, not an empty answer.
  auto missing = read_merged_proof(w.chain, id_at(4));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "chain data is corrupt: a merged block has no stored proof");
  auto unknown = read_merged_proof(w.chain, id_at(9));
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().is(ChainError::Kind::Orphan));

  w.put(ColumnFamily::proofs, id_key(id_at(3)), Bytes{0x09});
  auto bad = read_merged_proof(w.chain, id_at(3));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "chain data is corrupt: invalid value: unsupported proof-of-work proof");
}

Coin coin_of(std::uint8_t owner, Amount amount) {
  Coin c;
  c.output.amount = amount;
  c.output.lock = filled_hash(owner);
  c.height = 3;
  return c;
}

TEST(ChainQueries, CoinsAndBlocks) {
  QueryWorld w;
  const OutPoint a{filled_hash(1), 0}, b{filled_hash(1), 1}, c{filled_hash(2), 0};
  // b is written before a, so the check on mine[0] passes only if the listing follows key order,
  // not the order of writing.
  w.put(ColumnFamily::utxo, outpoint_key(b), encode_coin(coin_of(7, 20)));
  w.put(ColumnFamily::utxo, outpoint_key(a), encode_coin(coin_of(7, 10)));
  w.put(ColumnFamily::utxo, outpoint_key(c), encode_coin(coin_of(8, 30)));

  EXPECT_EQ(get_coin(w.chain, a).value(), coin_of(7, 10));
  EXPECT_EQ(get_coin(w.chain, OutPoint{filled_hash(3), 0}).value(), std::nullopt);
  const auto mine = coins_of_owner(w.chain, filled_hash(7)).value();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].first, a);  // key order
  EXPECT_EQ(mine[1].second, coin_of(7, 20));
  EXPECT_TRUE(coins_of_owner(w.chain, filled_hash(9)).value().empty());

  const Block genesis = build_genesis_block(regtest_params());
  w.put(ColumnFamily::blocks, id_key(block_id(genesis)), encode_block(genesis));
  EXPECT_EQ(read_block(w.chain, block_id(genesis)).value(), genesis);
  EXPECT_EQ(read_block(w.chain, filled_hash(5)).value(), std::nullopt);

  // One byte too many in a stored coin.
  Bytes longer = encode_coin(coin_of(7, 10));
  longer.push_back(0);
  w.put(ColumnFamily::utxo, outpoint_key(a), longer);
  const std::string trailing = "chain data is corrupt: trailing bytes after value";
  EXPECT_EQ(get_coin(w.chain, a).error().text(), trailing);
  // The damaged coin was stored for owner 7, yet asking for owner 8 fails too: the listing does
  // not skip a record it cannot decode, whoever it belongs to.
  EXPECT_EQ(coins_of_owner(w.chain, filled_hash(8)).error().text(), trailing);
  Bytes block_bytes = encode_block(genesis);
  block_bytes.push_back(0);
  w.put(ColumnFamily::blocks, id_key(block_id(genesis)), block_bytes);
  EXPECT_EQ(read_block(w.chain, block_id(genesis)).error().text(), trailing);
}

TEST(ChainQueries, ListingsFailWholeAndStoreFailuresAreStore) {
  QueryWorld w;
  StakeEntry stake;
  stake.amount = 5;
  Encoder e;
  encode_stake_entry(stake, e);
  w.put(ColumnFamily::stakes, outpoint_key(OutPoint{filled_hash(1), 0}), e.bytes());
  ASSERT_EQ(list_stakes(w.chain).value().size(), 1u);
  w.put(ColumnFamily::stakes, outpoint_key(OutPoint{filled_hash(2), 0}), Bytes{1, 2, 3});
  auto bad = list_stakes(w.chain);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "chain data is corrupt: unexpected end of input");

  // A key that is not an outpoint fails the owner listing too.
  w.put(ColumnFamily::utxo, Bytes{1}, encode_coin(coin_of(7, 1)));
  EXPECT_EQ(coins_of_owner(w.chain, filled_hash(7)).error().text(), "chain data is corrupt: unexpected end of input");

  // fail_get acts on reads by key and fail_iterate on listings, hence the two messages. The Store
  // kind keeps a failed read apart from an absent coin.
  w.data->fail_get = true;
  auto read = get_coin(w.chain, OutPoint{});
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().is(ChainError::Kind::Store));
  EXPECT_EQ(read.error().message(), "injected read failure");
  EXPECT_TRUE(read_block(w.chain, filled_hash(1)).error().is(ChainError::Kind::Store));
  w.data->fail_iterate = true;
  EXPECT_EQ(list_stakes(w.chain).error().message(), "injected iteration failure");
  EXPECT_EQ(coins_of_owner(w.chain, filled_hash(7)).error().message(), "injected iteration failure");

  // A read that fails after the first stake is met fails the listing, never a shorter list.
  w.data->fail_iterate = false;
  // The second stored stake is still the malformed one, so the message also shows that the store's
  // failure, not a decoding error, ended the listing.
  w.data->fail_scan_at = 2;
  auto cut = list_stakes(w.chain);
  ASSERT_FALSE(cut.ok()) << "a failed read gave " << cut.value().size() << " stakes";
  EXPECT_EQ(cut.error().message(), "injected iteration failure");
}

TEST(ChainQueries, HeaderWithProofHash) {
  HeaderWithProof value;
  value.header = build_genesis_block(regtest_params()).header;
  Encoder header, proof;
  encode_header(value.header, header);
  encode_pow_proof(value.pow_proof, proof);
  // The hash covers the two encodings end to end, header first, with nothing between them.
  Bytes both = header.bytes();
  both.insert(both.end(), proof.bytes().begin(), proof.bytes().end());
  EXPECT_EQ(both.size(), 218u);  // 217 header bytes and the tag of "no proof"
  EXPECT_EQ(hash_header_with_proof(value), sha256d(both));
}

}  // namespace
}  // namespace qmar::chain
