/*
 * Runs header checks over small regtest branches and compares the contexts they leave. A context
 * starts at a fork block; each accepted header moves its last id and height, recent times,
 * difficulty windows and summed work, and a header at a seed height also leaves its id for later
 * seeds. Headers are built from the context's current state, so one has to be accepted before the
 * next is built. Checking by digest, checking by id and stepping past a checked header must end in
 * the same state, and a refusal must leave the compared fields as they were.
 */
#include "consensus/branch_check.h"

#include <gtest/gtest.h>
#include "testing/test_util.h"

namespace qmar {
namespace {

const std::uint64_t FORK_TIME = 1'800'000'000;
// The clock stands 1,000,000 seconds past the fork, so even 200 headers a minute apart (12,000
// seconds) stay well short of the limit on future timestamps.
const std::uint64_t NOW = FORK_TIME + 1'000'000;

// A fork block at `fork_height` on regtest, eleven sha256d blocks a minute apart up to it.
BranchContext fork_at(std::uint64_t fork_height) {
  const NetworkParams& p = regtest_params();
  BlockHeader fork;
  fork.version = HEADER_FORMAT_5;
  fork.time = FORK_TIME;
  fork.bits = p.pow_limit_bits[0];
  std::vector<WindowEntry> recent;
  // Fifteen entries go in, from FORK_TIME - 840 up to FORK_TIME itself; the context keeps the last
  // eleven, as the size check in the first test holds.
  for (std::uint64_t i = 0; i < 15; ++i) recent.push_back(WindowEntry{FORK_TIME - 60 * (14 - i), fork.bits, 0});
  PowWindows windows;
  // The windows carry the height of the next block, one above the last: 101 for a fork at 100.
  windows.height = fork_height + 1;
  return new_branch_context(fork, test::filled_hash(0xf0), fork_height, windows, recent);
}

// Takes the parent and time from the context, so the header fits this state alone and goes stale
// once the context advances. Sixty seconds past the last header keeps its time above the median of
// the recent blocks.
BlockHeader next_header(const BranchContext& ctx) {
  BlockHeader h;
  h.version = HEADER_FORMAT_5;
  h.parent = ctx.last_id;
  h.time = ctx.last_header.time + 60;
  h.bits = regtest_params().pow_limit_bits[0];
  h.nonce = ctx.count;
  return h;
}

const Hash256 NO_PROOF = pow_proof_digest(PowProof::none());

// Gives an id for each height up to 4000, with the height in its first two bytes: 2048 (0x0800)
// gives 0 and 8. Above 4000 it has no answer, so a branch that forks there must find later seeds
// in its own records.
std::optional<Hash256> active_chain(std::uint64_t height) {
  if (height > 4000) return std::nullopt;
  Hash256 h;
  h.bytes[0] = static_cast<std::uint8_t>(height);
  h.bytes[1] = static_cast<std::uint8_t>(height >> 8);
  return h;
}

TEST(BranchCheck, ValidSequenceAdvancesTheContext) {
  const NetworkParams& p = regtest_params();
  BranchContext ctx = fork_at(100);
  EXPECT_EQ(ctx.recent.size(), 11u);
  U512 total;
  for (int i = 0; i < 5; ++i) {
    BlockHeader h = next_header(ctx);
    auto w = check_branch_header(ctx, h, NO_PROOF, NOW, p, active_chain);
    ASSERT_TRUE(w.ok()) << w.error().text();
    total += U512(*w);
    EXPECT_EQ(ctx.last_id, block_id_from_parts(h, NO_PROOF));
    EXPECT_EQ(ctx.last_header, h);
  }
  EXPECT_EQ(ctx.count, 5u);
  EXPECT_EQ(ctx.last_height, 105u);
  EXPECT_EQ(ctx.windows.height, 106u);
  EXPECT_EQ(ctx.work, total);
  EXPECT_GT(ctx.work, U512(0));
  // The list stays at eleven because each new entry pushes out the oldest.
  EXPECT_EQ(ctx.recent.size(), 11u);
  EXPECT_EQ(ctx.recent.back().time, ctx.last_header.time);
  // fork_at leaves the windows empty, so these five entries are the headers checked above; the
  // fork block isn't among them.
  EXPECT_EQ(ctx.windows.algos[0].entries.size(), 5u);
}

// Given the header's id, the check records that id and ends where the check from the proof's
// digest does, across a seed height of the branch's own; a header it refuses leaves it as it
// was, with the same error.
TEST(BranchCheck, CheckingWithTheIdEndsAsCheckingWithTheDigest) {
  const NetworkParams& p = regtest_params();
  BranchContext from_digest = fork_at(4000);
  BranchContext from_id = from_digest;
  // Heights 4001 to 4200 take in 4096, the one seed height among them, and 4161, the first height
  // whose seed is the id of block 4096.
  while (from_digest.last_height < 4200) {
    const BlockHeader h = next_header(from_digest);
    auto a = check_branch_header(from_digest, h, NO_PROOF, NOW + 100'000, p, active_chain);
    auto b = check_branch_header_of_id(from_id, h, block_id_from_parts(h, NO_PROOF), NOW + 100'000, p, active_chain);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
    ASSERT_EQ(from_id.last_id, from_digest.last_id);
  }
  EXPECT_EQ(from_id.windows, from_digest.windows);
  EXPECT_EQ(from_id.recent, from_digest.recent);
  EXPECT_EQ(from_id.branch_seeds, from_digest.branch_seeds);
  EXPECT_EQ(from_id.branch_seeds.size(), 1u);
  EXPECT_EQ(from_id.work, from_digest.work);

  // The parent is the one thing wrong with this header. Both contexts are given it, so that the
  // two errors can be compared.
  BlockHeader late = next_header(from_id);
  late.parent = test::filled_hash(9);
  const BranchContext before = from_id;
  auto a = check_branch_header(from_digest, late, NO_PROOF, NOW + 100'000, p, active_chain);
  auto b = check_branch_header_of_id(from_id, late, block_id_from_parts(late, NO_PROOF), NOW + 100'000, p, active_chain);
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), a.error());
  EXPECT_EQ(from_id.count, before.count);
  EXPECT_EQ(from_id.last_id, before.last_id);
  EXPECT_EQ(from_id.work, before.work);
}

TEST(BranchCheck, BrokenHeadersAreRefusedAndLeaveTheContext) {
  const NetworkParams& p = regtest_params();
  BranchContext start = fork_at(100);
  // One accepted header shifts the recent times to FORK_TIME - 540 up to FORK_TIME + 60. The sixth
  // of the eleven, FORK_TIME - 240, is the median that the "time" case uses, so adding or dropping
  // a header here calls for another value there.
  ASSERT_TRUE(check_branch_header(start, next_header(start), NO_PROOF, NOW, p, active_chain).ok());

  struct Case {
    const char* name;
    std::function<void(BlockHeader&)> change;
    std::string text;
  };
  // Each case breaks one field of a fitting header, so the text shows which rule refused it. A
  // time equal to the median is refused, not just an earlier one.
  const Case cases[] = {
      {"parent", [](BlockHeader& h) { h.parent = test::filled_hash(1); }, "block does not build on the expected parent"},
      {"format", [](BlockHeader& h) { h.version = 4; }, "unsupported block version 4"},
      {"bits", [](BlockHeader& h) { h.bits = 0x1f00ffff; },
       "difficulty bits 0x1f00ffff do not match the required 0x207fffff"},
      {"time", [](BlockHeader& h) { h.time = FORK_TIME - 240; },  // the median
       "timestamp is not later than the median of recent blocks"},
      {"future", [](BlockHeader& h) { h.time = NOW + 7201; }, "timestamp is too far in the future"},
      {"algorithm", [](BlockHeader& h) { h.algo = 7; }, "unsupported proof-of-work algorithm 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the cases apart and leaves `start` untouched for the
    // comparisons.
    BranchContext ctx = start;
    BlockHeader h = next_header(ctx);
    c.change(h);
    auto r = check_branch_header(ctx, h, NO_PROOF, NOW, p, active_chain);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(ctx.last_id, start.last_id);
    EXPECT_EQ(ctx.count, start.count);
    EXPECT_EQ(ctx.windows, start.windows);
    EXPECT_EQ(ctx.recent, start.recent);
    EXPECT_EQ(ctx.work, start.work);
  }
}

TEST(BranchCheck, SeedsAboveTheForkComeFromTheBranch) {
  const NetworkParams& p = regtest_params();
  // Seed height of the next header after 4160 is 4096, above a fork at 4000.
  BranchContext ctx = fork_at(4000);
  // The next height is 4001, whose seed height 2048 lies below the fork, so the id comes from the
  // active chain.
  auto below = branch_native_seed(ctx, active_chain);
  ASSERT_TRUE(below.ok());
  EXPECT_EQ(*below, *active_chain(2048));

  Hash256 id_4096;
  // Running to 4161 makes 4162 the next height, which takes its seed from 4096. The id is caught
  // as the branch passes that height, as `last_id` moves on with the next header.
  while (ctx.last_height < 4161) {
    BlockHeader h = next_header(ctx);
    auto w = check_branch_header(ctx, h, NO_PROOF, NOW + 100'000, p, active_chain);
    ASSERT_TRUE(w.ok()) << ctx.last_height << ": " << w.error().text();
    if (ctx.last_height == 4096) id_4096 = ctx.last_id;
  }
  ASSERT_EQ(ctx.branch_seeds.size(), 1u);
  EXPECT_EQ(ctx.branch_seeds.at(4096), id_4096);
  EXPECT_EQ(*branch_native_seed(ctx, active_chain), id_4096);

  // Recorded nowhere: neither the branch (above the fork) nor the active chain (below it).
  ctx.branch_seeds.clear();
  // The text puts a prefix before the reason; BlockError::pow_engine further down is given the
  // reason alone.
  EXPECT_EQ(branch_native_seed(ctx, active_chain).error().text(),
            "the proof-of-work engine failed: a native seed below the fork is unknown");
  // The next height, 3001, needs the seed at 2048, below the fork, and `none` knows no height at
  // all.
  BranchContext early = fork_at(3000);
  auto none = [](std::uint64_t) { return std::optional<Hash256>(); };
  EXPECT_EQ(branch_native_seed(early, none).error(), BlockError::pow_engine("a native seed below the fork is unknown"));
  // A refused seed refuses the header too, and changes nothing.
  BranchContext before = early;
  EXPECT_FALSE(check_branch_header(early, next_header(early), NO_PROOF, NOW, p, none).ok());
  EXPECT_EQ(early.count, before.count);
}

// Stepping past headers a check passed before ends where the checks ended, over a seed
// epoch the branch records itself; a seed it can't find refuses and changes nothing.
TEST(BranchCheck, SteppingPastCheckedHeadersEndsWhereTheChecksEnded) {
  const NetworkParams& p = regtest_params();
  BranchContext checked = fork_at(4000);
  BranchContext stepped = checked;
  while (checked.last_height < 4200) {
    const BlockHeader h = next_header(checked);
    auto w = check_branch_header(checked, h, NO_PROOF, NOW + 100'000, p, active_chain);
    ASSERT_TRUE(w.ok()) << w.error().text();
    // The step takes the id and work that the check has just produced, so the check must come
    // first: by now `checked.last_id` is the id of `h`.
    ASSERT_TRUE(advance_checked_branch_header(stepped, h, checked.last_id, *w, active_chain).ok());
  }
  EXPECT_EQ(stepped.windows, checked.windows);
  EXPECT_EQ(stepped.recent, checked.recent);
  EXPECT_EQ(stepped.branch_seeds, checked.branch_seeds);
  EXPECT_EQ(stepped.branch_seeds.size(), 1u);
  EXPECT_EQ(stepped.work, checked.work);
  EXPECT_EQ(stepped.count, checked.count);
  EXPECT_EQ(stepped.last_header, checked.last_header);
  EXPECT_EQ(stepped.last_id, checked.last_id);
  EXPECT_EQ(stepped.last_height, checked.last_height);

  BranchContext early = fork_at(3000);
  const BranchContext before = early;
  auto none = [](std::uint64_t) { return std::optional<Hash256>(); };
  // The id and work are arbitrary, as the seed lookup refuses the step before it counts them.
  const auto refused = advance_checked_branch_header(early, next_header(early), test::filled_hash(7), U256(1), none);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), BlockError::pow_engine("a native seed below the fork is unknown"));
  EXPECT_EQ(early.count, before.count);
  EXPECT_EQ(early.windows, before.windows);
  EXPECT_EQ(early.work, before.work);

  // A step past a header of no algorithm is refused before the windows move.
  BlockHeader unknown = next_header(stepped);
  unknown.algo = 7;
  const BranchContext at = stepped;
  // The seed for this height, the id of block 4096, is in the branch's own records, so the refusal
  // can't come from the seed lookup.
  EXPECT_EQ(advance_checked_branch_header(stepped, unknown, test::filled_hash(8), U256(1), active_chain).error(),
            BlockError::bad_algo(7));
  EXPECT_EQ(stepped.windows, at.windows);
  EXPECT_EQ(stepped.recent, at.recent);
  EXPECT_EQ(stepped.count, at.count);
}

}  // namespace
}  // namespace qmar
