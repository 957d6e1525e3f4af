// The four finalization rules as one table: each rule alone, each with one of its bits
// missing, each one epoch too far and too near, and rules holding together (the last
// wins). Disabling a rule, dropping or adding a bit to its mask, shifting its distance or
// taking the other checkpoint each fails a row.
#include <gtest/gtest.h>

#include <optional>

#include "consensus/epoch.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

enum class Chosen { NONE, PREVIOUS, CURRENT };
using enum Chosen;

struct Row {
  std::uint8_t bits;
  std::uint64_t previous_epoch;
  std::uint64_t current_epoch;
  Chosen chosen;
  const char* what;
};

// Every row is the boundary into epoch 10.
constexpr std::uint64_t A = 10;

constexpr Row rows[] = {
    {0b1110, 6, 7, PREVIOUS, "rule 1 alone"},
    {0b0110, 7, 9, PREVIOUS, "rule 2 alone"},
    {0b0111, 5, 7, CURRENT, "rule 3 alone"},
    {0b0011, 5, 8, CURRENT, "rule 4 alone"},
    {0b1100, 6, 7, NONE, "rule 1 without bit 1"},
    {0b1010, 6, 7, NONE, "rule 1 without bit 2"},
    {0b0110, 6, 7, NONE, "rule 1 without bit 3"},
    {0b0100, 7, 9, NONE, "rule 2 without bit 1"},
    {0b0010, 7, 9, NONE, "rule 2 without bit 2"},
    {0b0110, 5, 7, NONE, "rule 3 without bit 0"},
    {0b0101, 5, 7, NONE, "rule 3 without bit 1"},
    {0b0011, 5, 7, NONE, "rule 3 without bit 2"},
    {0b0010, 5, 8, NONE, "rule 4 without bit 0"},
    {0b0001, 5, 8, NONE, "rule 4 without bit 1"},
    {0b1110, 5, 7, NONE, "rule 1 one epoch further"},
    {0b1110, 7, 1, PREVIOUS, "rule 1 one epoch nearer, which is rule 2"},
    {0b0110, 6, 9, NONE, "rule 2 one epoch further, without bit 3"},
    {0b0110, 8, 9, NONE, "rule 2 one epoch nearer"},
    {0b0111, 5, 6, NONE, "rule 3 one epoch further"},
    {0b0111, 5, 8, CURRENT, "rule 3 one epoch nearer, which is rule 4"},
    {0b0011, 5, 7, NONE, "rule 4 one epoch further, without bit 2"},
    {0b0011, 5, 9, NONE, "rule 4 one epoch nearer"},
    {0b1111, 6, 8, CURRENT, "rules 1 and 4: rule 4 wins"},
    {0b1111, 7, 7, CURRENT, "rules 2 and 3: rule 3 wins"},
    {0b1111, 6, 7, CURRENT, "rules 1 and 3: rule 3 wins"},
    {0b1110, 6, 9, PREVIOUS, "rule 1, with rule 4 lacking bit 0"},
    {0b1111, 0, 0, NONE, "all bits, no distance fits"},
};

TEST(FinalizationRules, OneTableOfTheFourRules) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The two checkpoints differ in block and settled height even when their epochs agree,
    // so the row shows which one was taken.
    const Checkpoint previous{row.previous_epoch, test::filled_hash(0x11), 70};
    const Checkpoint current{row.current_epoch, test::filled_hash(0x22), 80};
    const std::optional<Checkpoint> got = finalization_by_rules(row.bits, previous, current, A);
    switch (row.chosen) {
      case NONE:
        EXPECT_EQ(got, std::nullopt);
        break;
      case PREVIOUS:
        EXPECT_EQ(got, (Checkpoint{row.previous_epoch, previous.block_hash, 0}));
        break;
      case CURRENT:
        EXPECT_EQ(got, (Checkpoint{row.current_epoch, current.block_hash, 0}));
        break;
    }
  }
}

TEST(FinalizationRules, AnEpochNearTheTopNeverWrapsIntoAMatch) {
  const std::uint64_t top = UINT64_MAX;
  const Checkpoint previous{top - 1, test::filled_hash(0x11), 0};
  const Checkpoint current{top, test::filled_hash(0x22), 0};
  // Unchecked, top - 1 + 4 and top + 2 would wrap to 2 and 1.
  EXPECT_EQ(finalization_by_rules(0b1111, previous, current, 2), std::nullopt);
  EXPECT_EQ(finalization_by_rules(0b1111, previous, current, 1), std::nullopt);
  EXPECT_EQ(finalization_by_rules(0b1111, previous, current, top), (Checkpoint{top, current.block_hash, 0}));
}

}  // namespace
}  // namespace qmar
