/*
 * Checks how a block commits to its staking changes and how a light record can prove them. The
 * tests derive three lists from a block's transactions, pin their encoding and tagged hash, and
 * find that hash among the merkle leaves after the transactions. A second implementation of the
 * tree climb then rebuilds the root from a BlockCommitments record and the votes, and must agree
 * with block_merkle_root. Most tests start from one fixture block whose transaction positions
 * matter, and the last compares a whole block with fixed hashes.
 */
#include "consensus/block_commitments.h"

#include <gtest/gtest.h>

#include "common/amount.h"
#include "common/tags.h"
#include "consensus/filter.h"
#include "consensus/merkle.h"
#include "consensus/tests/block_fixtures.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

using test::coinbase;
using test::filled_hash;
using test::pay_output;
using test::spend;
using test::stake_output;
using test::transfer;

TxOutput unbonding_output(Amount amount) {
  return TxOutput{amount, filled_hash(0xee), OutputKind::unbonding()};
}

// Neither stakes nor unbonds anything, so such a transaction can reach only the record list. Each
// requested type becomes an extension with a one-byte payload.
Transaction with_records(std::vector<std::uint32_t> types, std::uint8_t spent) {
  Transaction tx = transfer({spend(spent, 0)}, {pay_output(1, 0xa9)});
  tx.version = 3;
  for (std::uint32_t t : types) tx.extensions.push_back(TxExtension{t, {0x01}});
  return tx;
}

// The tests refer to these transactions by position (2 for the stakes, 3 and 4 for the records),
// so a new one belongs at the end. The outpoints to be sorted stand out of order on purpose: 0xc2
// comes before 0xc0, and index 10 before index 2.
Block staking_block() {
  Block b;
  b.header = test::header_v5();
  b.transactions = {
      coinbase({pay_output(10, 0xa1), stake_output(5, 0xa2)}),  // no inputs: skipped
      transfer({spend(0xc2, 10), spend(0xc2, 2)}, {unbonding_output(4), pay_output(1, 0xa3)}),
      transfer({spend(0xc1, 5)}, {stake_output(7, 0xa4), pay_output(1, 0xa5), stake_output(8, 0xa6)}),
      with_records({2, 3}, 0xc3),  // two record extensions: listed once
      with_records({2}, 0xc4),
      with_records({1}, 0xc5),     // not a record type
      transfer({spend(0xc0, 3)}, {unbonding_output(2)}),
      coinbase({stake_output(9, 0xa7)}, 99),  // another transaction without inputs
  };
  return b;
}

TEST(StakeChanges, OfABlock) {
  const Block b = staking_block();
  // Only transactions 1 and 6 have an unbonding output. The 0xc1 input of transaction 2 must stay
  // out, since that transaction only creates stakes.
  const StakeChanges c = stake_changes_of_block(b);
  // Every input of an unbonding transaction, whatever it spent; the whole list sorted, indexes
  // as numbers (2 before 10).
  EXPECT_EQ(c.unbonding_inputs, (std::vector<OutPoint>{{filled_hash(0xc0), 3},
                                                       {filled_hash(0xc2), 2},
                                                       {filled_hash(0xc2), 10}}));
  // A new stake is named by its transaction's txid and its output position. Output 1 is a plain
  // payment, so positions 0 and 2 remain without being renumbered.
  const Hash256 t2 = txid(b.transactions[2]);
  EXPECT_EQ(c.new_stakes, (std::vector<OutPoint>{{t2, 0}, {t2, 2}}));
  EXPECT_EQ(c.record_txids,
            (std::vector<Hash256>{txid(b.transactions[3]), txid(b.transactions[4])}));
}

