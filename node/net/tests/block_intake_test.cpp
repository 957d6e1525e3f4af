// Block intake on fixture chains: what a tip change, a known block and a side branch each
// announce and update, the mempool following the tip, the rejected set's reset, the
// watches, the new-seed allowance and how a session reads a refusal.
#include "node/net/block_intake.h"

#include <gtest/gtest.h>

#include "node/net/tests/intake_rig.h"
#include "node/net/tx_intake.h"

namespace qmar {
namespace {

using test::IntakeRig;
using test::drain_kinds;
using K = MessageKind;

TEST(BlockIntake, ATipChangeIsAnnouncedToEveryPeerButTheOriginAndClientsGetOnlyTheIds) {
  IntakeRig rig;
  rig.feed(2);
  auto origin = rig.add_peer(1), other = rig.add_peer(2), client = rig.add_peer(3, /*client=*/true);
  const Block block = rig.mine();
  auto accepted = accept_block(*rig.node, block, 1);
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_EQ(accepted->kind, chain::AddBlockOutcome::Kind::TipChanged);
  EXPECT_EQ(rig.node->tip_id(), block_id(block));
  EXPECT_EQ(drain_kinds(*origin), std::vector<K>{});
  EXPECT_EQ(drain_kinds(*other), (std::vector<K>{K::TipNotice, K::BlockIds}));
  EXPECT_EQ(drain_kinds(*client), std::vector<K>{K::BlockIds});

  // The same block again: known, and nobody hears of it.
  auto again = accept_block(*rig.node, block, 2);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->kind, chain::AddBlockOutcome::Kind::Known);
  EXPECT_EQ(drain_kinds(*origin).size() + drain_kinds(*other).size() + drain_kinds(*client).size(), 0u);
}

TEST(BlockIntake, TheAnnouncedIdsAreTheAcceptedBlocksAndTheNoticeNamesTheNewTip) {
  IntakeRig rig;
  rig.feed(1);
  auto peer = rig.add_peer(5);
  const Block block = rig.mine();
  ASSERT_TRUE(accept_block(*rig.node, block, std::nullopt).ok());
  auto notice = peer->send_queue.next();
  auto ids = peer->send_queue.next();
  ASSERT_TRUE(notice && ids);
  const Message expected_ids(msg::BlockIds{{block_id(block)}});
  EXPECT_EQ(*ids, frame_message_current(expected_ids, rig.node->magic()).value());
  Decoder d(ByteSpan(*notice).subspan(FrameHeader::SIZE));
  auto tip = d.read_hash();
  ASSERT_TRUE(tip.ok());
  EXPECT_EQ(*tip, block_id(block));
}

TEST(BlockIntake, ARefusedBlockChangesNothingAndTellsTheSessionWhatToDo) {
  IntakeRig rig;
  rig.feed(2);
  auto peer = rig.add_peer(2);
  Block orphan = rig.source.make_block();
  orphan.header.parent = Hash256{};
  orphan.header.parent.bytes[0] = 1;
  auto refused = accept_block(*rig.node, orphan, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(block_refusal_action(refused.error()), BlockRefusalAction::Orphan);

  Block bad_work = rig.source.make_block();
  bad_work.header.nonce ^= 1;  // almost surely no longer meets the target
  auto work = accept_block(*rig.node, bad_work, 1);
  ASSERT_FALSE(work.ok());
  EXPECT_EQ(block_refusal_action(work.error()), BlockRefusalAction::BanBadWork) << work.error().text();
  EXPECT_EQ(drain_kinds(*peer), std::vector<K>{});
}

struct RefusalCase {
  chain::ChainError error;
  BlockRefusalAction action;
};

TEST(BlockIntake, RefusalActionsByKind) {
  const RefusalCase cases[] = {
      {chain::ChainError::orphan(), BlockRefusalAction::Orphan},
      {chain::ChainError::invalid_parent(), BlockRefusalAction::EndQuietly},
      {chain::ChainError::known_invalid(), BlockRefusalAction::EndQuietly},
      {chain::ChainError::invalid(BlockError::Kind::InsufficientWork), BlockRefusalAction::BanBadWork},
      {chain::ChainError::invalid(BlockError::Kind::BadMix), BlockRefusalAction::BanBadWork},
      {chain::ChainError::invalid(BlockError::bad_aux_pow("x")), BlockRefusalAction::BanBadWork},
      {chain::ChainError::invalid(BlockError::bad_monero_proof("x")), BlockRefusalAction::BanBadWork},
      {chain::ChainError::invalid(BlockError::proof_not_allowed(2)), BlockRefusalAction::BanBadWork},
      {chain::ChainError::invalid(BlockError::Kind::MergedNonce), BlockRefusalAction::BanBadWork},
      {chain::ChainError::invalid(BlockError::Kind::TimeTooNew), BlockRefusalAction::Refuse},
      {chain::ChainError::invalid(BlockError::pow_engine("not ready")), BlockRefusalAction::Refuse},
      {chain::ChainError::invalid(BlockError::Kind::BadStakeRoot), BlockRefusalAction::BanInvalid},
      {chain::ChainError::store("disk"), BlockRefusalAction::StoreFailure},
      {chain::ChainError::corrupt("x"), BlockRefusalAction::StoreFailure},
      {chain::ChainError::refused("x"), BlockRefusalAction::StoreFailure},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(block_refusal_action(c.error), c.action);
  }
}

TEST(BlockIntake, ConfirmedTransactionsLeaveThePoolAndTheRejectedSetEmptiesOnATipChange) {
  IntakeRig rig;
  rig.feed(3);
  const auto coins = rig.source.spendable();
  ASSERT_GE(coins.size(), 2u);
  const Transaction tx = rig.source.pay(coins[0].first, coins[0].second, test::fixture_lock(1), 5'000);
  auto admitted = submit_transaction(*rig.node, tx, std::nullopt);
  ASSERT_TRUE(admitted.ok()) << admitted.error().text();
  EXPECT_TRUE(rig.pooled(txid(tx)));
  rig.node->rejected_txs.insert(rig.node->tip_id(), Hash256{});
  ASSERT_EQ(rig.node->rejected_txs.size(), 1u);

  test::BlockContents contents;
  contents.transactions.push_back(tx);
  ASSERT_TRUE(accept_block(*rig.node, rig.mine(contents), std::nullopt).ok());
  EXPECT_FALSE(rig.pooled(txid(tx)));
  EXPECT_EQ(rig.pool_size(), 0u);
  EXPECT_EQ(rig.node->rejected_txs.size(), 0u);
}

TEST(BlockIntake, AProtocol29PeerIsDroppedOnceTheChainCarriesFormat5Headers) {
  IntakeRig rig;  // regtest: format 5 from height 1
  auto old = rig.add_peer(4, false, 29), current = rig.add_peer(5, false, 30);
  rig.feed(1);
  EXPECT_TRUE(old->send_queue.is_closed());
  EXPECT_FALSE(current->send_queue.is_closed());
  bool logged = false;
  for (const std::string& line : rig.lines())
    logged |= line == "dropping peer 10.0.0.4:1: protocol 29 can't follow header format 5\n";
  EXPECT_TRUE(logged);

  // Without address logging the line names no one.
  set_address_logging(*rig.node, false);
  auto hidden = rig.add_peer(6, false, 29);
  rig.feed(1);
  EXPECT_TRUE(hidden->send_queue.is_closed());
  EXPECT_EQ(rig.lines().back(), "dropping peer a peer: protocol 29 can't follow header format 5\n");
}

// Seven tip blocks, each accepted 31 minutes after its time.
void accept_trailing_blocks(IntakeRig& rig) {
  for (int i = 0; i < 7; ++i) {
    const Block block = rig.source.mine();
    rig.clock.set_unix_seconds(block.header.time + 1'860);
    ASSERT_TRUE(accept_block(*rig.node, block, std::nullopt).ok());
  }
}

int lines_starting(IntakeRig& rig, std::string_view prefix) {
  int count = 0;
  for (const std::string& line : rig.lines())
    if (line.rfind(prefix, 0) == 0) ++count;
  return count;
}

TEST(BlockIntake, ClockSamplesComeFromTipChanges) {
  IntakeRig rig;
  // Six tip blocks each arriving 31 minutes after its time: warned once, with 31 minutes.
  accept_trailing_blocks(rig);
  EXPECT_EQ(lines_starting(rig, "warning: block times trail real time by 31 minutes"), 1);
  // A block on time clears it at the next tip change.
  const Block on_time = rig.source.mine();
  rig.clock.set_unix_seconds(on_time.header.time);
  ASSERT_TRUE(accept_block(*rig.node, on_time, std::nullopt).ok());
  EXPECT_EQ(rig.lines().back(), "block times are back in step with real time\n");
}

// The same trailing blocks while the node knows of proven headers well beyond its tip: a
// catch-up, whose old blocks say nothing of the chain's clock. Only tips within six blocks of
// the best header give samples, and six of them are needed.
TEST(BlockIntake, ClockSamplesWaitForATipNearTheBestHeader) {
  const struct {
    std::uint64_t headers_ahead;  // of the seventh block's height
    int warnings;
  } cases[] = {
      {0, 1},      // all seven tips near the best header
      {1, 1},      // the first one too far below it, the other six near
      {2, 0},      // only five near
      {2'000, 0},  // a catch-up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers_ahead);
    IntakeRig rig;
    rig.node->best_header_height.store(7 + c.headers_ahead);
    accept_trailing_blocks(rig);
    EXPECT_EQ(lines_starting(rig, "warning: block times trail real time"), c.warnings);
  }
}

TEST(NewSeedAllowance, OneNewSeedPerSixtyWholeSeconds) {
  ManualClock clock;
  NewSeedAllowance cell;
  EXPECT_TRUE(cell.try_take(clock.monotonic()));
  clock.advance(std::chrono::milliseconds(59'999));
  EXPECT_FALSE(cell.try_take(clock.monotonic()));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(cell.try_take(clock.monotonic()));
  EXPECT_FALSE(cell.try_take(clock.monotonic()));
  NewSeedAllowance own;  // another session's cell is independent
  EXPECT_TRUE(own.try_take(clock.monotonic()));
}

TEST(SessionProofCheck, AnOrdinaryBlockGoesStraightToIntake) {
  IntakeRig rig;
  rig.feed(1);
  const Block block = rig.mine();
  const SessionProofCheck check = check_block_proof_in_session(*rig.node, block, rig.node->randomx_allowance);
  EXPECT_EQ(check.kind, SessionProofCheck::Kind::Intake);
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

Hash256 seed_of(std::uint8_t b) {
  Hash256 h;
  h.bytes.fill(b);
  return h;
}

// Real RandomX caches (about a second each to build): a new seed is built only when the
// cell allows it, a cached one always, and only results that meet their target are kept
// for the chain's queue.
TEST(SessionPowContext, NewSeedsAreRationedAndVerifiedResultsRecorded) {
  ManualClock clock;
  NewSeedAllowance inbound;
  PowCache cache = new_pow_cache(4, 1);
  SessionPowContext first(cache, inbound, clock);
  ASSERT_TRUE(first.randomx_vm(seed_of(1)).ok());
  clock.advance(std::chrono::seconds(59));
  auto refused = first.randomx_vm(seed_of(2));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), BlockError::pow_engine(NEW_SEED_ALLOWANCE_TEXT));
  EXPECT_EQ(cache.randomx_size(), 1u);
  // Another inbound session shares the cell; a cached seed is never limited.
  SessionPowContext second(cache, inbound, clock);
  EXPECT_FALSE(second.randomx_check(seed_of(2), Bytes{1}, U256::max()).ok());
  const Bytes blob = {1, 2, 3};
  auto hash = second.randomx_check(seed_of(1), blob, U256::max());
  ASSERT_TRUE(hash.ok());
  ASSERT_EQ(second.verified().size(), 1u);
  EXPECT_EQ(second.verified()[0].hash, *hash);
  EXPECT_EQ(second.verified()[0], [&] {
    chain::RandomXResult r = chain::randomx_result_key(seed_of(1), blob, U256::max());
    r.hash = *hash;
    return r;
  }());
  // A result above its target is refused and not recorded.
  const U256 exact = U256::from_le(std::span<const std::uint8_t, 32>(hash->bytes));
  EXPECT_EQ(second.randomx_check(seed_of(1), blob, exact - 1).error().kind, BlockError::Kind::InsufficientWork);
  EXPECT_EQ(second.verified().size(), 1u);
  // Sixty seconds after the last new seed, the next one is built.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(second.randomx_vm(seed_of(2)).ok());
  EXPECT_EQ(cache.randomx_size(), 2u);
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

// Regtest's deployment period is 144 blocks with a threshold of 101: blocks signalling an
// upgrade bit no deployment claims warn once the chain holds a whole period, once per period.
TEST(BlockIntake, TheUpgradeWarningRunsOncePerDeploymentPeriod) {
  IntakeRig rig;
  ASSERT_EQ(rig.node->params.deployment_period, 144u);
  constexpr std::uint32_t SIGNAL = 1u << 13;
  auto feed_signalling = [&](std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      Block b = rig.source.make_block();
      b.header.version |= SIGNAL;
      rig.source.reseal(b);
      auto added = rig.source.add(b);
      ASSERT_TRUE(added.ok()) << added.error().text();
      rig.clock.set_unix_seconds(b.header.time);
      auto accepted = accept_block(*rig.node, b, std::nullopt);
      ASSERT_TRUE(accepted.ok()) << accepted.error().text();
    }
  };
  auto warnings = [&] { return lines_starting(rig, "warning: upgrade required: most recent blocks signal upgrade bit "); };
  feed_signalling(142);  // 143 blocks with genesis: below a period
  EXPECT_EQ(warnings(), 0);
  feed_signalling(1);    // 144: the first whole period
  EXPECT_EQ(warnings(), 1);
  bool names_bit = false;
  for (const std::string& line : rig.lines())  // version bit 13 is deployment bit 5
    names_bit |= line == "warning: upgrade required: most recent blocks signal upgrade bit 5, which this node does not know\n";
  EXPECT_TRUE(names_bit);
  feed_signalling(10);   // the same period: nothing more
  EXPECT_EQ(warnings(), 1);
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

TEST(BlockIntake, ASideBranchBlockIsStoredAndAnnouncedToNobody) {
  IntakeRig rig;
  rig.feed(3);
  auto peer = rig.add_peer(1), client = rig.add_peer(2, /*client=*/true);
  test::ChainFixture rival(test::FixtureStore::memory);
  test::BlockContents contents;
  contents.time = rival.chain().entry(rival.chain().tip_id())->header.time + 61;
  const Block side = rival.mine(contents);
  const Hash256 tip = rig.node->tip_id();
  rig.node->rejected_txs.insert(tip, Hash256{});
  auto added = accept_block(*rig.node, side, 1);
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ(added->kind, chain::AddBlockOutcome::Kind::Indexed);
  EXPECT_EQ(rig.node->tip_id(), tip);
  EXPECT_EQ(rig.node->rejected_txs.size(), 1u);  // kept: the tip did not move
  EXPECT_EQ(drain_kinds(*peer).size() + drain_kinds(*client).size(), 0u);
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

TEST(BlockIntake, AReorganisationIsAnnouncedOnceWithTheAcceptedBlocksId) {
  IntakeRig rig;
  rig.feed(2);
  auto peer = rig.add_peer(1), origin = rig.add_peer(2);
  test::ChainFixture rival(test::FixtureStore::memory);
  std::vector<Block> branch;
  for (int i = 0; i < 3; ++i) {
    test::BlockContents contents;
    contents.time = rival.chain().entry(rival.chain().tip_id())->header.time + 61;
    branch.push_back(rival.mine(contents));
  }
  rig.clock.set_unix_seconds(branch.back().header.time);
  for (int i = 0; i < 2; ++i) {
    auto added = accept_block(*rig.node, branch[i], 2);
    ASSERT_TRUE(added.ok()) << added.error().text();
    EXPECT_EQ(added->kind, chain::AddBlockOutcome::Kind::Indexed);
  }
  EXPECT_EQ(drain_kinds(*peer), std::vector<K>{});
  auto switched = accept_block(*rig.node, branch[2], 2);
  ASSERT_TRUE(switched.ok()) << switched.error().text();
  ASSERT_EQ(switched->kind, chain::AddBlockOutcome::Kind::TipChanged);
  EXPECT_EQ(switched->change.connected.size(), 3u);
  EXPECT_EQ(switched->change.disconnected.size(), 2u);
  EXPECT_EQ(rig.node->tip_id(), block_id(branch[2]));
  auto notice = peer->send_queue.next();
  auto ids = peer->send_queue.next();
  ASSERT_TRUE(notice && ids);
  EXPECT_EQ(*ids, frame_message_current(Message(msg::BlockIds{{block_id(branch[2])}}), rig.node->magic()).value());
  EXPECT_EQ(peer->send_queue.queued_frames(), 0u);
  EXPECT_EQ(drain_kinds(*origin), std::vector<K>{});
}

}  // namespace
}  // namespace qmar
