// The fixed-width hex forms of the block and chain answers.
#include "node/rpc/block_methods.h"

#include <gtest/gtest.h>

#include "node/net/node_services.h"
#include "node/rpc/chain_methods.h"

namespace qmar::rpc {
namespace {

TEST(BitsHex, EightDigitsZeroPadded) {
  EXPECT_EQ(bits_hex(1), "00000001");
  EXPECT_EQ(bits_hex(0x1d00ffff), "1d00ffff");
  EXPECT_EQ(bits_hex(0xFFFFFFFF), "ffffffff");
  EXPECT_EQ(bits_hex(0), "00000000");
}

TEST(ChainWorkHex, MostSignificantFirst) {
  U512 w(0x0123456789abcdefULL);
  EXPECT_EQ(chain_work_hex(w), std::string(112, '0') + "0123456789abcdef");
  U512 top;
  top.limbs[7] = 0xF000000000000000ULL;
  EXPECT_EQ(chain_work_hex(top), "f" + std::string(127, '0'));
}

}  // namespace
}  // namespace qmar::rpc

namespace qmar::rpc {
namespace {

// The warning compares heights with a window of blocks. A rule that compared the distance
// with the epoch's stake total (an amount in base units, billions on a real chain) could
// never fire; these cases fire with a window of a few hundred blocks.
TEST(OfflineWarning, HeightsAgainstTheOfflineWindow) {
  EXPECT_FALSE(offline_window_passed(0, 100, 10'000, 10'000));   // nothing final yet
  EXPECT_FALSE(offline_window_passed(500, 100, 600, 600));        // exactly the window
  EXPECT_TRUE(offline_window_passed(500, 100, 601, 0));           // one block past it
  EXPECT_TRUE(offline_window_passed(500, 100, 520, 700));         // peers' headers count too
  EXPECT_FALSE(offline_window_passed(500, 100, 400, 450));        // below the final height
  EXPECT_TRUE(offline_window_passed(1, 2'100'000, 3'000'000, 0));
}

TEST(UpgradeWarning, OnePerBitInTheQuerysOrder) {
  EXPECT_TRUE(upgrade_warnings({}).empty());
  EXPECT_EQ(upgrade_warnings({20, 0}),
            (std::vector<std::string>{
                "upgrade required: most recent blocks signal upgrade bit 20, which this node does not know",
                "upgrade required: most recent blocks signal upgrade bit 0, which this node does not know"}));
}

TEST(ConflictWarning, Text) {
  chain::FinalityConflict c;
  c.has_votes = false;
  c.fork_height = 12;
  c.conflict_epoch = 4;
  c.own_final_epoch = 3;
  const std::string text = format_conflicting_finality_warning(c);
  EXPECT_EQ(text.substr(0, 78), "CONFLICTING FINALITY: a longer than this node checks, so unverified, branch (t");
  EXPECT_NE(text.find(", forking at height 12) finalised epoch 4 at block "), std::string::npos);
  EXPECT_NE(text.find("against this node's final epoch 3 at block "), std::string::npos);
  c.has_votes = true;
  EXPECT_EQ(format_conflicting_finality_warning(c).substr(0, 44), "CONFLICTING FINALITY: a fully checked branch");
}

}  // namespace
}  // namespace qmar::rpc