TEST(StakeChanges, EncodingAndLimits) {
  StakeChanges c;
  // Four different index bytes make the byte order visible: 0x01020304 has to come out as
  // 04030201.
  c.unbonding_inputs = {{filled_hash(0xc1), 0x01020304}};
  c.record_txids = {filled_hash(0xab)};
  Encoder e;
  encode_stake_changes(c, e);
  auto rep = [](const char* byte, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += byte;
    return out;
  };
  EXPECT_EQ(test::hex(e.bytes()), "01000000" + rep("c1", 32) + "04030201" +  // unbonding inputs
                                      "00000000" +                          // new stakes
                                      "01000000" + rep("ab", 32));          // record txids
  auto back = decode_exact(e.bytes(), decode_stake_changes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
  EXPECT_EQ(stake_changes_root(c), tagged_hash(tags::STAKE_CHANGE_V2(), e.bytes()));

  // Puts the oversized count in each list in turn, after zero counts for the lists before it. No
  // elements follow, so too_long shows that the count is refused before an element is read.
  for (int list = 0; list < 3; ++list) {
    SCOPED_TRACE(list);
    Encoder over;
    for (int i = 0; i < list; ++i) over.write_u32(0);
    over.write_u32(27'001);
    EXPECT_EQ(decode_exact(over.bytes(), decode_stake_changes).error(),
              DecodeError::too_long(27'001, 27'000));
  }
}

// Rebuilds the merkle root from a BlockCommitments record and the block's votes alone.
Hash256 root_from_commitments(const BlockCommitments& c, std::span<const BlockVote> votes) {
  // The right-hand end of the tree, from the stake-change leaf to the last leaf, in leaf order.
  // The extensions leaf exists only when the block has extensions, and leaving it out or moving it
  // would shift the leaves after it.
  std::vector<Hash256> right = {merkle_leaf_hash(stake_changes_root(c.stake_changes))};
  if (c.extensions_root) right.push_back(merkle_leaf_hash(*c.extensions_root));
  right.push_back(merkle_leaf_hash(c.attestations_root));
  right.push_back(merkle_leaf_hash(c.evidence_root));
  right.push_back(merkle_leaf_hash(block_votes_root(votes)));
  // Position of right[0] within its level. With 7 leaves and 5 of them known, it starts at 2. The
  // subtraction is unsigned, so leaf_count must not be below the number of known leaves.
  std::size_t i = c.leaf_count - right.size();  // the stake-change leaf
  std::size_t k = 0;
  // The sum is the width of the level, so the climb ends at a single node. For 12 leaves, (i,
  // known nodes) goes (8, 4), (4, 2), (2, 1), (1, 1), (0, 1), and only the step from (1, 1) takes
  // a hash from the path.
  while (i + right.size() > 1) {
    std::vector<Hash256> next;
    std::size_t j = 0;
    // At an odd position right[0] is a right child whose left sibling covers leaves not known
    // here, so the path supplies it. At an even position no outside hash is needed.
    if (i % 2 == 1) {
      next.push_back(merkle_node_hash(c.path.at(k++), right[0]));
      j = 1;
    }
    // A last node without a partner moves up unchanged; it is not hashed with itself.
    for (; j < right.size(); j += 2)
      next.push_back(j + 1 < right.size() ? merkle_node_hash(right[j], right[j + 1]) : right[j]);
    right = std::move(next);
    i /= 2;
  }
  // A path with hashes left over is wrong even if the root matches. One that is too short already
  // throws in at().
  EXPECT_EQ(k, c.path.size());
  return right[0];
}

TEST(BlockCommitments, PathTiesStakeChangesToTheRoot) {
  struct Case {
    const char* name;
    std::size_t txs;
    bool extensions;
    std::uint32_t leaves;
  };
  // The leaf count is the transactions plus four, or plus five with extensions: 8 + 4 = 12 and 11
  // + 5 = 16.
  const Case cases[] = {
      {"one transaction", 1, false, 5},
      {"two transactions with extensions", 2, true, 7},
      {"eight transactions", 8, false, 12},
      {"eleven transactions with extensions", 11, true, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block b = staking_block();
    // Cuts the fixture to its first one or two transactions, keeps all eight, or pads it to eleven
    // with three equal coinbases.
    b.transactions.resize(c.txs, coinbase({pay_output(1, 0x01)}, 7));
    b.votes = {test::vote(0xd1, 1)};
    if (c.extensions) b.extensions = {BlockExtension{5, {9}}};
    const BlockCommitments bc = build_block_commitments(b);
    EXPECT_EQ(bc.leaf_count, c.leaves);
    EXPECT_EQ(bc.extensions_root.has_value(), c.extensions);
    EXPECT_EQ(root_from_commitments(bc, b.votes), block_merkle_root(b));
  }

  // The two cases spelled out: a lone coinbase's leaf hash, and the node over leaves 0 and 1.
  Block one;
  one.transactions = {coinbase({pay_output(1, 0x01)})};
  // With one transaction the stake-change leaf is at position 1, so its left sibling is leaf 0.
  // What lies to its right can be recomputed from the record and the votes, which is why one hash
  // is enough.
  EXPECT_EQ(build_block_commitments(one).path,
            std::vector<Hash256>{merkle_leaf_hash(wtxid(one.transactions[0]))});
  Block two = one;
  two.transactions.push_back(coinbase({pay_output(2, 0x02)}, 2));
  two.extensions = {BlockExtension{5, {9}}};
  // Here the stake-change leaf is at position 2 and pairs with the known extensions leaf. One
  // level up it is at position 1 and needs the node over both transactions.
  EXPECT_EQ(build_block_commitments(two).path,
            std::vector<Hash256>{merkle_node_hash(merkle_leaf_hash(wtxid(two.transactions[0])),
                                                  merkle_leaf_hash(wtxid(two.transactions[1])))});
}

TEST(BlockCommitments, LeavesAndRoots) {
  Block b = staking_block();
  b.transactions.resize(2);
  std::vector<Hash256> leaves = block_merkle_leaves(b, stake_changes_of_block(b));
  ASSERT_EQ(leaves.size(), 6u);  // no extensions
  // Leaves are listed as plain values; merkle_leaf_hash is applied to them later, when the tree is
  // built.
  EXPECT_EQ(leaves[0], wtxid(b.transactions[0]));
  EXPECT_EQ(leaves[2], stake_changes_root(stake_changes_of_block(b)));
  // Empty lists hash their zero count.
  const Bytes zero_count = {0, 0, 0, 0};
  EXPECT_EQ(leaves[5], tagged_hash(tags::VOTES_V1(), zero_count));
  EXPECT_EQ(block_votes_root({}), tagged_hash(tags::VOTES_V1(), zero_count));
  // The stake-change leaf is present even when all three lists are empty.
  Block bare;
  bare.transactions = {coinbase({pay_output(1, 0x01)})};
  leaves = block_merkle_leaves(bare, stake_changes_of_block(bare));
  ASSERT_EQ(leaves.size(), 5u);
  // Three u32 counts of zero, one for each list.
  const Bytes empty_changes(12, 0);
  EXPECT_EQ(leaves[1], tagged_hash(tags::STAKE_CHANGE_V2(), empty_changes));

  // Extensions: count, then type, length and data of each.
  const BlockExtension exts[] = {{5, {0x09, 0x08}}};
  EXPECT_EQ(block_extensions_root(exts),
            tagged_hash(tags::BLOCK_EXT_V1(), test::unhex("01000000" "05000000" "02000000" "0908")));
}

TEST(BlockCommitments, MerkleProofs) {
  const Block b = staking_block();
  const auto leaves = block_merkle_leaves(b, stake_changes_of_block(b));
  auto p = block_merkle_proof(b, 3);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->leaf_count, leaves.size());
  EXPECT_EQ(p->branch, *merkle_branch(leaves, 3));
  // Index 8 is a real leaf, the stake-change one, but proofs are given for transactions only.
  EXPECT_FALSE(block_merkle_proof(b, b.transactions.size()).has_value());
  EXPECT_FALSE(block_merkle_proof(Block{}, 0).has_value());
}

TEST(BlockCommitments, Codec) {
  Block b = staking_block();
  b.extensions = {BlockExtension{5, {9}}};
  const BlockCommitments bc = build_block_commitments(b);
  Encoder e;
  encode_block_commitments(bc, e);
  auto back = decode_exact(e.bytes(), decode_block_commitments);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bc);
  BlockCommitments none = bc;
  none.extensions_root.reset();
  Encoder e2;
  encode_block_commitments(none, e2);
  // Without an extensions root just its 32 bytes go; the flag byte stays to say that it is absent.
  EXPECT_EQ(e2.size(), e.size() - 32);
  EXPECT_EQ(decode_exact(e2.bytes(), decode_block_commitments).value(), none);

  const std::string empty_changes = "000000000000000000000000";
  // 128 hex digits are 64 bytes: the attestations root and the evidence root.
  const std::string roots = std::string(128, '0');
  struct Bad {
    std::string hex;
    DecodeError want;
  };
  // Each input is valid up to the field under test, following the encoding order: the stake-change
  // lists (0x6979 is 27,001), the extensions flag, the two roots, the path count (0x21 is 33),
  // then a leaf count cut to three of its four bytes.
  const Bad bad[] = {
      {"79690000", DecodeError::too_long(27'001, 27'000)},
      {empty_changes + "02", DecodeError::invalid_value("flag")},
      {empty_changes + "00" + roots + "21000000", DecodeError::too_long(33, 32)},
      {empty_changes + "00" + roots + "00000000" "050000", DecodeError::unexpected_end()},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(decode_exact(test::unhex(c.hex), decode_block_commitments).error(), c.want);
  }
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

// A whole block against testdata/block_vectors.py: leaves, merkle root, filter root, id.
TEST(BlockCommitments, KnownOneCoinbaseBlock) {
  Block b;
  b.header = test::header_v5();  // version 5, parent 11..11, time 1,791,849,600, bits 207fffff
  b.transactions = {coinbase({pay_output(5000, 0xaa)})};
  EXPECT_EQ(wtxid(b.transactions[0]),
            *parse_hash_hex("c32c1c4d61063968504d9bf3f429430313589890d9b75a5dc5569984a1215149"));
  // Both roots are header fields, so they have to be set before the header hash and the block id
  // are taken.
  b.header.merkle_root = block_merkle_root(b);
  EXPECT_EQ(b.header.merkle_root,
            *parse_hash_hex("bdce6ec83689cb26ba933a31f6d3ede604fcab718e1843118f0ac8cc10fb4d1c"));
  b.header.filter_root = filter_root(b, Hash256::zero());
  EXPECT_EQ(header_hash(b.header),
            *parse_hash_hex("1a4243889b4e7b5f3b6d0c7f30dc9ec914167a9918995cba6b3432b596fe6021"));
  EXPECT_EQ(block_id(b),
            *parse_hash_hex("263146f6aa5b7f84879ce0a23e802ec9b4fde8c5d41cfd6c75aa5b60f6ebd5f7"));
}

}  // namespace
}  // namespace qmar
