// The release checkpoint on a node's own chain (regtest: voter periods of 10 blocks).
#include "node/net/release_checkpoint.h"

#include <gtest/gtest.h>

#include "node/chain/chain_queries.h"
#include "node/net/tests/intake_rig.h"

namespace qmar {
namespace {

// Heights 109 and 110 sit on either side of the depth rule: the first period start above 0 is 10,
// which is 99 blocks below the tip at first and 100 after one more block.
TEST(ReleaseCheckpoint, DeepEnoughPeriodStartsOnTheNodesChain) {
  test::IntakeRig rig;
  ASSERT_EQ(rig.node->params.stake_snapshot_interval, 10u);
  rig.feed(109);
  auto pick = [&](std::optional<std::uint64_t> h) {
    MutexLock lock(rig.node->chain_mutex);
    return pick_release_checkpoint(rig.node->chain, h);
  };
  auto none = pick(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no voter period's start is final or at least 100 blocks below the tip (109) yet");

  rig.feed(1);
  auto chosen = pick(std::nullopt);
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(chosen->height, 10u);
  EXPECT_FALSE(chosen->is_final);
  EXPECT_EQ(chosen->tip_height, 110u);
  // Nothing is final on this chain, so depth alone qualifies height 10.
  EXPECT_EQ(chosen->final_bound, 0u);
  EXPECT_EQ(chosen->network, "regtest");
  {
    MutexLock lock(rig.node->chain_mutex);
    EXPECT_EQ(chosen->block_id, rig.node->chain.active[10]);
    EXPECT_EQ(chosen->chain_work, rig.node->chain.entry(rig.node->chain.active[10])->chain_work);
  }
  EXPECT_GT(chosen->issued, 0u);

  auto shallow = pick(20);
  ASSERT_FALSE(shallow.ok());
  EXPECT_EQ(shallow.error(),
            "height 20 isn't final and is only 90 blocks below the tip; a checkpoint needs finality or at least 100");
  // Zero is a multiple of 10 but is still refused, while 120 is a proper period start and fails
  // only because the tip is at 110. Each refusal has its own message.
  EXPECT_EQ(pick(0).error(), "height 0 isn't at a voter period's start (a multiple of 10 above 0)");
  EXPECT_EQ(pick(120).error(), "height 120 is beyond the chain tip (110)");
  EXPECT_TRUE(pick(10).ok());
}

}  // namespace
}  // namespace qmar
