// The node services of the RPC server: the switch to a conflicting final branch and what it
// announces, its refusals, the long-offline warning and the clock-lag query.
#include "node/net/node_services.h"

#include <gtest/gtest.h>

#include "consensus/genesis.h"
#include "node/chain/meta_records.h"
#include "node/chain/store_keys.h"
#include "node/net/tests/intake_rig.h"

namespace qmar {
namespace {

using test::IntakeRig;
using test::drain_kinds;
using K = MessageKind;

// Three blocks on the node's chain and a rival branch of two from genesis stored beside
// them, with a conflict record whose checkpoint is genesis, so the rival is the one to
// choose.
struct RivalRig : IntakeRig {
  test::ChainFixture rival_source{test::FixtureStore::memory};
  std::vector<Block> rival;
  RivalRig() {
    feed(3);
    for (int i = 0; i < 2; ++i) {
      test::BlockContents contents;
      contents.time = rival_source.chain().entry(rival_source.chain().tip_id())->header.time + 61;
      rival.push_back(rival_source.mine(contents));
    }
    for (const Block& b : rival) {
      auto added = accept_block(*node, b, std::nullopt);
      EXPECT_TRUE(added.ok()) << added.error().text();
      EXPECT_EQ(added->kind, chain::AddBlockOutcome::Kind::Indexed);
    }
  }
  void set_conflict() {
    chain::FinalityConflict record;
    record.conflict_block = genesis_block_id(source.params());
    record.candidate = block_id(rival.back());
    MutexLock lock(node->chain_mutex);
    node->chain.conflict = record;
    ASSERT_TRUE(node->chain.store
                    ->store_write({chain::put_op(chain::ColumnFamily::meta, chain::text_key(chain::meta_key::FFG_CONFLICT),
                                                 chain::finality_conflict_bytes(record))})
                    .ok());
  }
};

TEST(ChooseFinal, SwitchesAndAnnouncesToEveryPeerWithNoOrigin) {
  RivalRig rig;
  rig.set_conflict();
  auto peer = rig.add_peer(1), client = rig.add_peer(2, /*client=*/true);
  rig.node->rejected_txs.insert(rig.node->tip_id(), Hash256{});
  const Hash256 chosen = block_id(rig.rival.back());
  auto chosen_ok = choose_final(*rig.node, chosen);
  ASSERT_TRUE(chosen_ok.ok()) << chosen_ok.error().text();
  EXPECT_EQ(rig.node->tip_id(), chosen);
  EXPECT_EQ(rig.node->rejected_txs.size(), 0u);
  EXPECT_EQ(drain_kinds(*peer), (std::vector<K>{K::TipNotice, K::BlockIds}));
  EXPECT_EQ(drain_kinds(*client), std::vector<K>{K::BlockIds});
}

TEST(ChooseFinal, RefusalsChangeNothing) {
  RivalRig rig;
  auto peer = rig.add_peer(1);
  const Hash256 tip = rig.node->tip_id();
  auto none = choose_final(*rig.node, block_id(rig.rival.back()));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "there is no conflicting final checkpoint to choose");
  rig.set_conflict();
  auto own = choose_final(*rig.node, tip);
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().message(), "that block is on this node's chain");
  EXPECT_EQ(rig.node->tip_id(), tip);
  EXPECT_EQ(drain_kinds(*peer), std::vector<K>{});
}

TEST(OfflineTooLong, FalseWithoutAFinalCheckpointAndTheRuleOnHeights) {
  IntakeRig rig;
  rig.feed(2);
  rig.node->best_header_height.store(1'000'000);
  EXPECT_FALSE(offline_too_long(*rig.node));  // finalized height 0
  EXPECT_FALSE(offline_window_passed(500, 100, 600, 600));
  EXPECT_TRUE(offline_window_passed(500, 100, 601, 0));
  // Once raised it stays raised.
  rig.node->offline_warning_raised.store(true);
  EXPECT_TRUE(offline_too_long(*rig.node));
}

TEST(ClockLagSeconds, NothingOnAFreshNode) {
  IntakeRig rig;
  EXPECT_EQ(clock_lag_seconds(*rig.node), (ClockLag{false, 0}));
}

}  // namespace
}  // namespace qmar
