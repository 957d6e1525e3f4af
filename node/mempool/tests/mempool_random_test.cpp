// Random runs of admissions, blocks that confirm or beat pooled transactions, blocks taken
// off the tip and evictions from a small pool: after every step the indexes agree and every
// pooled transaction is valid on the tip.
#include <gtest/gtest.h>

#include <random>

#include "node/chain/chain_queries.h"
#include "node/chain/commit.h"
#include "node/chain/tip_switch.h"
#include "node/mempool/mempool.h"
#include "testing/chain/chain_fixture.h"

namespace qmar::mempool {
namespace {

using test::ChainFixture;

// Recomputes each pooled transaction's fee against the tip and compares it with the fee the pool
// recorded. A failed ASSERT returns from this helper only, so a caller that must stop has to check
// for it.
void expect_valid_on_tip(const Mempool& pool, chain::Chain& chain, int step) {
  ASSERT_EQ(pool.consistency_fault(), "") << "step " << step;
  for (const auto& id : pool.txids()) {
    auto fee = check_against_tip(*pool.transaction(id), chain);
    ASSERT_TRUE(fee.ok()) << "step " << step << ": " << fee.error().text();
    EXPECT_EQ(*fee, *pool.entry_fee(id));
  }
}

// Each step draws one action: about six in ten offer a payment, three in ten add a block and one
// in ten takes the tip off. The fixed seed makes the draws repeat from run to run, and the step
// number in a failure message tells where to look.
TEST(MempoolRandom, AdmissionsTipChangesAndEvictions) {
  ChainFixture f;
  f.mine_many(4);
  std::mt19937_64 rng(20261219);
  // Room for a handful of payments, so that eviction and "full" happen often.
  Mempool pool(500);
  // Blocks are taken off only above this height, so the chain mined at the start stays; at this
  // height such a step changes nothing and only runs the checks.
  const std::uint64_t base_height = f.height();
  int connects = 0, disconnects = 0, admitted = 0, evictions = 0;

  for (int step = 0; step < 120; ++step) {
    const unsigned action = rng() % 10;
    if (action < 6) {
      const auto coins = f.spendable();
      if (coins.empty()) continue;
      const auto& coin = coins[rng() % coins.size()];
      const Amount fee = 200 + rng() % 3'000;
      const std::uint8_t to = (rng() % 2) ? 1 : 7;
      const Transaction tx = f.pay(coin.first, coin.second, test::fixture_lock(to), fee);
      const std::size_t before = pool.size();
      auto r = pool.accept(tx, f.chain());
      // A refusal is a normal outcome here and not a failure.
      if (r.ok()) {
        ++admitted;
        // An admission adds one entry, so a pool that did not grow lost at least one: 3 before and
        // 3 after means one in and one out.
        if (pool.size() <= before) ++evictions;
      }
    } else if (action < 9) {
      // A block with some pooled transactions and, now and then, a rival of another.
      test::BlockContents c;
      const auto ids = pool.txids();
      for (const auto& id : ids) {
        if (rng() % 3 == 0) c.transactions.push_back(*pool.transaction(id));
      }
      for (const auto& id : ids) {
        const Transaction pooled = *pool.transaction(id);
        bool taken = false;
        for (const auto& t : c.transactions) taken = taken || txid(t) == id;
        // A transaction already in the block spends the same coin, so a rival to it would make the
        // block spend that coin twice.
        if (taken || rng() % 4 != 0) continue;
        // The coin is read without a check because the last step found this transaction valid on
        // the tip, where its inputs must exist.
        const Coin coin = **chain::get_coin(f.chain(), pooled.inputs[0].prevout);
        if (coin.output.lock != test::fixture_lock(1)) continue;
        // Lock 9 is one the random payments never pay to, so the rival cannot be the pooled
        // transaction itself. The break keeps it to one rival a block.
        c.transactions.push_back(f.pay(pooled.inputs[0].prevout, coin, test::fixture_lock(9), 5'000));
        break;
      }
      auto block = f.try_make_block(c);
      ASSERT_TRUE(block.ok()) << block.error().text();
      auto added = f.add(*block);
      ASSERT_TRUE(added.ok()) << added.error().text();
      ASSERT_EQ(added->kind, chain::AddBlockOutcome::Kind::TipChanged);
      pool.update_for_tip(added->change.connected, added->change.disconnected, f.chain());
      // This covers what the block holds. A pooled transaction beaten by the rival is caught by
      // expect_valid_on_tip(), as its input is now spent.
      for (const auto& t : c.transactions) EXPECT_EQ(pool.entry(txid(t)), nullptr);
      ++connects;
    } else if (f.height() > base_height) {
      // The tip block comes off: its spends are offered again, its coinbase never.
      const Hash256 parent = f.chain().active[f.chain().tip_height() - 1];
      // switch_tip() gives a plan, commit_state_changes() consumes it, and the pool is updated
      // last, from the blocks the commit reports.
      auto outcome = chain::switch_tip(f.chain(), parent);
      ASSERT_EQ(outcome.kind, chain::SwitchOutcome::Kind::Planned) << outcome.error.text();
      auto change = chain::commit_state_changes(f.chain(), std::move(*outcome.plan));
      ASSERT_TRUE(change.ok()) << change.error().text();
      // The target is the tip's direct parent, so exactly one block comes off; reading
      // disconnected[0] below depends on it.
      ASSERT_EQ(change->disconnected.size(), 1u);
      pool.update_for_tip(change->connected, change->disconnected, f.chain());
      const chain::ChangedBlock taken_off(f.chain(), change->disconnected[0]);
      ASSERT_TRUE(taken_off.ok());
      for (const Transaction& t : taken_off->transactions)
        if (t.inputs.empty()) {
          EXPECT_EQ(pool.entry(txid(t)), nullptr);
        }
      ++disconnects;
    }
    expect_valid_on_tip(pool, f.chain(), step);
    // Ends the test at the first broken step, so that later steps do not run on a bad state.
    if (HasFatalFailure()) return;
  }
  // Without these counts the run could pass while never reaching one of the cases it is meant to
  // cover.
  EXPECT_GT(connects, 0);
  EXPECT_GT(disconnects, 0);
  EXPECT_GT(admitted, 0);
  EXPECT_GT(evictions, 0);
}


// Follows one payment through the pool, into a block and back: confirming it must empty the pool,
// and taking that block off must return it.
TEST(MempoolTipChange, DisconnectedSpendsComeBack) {
  ChainFixture f;
  f.mine_many(3);
  const auto coins = f.spendable();
  Mempool pool;
  const Transaction tx = f.pay(coins[0].first, coins[0].second, test::fixture_lock(7), 10'000);
  ASSERT_TRUE(pool.accept(tx, f.chain()).ok());
  test::BlockContents c;
  c.transactions = {tx};
  auto added = f.add(f.make_block(c));
  ASSERT_TRUE(added.ok());
  pool.update_for_tip(added->change.connected, added->change.disconnected, f.chain());
  EXPECT_EQ(pool.size(), 0u);

  auto outcome = chain::switch_tip(f.chain(), f.chain().active[f.chain().tip_height() - 1]);
  ASSERT_EQ(outcome.kind, chain::SwitchOutcome::Kind::Planned);
  auto change = chain::commit_state_changes(f.chain(), std::move(*outcome.plan));
  ASSERT_TRUE(change.ok());
  pool.update_for_tip(change->connected, change->disconnected, f.chain());
  // Comparing the whole list also shows that nothing else from the removed block, such as its
  // coinbase, entered the pool.
  EXPECT_EQ(pool.txids(), std::vector<Hash256>{txid(tx)});
  EXPECT_EQ(pool.consistency_fault(), "");
}

}  // namespace
}  // namespace qmar::mempool
