// When a coin counts as spendable: the transaction rules' maturity and, for an unbonding
// output, the pool's own unlock rule as well.
#include "node/rpc/coin_methods.h"

#include <gtest/gtest.h>

namespace qmar::rpc {
namespace {

Coin coin(OutputKind kind, std::uint64_t height, bool coinbase = false) {
  Coin c;
  c.output.kind = std::move(kind);
  c.output.amount = 5;
  c.height = height;
  c.coinbase = coinbase;
  return c;
}

TEST(CoinSpendable, MaturityAndTheUnlockRule) {
  const NetworkParams& params = regtest_params();
  ASSERT_EQ(params.coinbase_maturity, 100u);
  ASSERT_EQ(params.unlock_delay_blocks, 31u);
  struct Case {
    const char* what;
    Coin c;
    std::uint64_t tip;
    bool unlock_finished;
    bool spendable;
  };
  const Case cases[] = {
      {"coinbase at depth 99", coin(OutputKind::pay(), 10, true), 108, true, false},
      {"coinbase at depth 100", coin(OutputKind::pay(), 10, true), 109, true, true},
      {"plain pay in the tip", coin(OutputKind::pay(), 50, false), 50, true, true},
      {"stake", coin(OutputKind::stake_of({}), 1, false), 1000, true, false},
      {"unbonding below the delay", coin(OutputKind::unbonding(), 10, false), 39, true, false},
      {"unbonding at the delay", coin(OutputKind::unbonding(), 10, false), 40, true, true},
      // Old enough by depth, but the finality state still holds it: the pool would refuse it.
      {"unbonding held by the finality state", coin(OutputKind::unbonding(), 10, false), 5000, false, false},
      {"data", coin(OutputKind::data({1}), 1, false), 1000, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(coin_spendable(params, c.tip, c.c, c.unlock_finished), c.spendable) << c.what;
}

TEST(CoinDepth, TipBlockIsDepthOne) {
  EXPECT_EQ(coin_depth(7, coin(OutputKind::pay(), 7)), 1u);
  EXPECT_EQ(coin_depth(7, coin(OutputKind::pay(), 0)), 8u);
  EXPECT_EQ(coin_depth(7, coin(OutputKind::pay(), 9)), 0u);
}

}  // namespace
}  // namespace qmar::rpc
