// What a tip switch holds in memory while it is worked out, until its plan is committed: the
// records it will write and a change for every coin its blocks create or spend. Its blocks are
// decoded one at a time and dropped, and its coins are kept encoded, so a plan of many blocks
// stays within a small multiple of their stored bytes (decoded, it would hold some 18 times).
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>

#include "node/chain/commit.h"
#include "node/chain/tip_switch.h"
#include "testing/chain/chain_fixture.h"

namespace qmar::chain {
namespace {

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Eleven payments, each of one coin into 2000 outputs: a block of about 970 kB.
test::BlockContents near_full_block(test::ChainFixture& f, std::vector<std::pair<OutPoint, Coin>>& coins,
                                    std::uint8_t tag) {
  test::BlockContents c;
  for (int t = 0; t < 11 && !coins.empty(); ++t) {
    const auto coin = coins.back();
    coins.pop_back();
    const Amount each = (coin.second.output.amount - 10'000) / 2000;
    c.transactions.push_back(f.spend({coin}, std::vector<TxOutput>(2000, TxOutput{each, test::fixture_lock(tag), OutputKind::pay()})));
  }
  return c;
}

// Two branches of 20 and 21 near-full blocks from one fork; the switch between them is
// planned and its heap held by the plan compared with the blocks' encoded size.
TEST(TipSwitchMemory, APlanHoldsLittleMoreThanItsBlocksBytes) {
  constexpr std::size_t N = 20;
  test::ChainFixture f;
  f.mine_many(3);
  {
    const auto coin = f.spendable().front();
    const std::size_t outs = 11 * (N + 1) + 10;
    const Amount each = (coin.second.output.amount - 10'000) / outs;
    test::BlockContents fan;
    fan.transactions.push_back(f.spend({coin}, std::vector<TxOutput>(outs, TxOutput{each, coin.second.output.lock, OutputKind::pay()})));
    f.mine(fan);
  }
  const Hash256 fork = f.chain().tip_id();
  std::vector<std::pair<OutPoint, Coin>> coins_a;
  for (auto& c : f.spendable())
    if (c.second.output.amount < COIN) coins_a.push_back(c);
  ASSERT_GE(coins_a.size(), 11 * (N + 1));
  auto coins_b = coins_a;

  std::size_t encoded = 0;
  for (std::size_t i = 0; i < N; ++i) encoded += encode_block(f.mine(near_full_block(f, coins_a, 1))).size();
  const Hash256 tip_a = f.chain().tip_id();
  {
    SwitchOutcome down = switch_tip(f.chain(), fork);
    ASSERT_EQ(down.kind, SwitchOutcome::Kind::Planned) << down.error.text();
    ASSERT_TRUE(commit_state_changes(f.chain(), std::move(*down.plan)).ok());
  }
  for (std::size_t i = 0; i <= N; ++i) encoded += encode_block(f.mine(near_full_block(f, coins_b, 2))).size();

  malloc_trim(0);
  const std::size_t before = heap_in_use();
  SwitchOutcome planned = switch_tip(f.chain(), tip_a);
  ASSERT_EQ(planned.kind, SwitchOutcome::Kind::Planned) << planned.error.text();
  const std::size_t held = heap_in_use() - before;
  std::printf("%zu blocks, %zu bytes encoded; the plan holds %zu bytes (%zu coin changes)\n", 2 * N + 1, encoded, held,
              planned.plan->coin_changes.size());
  EXPECT_LT(held, 4 * encoded);
}

}  // namespace
}  // namespace qmar::chain
