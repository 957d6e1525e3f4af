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

}  // namespace
}  // namespace qmar
