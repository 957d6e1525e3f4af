// The pool queries over a node whose pool holds what a peer or RPC gave it.
#include <gtest/gtest.h>

#include "common/address.h"
#include "node/net/block_intake.h"
#include "node/net/tests/intake_rig.h"
#include "node/net/tx_intake.h"
#include "node/rpc/chain_methods.h"
#include "node/rpc/coin_methods.h"

namespace qmar::rpc {
namespace {

// Pools two payments, checks the list, the count and one entry, then confirms one payment in a
// block and checks that it alone leaves the pool.
TEST(PoolQueries, ListEntryAndCount) {
  test::IntakeRig rig;
  rig.feed(3);
  // An empty pool is answered with an empty array and a count of 0, not with null or an error.
  EXPECT_EQ(get_raw_mempool(*rig.node).value(), Json::array());
  EXPECT_EQ(get_blockchain_info(*rig.node).value()["mempool_transactions"], 0);

  const auto coins = rig.source.spendable();
  // Each payment spends a coin of its own, so the two don't conflict and both can be pooled at
  // once.
  ASSERT_GE(coins.size(), 2u);
  const Transaction a = rig.source.pay(coins[0].first, coins[0].second, test::fixture_lock(3), 5'000);
  const Transaction b = rig.source.pay(coins[1].first, coins[1].second, test::fixture_lock(4), 7'000);
  ASSERT_TRUE(submit_transaction(*rig.node, a, std::nullopt).ok());
  ASSERT_TRUE(submit_transaction(*rig.node, b, std::nullopt).ok());

  // Every pooled txid in ascending byte order.
  std::vector<Hash256> ids{txid(a), txid(b)};
  // Which txid is smaller depends on the hashes, not on the order of submission, so the expected
  // order has to be worked out here.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(get_raw_mempool(*rig.node).value(), (Json::array({hex_string(ids[0]), hex_string(ids[1])})));
  EXPECT_EQ(get_blockchain_info(*rig.node).value()["mempool_transactions"], 2);

  const Json entry = get_mempool_entry(*rig.node, txid(b)).value();
  EXPECT_EQ(entry["txid"], hex_string(txid(b)));
  // The fee is the last argument given to pay for this transaction, 7'000, and not the 5'000 of
  // the other one.
  EXPECT_EQ(entry["fee_units"], 7'000);
  ASSERT_EQ(entry["outputs"].size(), b.outputs.size());
  EXPECT_EQ(entry["outputs"][0]["amount_units"], b.outputs[0].amount);
  EXPECT_EQ(entry["outputs"][0]["address"],
            encode_address(rig.node->params.address_prefix, b.outputs[0].lock).value());

  // Once confirmed, not pooled: null.
  test::BlockContents contents;
  contents.transactions.push_back(b);
  ASSERT_TRUE(accept_block(*rig.node, rig.mine(contents), std::nullopt).ok());
  EXPECT_EQ(get_mempool_entry(*rig.node, txid(b)).value(), Json(nullptr));
  // The other payment spends a different coin, so the block leaves it pooled.
  EXPECT_EQ(get_raw_mempool(*rig.node).value(), Json::array({hex_string(txid(a))}));
}

}  // namespace
}  // namespace qmar::rpc
