/*
 * Checks the byte layout of a coin, and the order, lookup and removal of coins in a view.
 */
#include "consensus/coin.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace qmar {
namespace {

TEST(Coin, EncodingAndFlag) {
  Coin c;
  c.output.amount = 0x0102030405060708;
  c.output.lock.bytes.fill(0xab);
  c.height = 300;
  c.coinbase = true;
  // amount, lock, kind 0 (pay), height, flag.
  Bytes bytes = encode_coin(c);
  // The amount's bytes all differ, so a wrong byte order would show; 300 is 0x012c, low byte
  // first. The whole is 8 + 32 + 1 + 8 + 1 = 50 bytes.
  EXPECT_EQ(test::hex(bytes), "0807060504030201" + test::hex(Bytes(32, 0xab)) + "00" + "2c01000000000000" + "01");
  EXPECT_EQ(*decode_exact(bytes, decode_coin), c);

  bytes.back() = 2;
  EXPECT_EQ(decode_exact(bytes, decode_coin).error(), DecodeError::invalid_value("coinbase flag must be 0 or 1"));
  bytes.pop_back();
  EXPECT_EQ(decode_exact(bytes, decode_coin).error(), DecodeError::unexpected_end());
}

TEST(Coin, ViewIsOrderedByTxidThenIndex) {
  CoinView view;
  // Index 256 against 5 tells numeric order from order by little-endian bytes, where 256 (00 01)
  // would come before 5 (05 00).
  OutPoint a{Hash256{}, 5}, b{Hash256{}, 256}, c;
  c.txid.bytes[0] = 1;
  insert_coin(view, c, Coin{{}, 3, false});
  insert_coin(view, b, Coin{{}, 2, false});
  insert_coin(view, a, Coin{{}, 1, false});
  std::vector<std::uint64_t> heights;
  for (const auto& [op, coin] : view) heights.push_back(coin.height);
  EXPECT_EQ(heights, (std::vector<std::uint64_t>{1, 2, 3}));

  EXPECT_EQ(find_coin(view, b)->height, 2u);
  EXPECT_EQ(remove_coin(view, b)->height, 2u);
  EXPECT_FALSE(find_coin(view, b));
  EXPECT_FALSE(remove_coin(view, b));
}

}  // namespace
}  // namespace qmar
