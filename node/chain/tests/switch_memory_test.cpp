// What a tip switch holds in memory while it is worked out, until its plan is committed: the
// records it will write and a change for every coin its blocks create or spend. Its blocks are
// decoded one at a time and dropped, and its coins are kept encoded, so a plan of many blocks
// stays within a small multiple of their stored bytes (decoded, it would hold some 18 times).
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>

#include "node/chain/commit.h"
#include "node/chain/tip_choice.h"
#include "node/chain/tip_switch.h"
#include "testing/chain/forwarding_store.h"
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

// Two branches of 21 and 20 near-full blocks from one fork, the shorter one active: the
// switch to the other's tip takes 41 near-full blocks off and on.
struct FullBranches {
  static constexpr std::size_t N = 20;
  test::ChainFixture f;
  Hash256 other_tip;
  std::size_t encoded = 0;  // the 41 blocks' bytes

  explicit FullBranches(test::FixtureStore store = test::FixtureStore::rocksdb) : f(store) {
    f.mine_many(3);
    {
      const auto coin = f.spendable().front();
      const std::size_t outs = 11 * (N + 1) + 10;
      const Amount each = (coin.second.output.amount - 10'000) / outs;
      test::BlockContents fan;
      fan.transactions.push_back(
          f.spend({coin}, std::vector<TxOutput>(outs, TxOutput{each, coin.second.output.lock, OutputKind::pay()})));
      f.mine(fan);
    }
    const Hash256 fork = f.chain().tip_id();
    std::vector<std::pair<OutPoint, Coin>> coins_a;
    for (auto& c : f.spendable())
      if (c.second.output.amount < COIN) coins_a.push_back(c);
    if (coins_a.size() < 11 * (N + 1)) std::abort();
    auto coins_b = coins_a;

    for (std::size_t i = 0; i <= N; ++i) encoded += encode_block(f.mine(near_full_block(f, coins_a, 1))).size();
    other_tip = f.chain().tip_id();
    SwitchOutcome down = switch_tip(f.chain(), fork);
    if (down.kind != SwitchOutcome::Kind::Planned || !commit_state_changes(f.chain(), std::move(*down.plan)).ok())
      std::abort();
    for (std::size_t i = 0; i < N; ++i) encoded += encode_block(f.mine(near_full_block(f, coins_b, 2))).size();
  }
};

// The switch is planned and the heap its plan holds compared with the blocks' encoded size.
TEST(TipSwitchMemory, APlanHoldsLittleMoreThanItsBlocksBytes) {
  FullBranches b;
  malloc_trim(0);
  const std::size_t before = heap_in_use();
  SwitchOutcome planned = switch_tip(b.f.chain(), b.other_tip);
  ASSERT_EQ(planned.kind, SwitchOutcome::Kind::Planned) << planned.error.text();
  const std::size_t held = heap_in_use() - before;
  std::printf("%zu blocks, %zu bytes encoded; the plan holds %zu bytes (%zu coin changes)\n", 2 * FullBranches::N + 1,
              b.encoded, held, planned.plan->coin_changes.size());
  EXPECT_LT(held, 4 * b.encoded);
}

// The heap in use as each batch goes to the store: the plan and the batch built from it are
// both held then, the peak of a switch.
class HeapAtWrites final : public test::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::size_t peak = 0;
  std::size_t writes = 0;
  Result<void, StoreError> store_write(const std::vector<StoreOp>& ops) override {
    peak = std::max(peak, heap_in_use());
    ++writes;
    return m_inner->store_write(ops);
  }
};

// The same switch over the limit of one plan goes in stages, and its peak is that of a
// stage: a whole plan of these 41 blocks holds about three times their bytes and its batch
// as much again, where stages of four peak well below their bytes once. The store is kept in
// memory here: RocksDB's block cache and write buffer would fill with what the switch reads
// and writes up to their own configured sizes, bounded but large enough to hide a stage.
TEST(TipSwitchMemory, ASwitchInStagesPeaksAtAStageNotAtTheWhole) {
  FullBranches b(test::FixtureStore::memory);
  constexpr std::uint64_t STAGE = 4;
  b.f.chain().switch_stage_blocks = STAGE;
  auto* watch = new HeapAtWrites(std::move(b.f.chain().store));
  b.f.chain().store.reset(watch);
  malloc_trim(0);
  const std::size_t before = heap_in_use();
  auto change = choose_and_commit_tip(b.f.chain(), b.other_tip);
  ASSERT_TRUE(change.ok()) << change.error().text();
  ASSERT_TRUE(change->has_value());
  ASSERT_EQ(b.f.chain().tip_id(), b.other_tip);
  const std::size_t peak = watch->peak > before ? watch->peak - before : 0;
  std::printf("%zu blocks, %zu bytes encoded, in %zu stages; the peak at a batch is %zu bytes above the start\n",
              2 * FullBranches::N + 1, b.encoded, watch->writes, peak);
  EXPECT_EQ(watch->writes, (2 * FullBranches::N + 1 + STAGE - 1) / STAGE);
  EXPECT_LT(peak, b.encoded);
}

}  // namespace
}  // namespace qmar::chain
