#include "consensus/filter.h"

#include <gtest/gtest.h>

#include "consensus/tests/block_fixtures.h"
#include "testing/test_util.h"

// The one-lock figures are those of testdata/filter_vectors.py.

namespace qmar {
namespace {

using test::coinbase;
using test::filled_hash;
using test::pay_output;
using test::spend;
using test::transfer;

TEST(BlockFilter, LoneCoinbaseOutput) {
  Block b;
  b.header = test::header_v5();  // parent 11..11
  b.transactions = {coinbase({pay_output(50, 0xaa)})};
  const BlockFilter f = build_block_filter(b);
  EXPECT_EQ(f.element_count, 1u);
  EXPECT_EQ(test::hex(f.data), "8467d8");
  // As the genesis block would chain it: over 32 zero bytes.
  EXPECT_EQ(filter_root(b, Hash256::zero()),
            *parse_hash_hex("7d44246096fac22636e38e1a33b64554a315b53f589f4451a92a49820f3df6cc"));
}

TEST(BlockFilter, Elements) {
  Block b;
  b.header = test::header_v5();
  TxOutput data{0, filled_hash(0xdd), OutputKind::data({1, 2})};
  b.transactions = {
      coinbase({pay_output(50, 0xaa), data}),                               // no outpoint
      transfer({spend(0xc1, 0), spend(0xc1, 0x0100)}, {pay_output(1, 0xaa)}),  // the lock again
  };
  const FilterElements e = block_filter_elements(b);
  EXPECT_EQ(e.locks, std::vector<Hash256>{filled_hash(0xaa)});
  ASSERT_EQ(e.outpoints.size(), 2u);
  std::string txid_hex;
  for (int k = 0; k < 32; ++k) txid_hex += "c1";
  // The outpoint encodings: the txid, then the index as a u32 little-endian.
  EXPECT_EQ(test::hex(Bytes(e.outpoints[0].begin(), e.outpoints[0].end())), txid_hex + "00000000");
  EXPECT_EQ(test::hex(Bytes(e.outpoints[1].begin(), e.outpoints[1].end())), txid_hex + "00010000");
  EXPECT_EQ(build_block_filter(b).element_count, 3u);
}

// The filter read straight off the block is the one built of the block's element lists,
// for blocks of many transactions with repeated locks and outpoints and data outputs among
// the rest, and for blocks whose elements are all of one kind or none.
TEST(BlockFilter, IsTheFilterOfItsElementLists) {
  auto lock = [](std::uint32_t i) {
    Hash256 h = filled_hash(0x3c);
    for (int k = 0; k < 4; ++k) h.bytes[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (8 * k));
    return h;
  };
  const TxOutput data{0, filled_hash(0xdd), OutputKind::data({1, 2})};
  Block many;  // 2,401 elements, a third of them repeats
  many.transactions = {coinbase({pay_output(50, 0xaa), data})};
  for (std::uint32_t i = 0; i < 600; ++i) {
    Transaction tx = transfer({spend(static_cast<std::uint8_t>(i % 50), i % 100), spend(0xc1, i)},
                              {TxOutput{1, lock(i % 300), OutputKind::pay()}, TxOutput{2, lock(i + 1'000), OutputKind::pay()}});
    if (i % 5 == 0) tx.outputs.insert(tx.outputs.begin(), data);
    many.transactions.push_back(std::move(tx));
  }
  Block locks_only;
  locks_only.transactions = {coinbase({data, pay_output(50, 0xaa), pay_output(5, 0xab), pay_output(5, 0xaa)})};
  Block outpoints_only;
  outpoints_only.transactions = {coinbase({data}), transfer({spend(0xc1, 0), spend(0xc2, 7), spend(0xc1, 0)}, {data})};
  Block none;
  none.transactions = {coinbase({data})};
  struct Case {
    const char* name;
    Block& block;
    std::uint32_t distinct;
  };
  const Case cases[] = {{"many", many, 1 + 300 + 600 + 100 + 600}, {"locks only", locks_only, 2},
                        {"outpoints only", outpoints_only, 2}, {"none", none, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.block.header = test::header_v5();
    const BlockFilter f = build_block_filter(c.block);
    EXPECT_EQ(f.element_count, c.distinct);
    EXPECT_TRUE(f == build_filter_from_elements(c.block.header.parent, block_filter_elements(c.block)));
  }
}

}  // namespace
}  // namespace qmar
