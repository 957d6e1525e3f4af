// Choosing the release checkpoint's height, and the text block a release pastes in.
#include "node/rpc/release_checkpoint.h"

#include <gtest/gtest.h>

namespace qmar::rpc {
namespace {

// With a period of 144, a final period start wins even if a later one is deep enough: final height
// 400 gives 2 * 144 = 288, though 864 is also 100 below 1000. With final height 100 no start is
// final, so depth decides: 1000 - 100 = 900, and the last start at or below it is 6 * 144 = 864.
// Tip 243 just misses, since 243 - 100 = 143 is under 144.
TEST(ChooseCheckpointHeight, Rules) {
  struct Case {
    std::uint64_t tip, final_height;
    std::optional<std::uint64_t> requested;
    std::optional<CheckpointHeight> chosen;
    const char* refusal;
  };
  // The refusal text is compared only in the cases with no chosen height. Tips 950 and 964 stand
  // on both sides of the depth rule for 864: 86 blocks are too few, exactly 100 are enough.
  const Case cases[] = {
      {1000, 400, std::nullopt, CheckpointHeight{288, true}, ""},
      {1000, 100, std::nullopt, CheckpointHeight{864, false}, ""},
      {243, 0, std::nullopt, std::nullopt, "no voter period's start is final or at least 100 blocks below the tip (243) yet"},
      {1000, 400, 0, std::nullopt, "height 0 isn't at a voter period's start (a multiple of 144 above 0)"},
      {1000, 400, 145, std::nullopt, "height 145 isn't at a voter period's start (a multiple of 144 above 0)"},
      {1000, 400, 1008, std::nullopt, "height 1008 is beyond the chain tip (1000)"},
      {950, 800, 864, std::nullopt,
       "height 864 isn't final and is only 86 blocks below the tip; a checkpoint needs finality or at least 100"},
      {964, 800, 864, CheckpointHeight{864, false}, ""},
      {864, 864, 864, CheckpointHeight{864, true}, ""},  // the final height is final even at the tip
  };
  for (const Case& c : cases) {
    auto r = choose_checkpoint_height(c.tip, c.final_height, 144, c.requested);
    SCOPED_TRACE(c.tip);
    if (c.chosen) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.chosen);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.refusal);
    }
  }
}

TEST(ReleaseCheckpointText, NineteenLinesWithTheLabelAndLimbs) {
  ReleaseCheckpoint c;
  c.network = "regtest";
  c.height = 20;
  c.is_final = false;
  c.chain_work = U512(0x1234);
  c.issued = 77;
  const std::string text = release_checkpoint_text(c);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each pass stores one line without its line feed. Text after the last line feed would not be
  // stored, so start equals the text's size only if the text ends with one.
  for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
    lines.push_back(text.substr(start, at - start));
  ASSERT_EQ(start, text.size()) << "the last line ends with a line feed";
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[0], "    // regtest release checkpoint: height 20, not final.");
  EXPECT_EQ(lines[2], "        .height = 20,");
  EXPECT_EQ(lines[16], "        .issued = Amount{77},");
  // The limbs are printed with the least significant first, so 0x1234 stands in the first of the
  // eight.
  EXPECT_EQ(lines[18], "    p.min_chain_work = U512::from_limbs({0x0000000000001234, 0x0000000000000000, "
                       "0x0000000000000000, 0x0000000000000000, 0x0000000000000000, 0x0000000000000000, "
                       "0x0000000000000000, 0x0000000000000000});");
  for (std::size_t i = 5; i < 15; ++i) EXPECT_EQ(lines[i].substr(0, 13), "            .") << i;
  c.is_final = true;
  EXPECT_EQ(release_checkpoint_text(c).substr(0, 52), "    // regtest release checkpoint: height 20, final.");
}

}  // namespace
}  // namespace qmar::rpc
