// The session loop's rules, one message at a time on a peer record without a connection and
// a clock the test moves.
#include "node/net/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "consensus/pow_check.h"
#include "node/chain/chain_load.h"
#include "node/chain/memory_store.h"
#include "node/chain/tip_choice.h"
#include "node/net/block_intake.h"
#include "node/net/tests/session_rig.h"
#include "testing/chain/chain_fixture.h"

namespace qmar {
namespace {

using test::drain_messages;
using test::messages_of;

Hash256 filled(std::uint8_t first, std::size_t i) {
  Hash256 h;
  h.bytes.fill(first);
  h.bytes[0] = static_cast<std::uint8_t>(i);
  h.bytes[1] = static_cast<std::uint8_t>(i >> 8);
  return h;
}

std::vector<Hash256> unknown_ids(std::uint8_t first, std::size_t n) {
  std::vector<Hash256> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(filled(first, i));
  return out;
}

// A session of peer 1 on a node over `chain`, with a second peer (id 2) to receive relays.
struct LoopRig {
  test::NodeRig rig;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Peer> other;
  PeerSession session;
  std::unique_ptr<SessionEnv> env;

  explicit LoopRig(chain::Chain chain, bool inbound = true) : rig(std::move(chain)) {
    peer = rig.add_peer(1, 2, inbound);
    other = rig.add_peer(2, 3);
    session.limits = limits_for_peer(*rig.node, *peer);
    env = std::make_unique<SessionEnv>(SessionEnv{*rig.node, *peer, 1, Hash256{}, session});
  }
  LoopRig() : LoopRig(test::loaded_genesis_chain()) {}

  Node& node() { return *rig.node; }
  SessionStep handle(const Message& m) {
    SessionResult r = handle_message(*env, m);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : SessionStep::End;
  }
  std::vector<Message> sent() { return drain_messages(*peer); }
  void advance(std::uint64_t seconds) { rig.clock.advance(std::chrono::seconds(seconds)); }
  std::uint64_t tip_height() {
    MutexLock lock(node().chain_mutex);
    return node().chain.tip_height();
  }
  std::optional<std::uint64_t> ban_until() { return node().bans.until(peer_key_for(peer->address, peer->inbound)); }
};

// Valid regtest blocks on genesis, made beside the node.
struct Blocks {
  test::ChainFixture fx{test::FixtureStore::memory};
  Blocks() {
    fx.set_follow_up([](chain::Chain& c, const Hash256& id) { return chain::choose_and_commit_tip(c, id); });
  }
  Block next() { return fx.mine(); }
};

TEST(SessionLoop, DroppedKindsSendNothingAndASecondHelloEnds) {
  LoopRig r;
  const Message dropped[] = {
      Message(msg::HelloAck{}),         Message(msg::Pong{3}),          Message(msg::ProvenHeaders{}),
      Message(msg::BlockFinality{}),    Message(msg::Filters{}),        Message(msg::BlockVotesRecord{}),
      Message(msg::BlockTxPage{}),      Message(msg::SnapshotPage{}),   Message(msg::SnapshotHead{}),
      Message(msg::MempoolIds{}),       Message(msg::StakingInfo{}),    Message(msg::RelayStatus{}),
      Message(msg::RelayPostResult{}),  Message(msg::RelayItems{}),
  };
  for (const Message& m : dropped) {
    EXPECT_EQ(r.handle(m), SessionStep::Continue) << message_kind_name(m.kind());
    EXPECT_TRUE(r.sent().empty()) << message_kind_name(m.kind());
  }
  EXPECT_EQ(r.handle(Message(msg::Ping{9})), SessionStep::Continue);
  std::vector<msg::Pong> pongs = messages_of<msg::Pong>(r.sent());
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].nonce, 9u);
  EXPECT_EQ(r.handle(Message(msg::Hello{})), SessionStep::End);
  EXPECT_FALSE(r.ban_until().has_value());
}

TEST(SessionLoop, EveryMessageIsHeardAtTheClocksTime) {
  LoopRig r;
  r.advance(42);
  (void)r.handle(Message(msg::Pong{}));
  EXPECT_EQ(r.peer->last_heard.load(), r.rig.clock.unix_seconds());
}

TEST(SessionLoop, AnnouncedBlocksAreAskedForOnceUpToTheInFlightCap) {
  LoopRig r;
  // 600 in flight.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(r.handle(Message(msg::BlockIds{unknown_ids(0x10 + i, 300)})), SessionStep::Continue);
  std::vector<msg::GetBlocks> asked = messages_of<msg::GetBlocks>(r.sent());
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].ids.size(), 300u);
  EXPECT_EQ(r.session.sync.in_flight_blocks.size(), 600u);

  // Known, in flight, refused or deferred: nothing to ask.
  Hash256 genesis;
  {
    MutexLock lock(r.node().chain_mutex);
    genesis = r.node().chain.active[0];
  }
  r.session.refuse_block(filled(0x30, 0));
  r.session.deferred.remember(filled(0x31, 0), r.rig.clock.monotonic());
  EXPECT_EQ(r.handle(Message(msg::BlockIds{{genesis, filled(0x10, 5), filled(0x30, 0), filled(0x31, 0)}})),
            SessionStep::Continue);
  EXPECT_TRUE(r.sent().empty());

  // 400 more fit exactly, in message order; a repeat inside one message is asked for once.
  std::vector<Hash256> four_hundred = unknown_ids(0x20, 400);
  std::vector<Hash256> with_repeat = four_hundred;
  with_repeat.push_back(four_hundred[0]);
  LoopRig fits;
  for (int i = 0; i < 2; ++i) (void)fits.handle(Message(msg::BlockIds{unknown_ids(0x10 + i, 300)}));
  (void)fits.sent();
  EXPECT_EQ(fits.handle(Message(msg::BlockIds{with_repeat})), SessionStep::Continue);
  asked = messages_of<msg::GetBlocks>(fits.sent());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].ids, four_hundred);
  EXPECT_EQ(fits.session.sync.in_flight_blocks.size(), 1'000u);

  // 401 would pass the cap: the session ends, with no ban.
  EXPECT_EQ(r.handle(Message(msg::BlockIds{unknown_ids(0x21, 401)})), SessionStep::End);
  EXPECT_TRUE(r.sent().empty());
  EXPECT_FALSE(r.ban_until().has_value());
}

TEST(SessionLoop, ADownloadThatStallsForMoreThan300SecondsStartsAgainFromTheTip) {
  LoopRig r;
  (void)r.handle(Message(msg::BlockIds{unknown_ids(0x40, 3)}));
  (void)r.sent();
  const std::uint64_t started = r.session.sync.download_progress;
  r.advance(300);
  (void)r.handle(Message(msg::Pong{}));
  EXPECT_EQ(r.session.sync.in_flight_blocks.size(), 3u);  // 300 s: still waiting
  EXPECT_TRUE(r.sent().empty());
  r.advance(1);
  (void)r.handle(Message(msg::Pong{}));
  EXPECT_TRUE(r.session.sync.in_flight_blocks.empty());
  std::vector<msg::GetHeaders> asked = messages_of<msg::GetHeaders>(r.sent());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(r.rig.clock.unix_seconds() - started, 301u);
}

TEST(SessionLoop, DeferredBlocksAreAskedForAgainAfterAMinuteUnlessKnownOrInFlight) {
  LoopRig r;
  const Hash256 wanted = filled(0x50, 0), in_flight = filled(0x50, 1);
  r.session.deferred.remember(wanted, r.rig.clock.monotonic());
  r.session.deferred.remember(in_flight, r.rig.clock.monotonic());
  r.session.sync.in_flight_blocks.insert(in_flight);
  r.session.sync.download_progress = r.rig.clock.unix_seconds();
  r.advance(59);
  (void)r.handle(Message(msg::Pong{}));
  EXPECT_TRUE(r.sent().empty());
  r.advance(1);
  (void)r.handle(Message(msg::Pong{}));
  std::vector<msg::GetBlocks> asked = messages_of<msg::GetBlocks>(r.sent());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].ids, std::vector<Hash256>{wanted});
  EXPECT_EQ(r.session.deferred.size(), 0u);
  EXPECT_TRUE(r.session.sync.in_flight_blocks.contains(wanted));
}

TEST(SessionLoop, DeferredBlocksDueWhileTheInFlightSetIsNearlyFullAreAskedForAsRoomAllows) {
  LoopRig r;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(r.handle(Message(msg::BlockIds{unknown_ids(0x60 + i, 330)})), SessionStep::Continue);
  (void)r.sent();
  ASSERT_EQ(r.session.sync.in_flight_blocks.size(), 990u);
  const std::vector<Hash256> deferred = unknown_ids(0x70, 25);
  for (const Hash256& id : deferred) r.session.deferred.remember(id, r.rig.clock.monotonic());

  // Due after a minute: ten fit, the other fifteen wait, and nothing is asked while full.
  r.advance(60);
  (void)r.handle(Message(msg::Pong{}));
  std::vector<msg::GetBlocks> asked = messages_of<msg::GetBlocks>(r.sent());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].ids.size(), 10u);
  std::vector<Hash256> all = asked[0].ids;
  EXPECT_EQ(r.session.sync.in_flight_blocks.size(), IN_FLIGHT_BLOCKS_MAX);
  EXPECT_EQ(r.session.deferred.size(), 15u);
  (void)r.handle(Message(msg::Pong{}));
  EXPECT_TRUE(r.sent().empty());
  EXPECT_EQ(r.session.deferred.size(), 15u);

  // Once the set empties (here the download gives up and starts again from the tip), the
  // rest are asked for: all 25, each once.
  r.advance(DOWNLOAD_STALL_SECONDS + 1);
  (void)r.handle(Message(msg::Pong{}));
  asked = messages_of<msg::GetBlocks>(r.sent());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].ids.size(), 15u);
  all.insert(all.end(), asked[0].ids.begin(), asked[0].ids.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, deferred);
  EXPECT_EQ(r.session.deferred.size(), 0u);
  EXPECT_EQ(r.session.sync.in_flight_blocks.size(), 15u);
}

TEST(SessionLoop, AValidBlockMovesTheTipAndIsAnnouncedToTheOtherPeersOnly) {
  Blocks blocks;
  LoopRig r;
  const Block b = blocks.next();
  (void)r.handle(Message(msg::BlockIds{{block_id(b)}}));
  (void)r.sent();
  r.advance(5);
  EXPECT_EQ(r.handle(Message(msg::Block{b})), SessionStep::Continue);
  EXPECT_EQ(r.tip_height(), 1u);
  EXPECT_EQ(r.peer->last_useful.load(), r.rig.clock.unix_seconds());
  EXPECT_TRUE(r.session.sync.in_flight_blocks.empty());
  // The last block asked for: header sync looks for more.
  EXPECT_EQ(messages_of<msg::GetHeaders>(r.sent()).size(), 1u);
  std::vector<msg::BlockIds> announced = messages_of<msg::BlockIds>(drain_messages(*r.other));
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].ids, std::vector<Hash256>{block_id(b)});
  // The same block again is nothing new.
  EXPECT_EQ(r.handle(Message(msg::Block{b})), SessionStep::Continue);
  EXPECT_FALSE(r.ban_until().has_value());
}

TEST(SessionLoop, ABlockThatBreaksARuleBansItsSenderForTenMinutes) {
  Blocks blocks;
  LoopRig r;
  Block b = blocks.next();
  // Good work, but a coinbase that differs from what the header's merkle root commits to.
  b.transactions[0].lock += 1;
  ASSERT_TRUE(grind_nonce(b.header, blocks.fx.params()).ok());
  EXPECT_EQ(r.handle(Message(msg::Block{b})), SessionStep::End);
  ASSERT_TRUE(r.ban_until().has_value());
  EXPECT_EQ(*r.ban_until(), r.rig.clock.unix_seconds() + 600);
  ASSERT_FALSE(r.rig.log.empty());
  EXPECT_EQ(r.rig.log.back(), "banning 10.0.0.2:4000 for 10 minutes: it sent an invalid block\n");
  EXPECT_EQ(r.tip_height(), 0u);
}

// A peer shows a branch, proves its headers, and then hands over the first block with a
// body its header does not commit to. The header passed every check, the block does not:
// the sender is banned for ten minutes, and since nothing of the broken block was kept, the
// genuine block under the same id still goes in.
TEST(SessionLoop, ABlockWhoseBodyFailsAfterItsHeaderWasProvedBansItsSenderAndLeavesTheIdOpen) {
  Blocks blocks;
  std::vector<Block> branch;
  for (int i = 0; i < 5; ++i) branch.push_back(blocks.next());
  LoopRig r;
  // An orphan from the tip of the branch starts header sync.
  EXPECT_EQ(r.handle(Message(msg::Block{branch.back()})), SessionStep::Continue);
  std::vector<msg::GetHeaders> asked = messages_of<msg::GetHeaders>(r.sent());
  ASSERT_EQ(asked.size(), 1u);
  std::vector<HeaderWithProofDigest> shown;
  std::vector<HeaderWithProof> proved;
  for (const Block& b : branch) {
    shown.push_back(HeaderWithProofDigest{b.header, pow_proof_digest(b.pow_proof)});
    proved.push_back(HeaderWithProof{b.header, b.pow_proof});
  }
  EXPECT_EQ(r.handle(Message(msg::Headers{asked[0].request, shown})), SessionStep::Continue);
  std::vector<msg::GetProvenHeadersNumbered> proofs = messages_of<msg::GetProvenHeadersNumbered>(r.sent());
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(r.handle(Message(msg::ProvenHeadersNumbered{proofs[0].request, proved})), SessionStep::Continue);
  std::vector<msg::GetBlocks> wanted = messages_of<msg::GetBlocks>(r.sent());
  ASSERT_EQ(wanted.size(), 1u);
  ASSERT_FALSE(wanted[0].ids.empty());
  EXPECT_EQ(wanted[0].ids.front(), block_id(branch.front()));

  Block broken = branch.front();
  broken.transactions[0].lock += 1;  // the header, and so the id, stay the same
  ASSERT_EQ(block_id(broken), block_id(branch.front()));
  EXPECT_EQ(r.handle(Message(msg::Block{broken})), SessionStep::End);
  ASSERT_TRUE(r.ban_until().has_value());
  EXPECT_EQ(*r.ban_until(), r.rig.clock.unix_seconds() + 600);
  EXPECT_EQ(r.tip_height(), 0u);

  auto genuine = accept_block(r.node(), branch.front(), std::optional<std::uint64_t>{2});
  ASSERT_TRUE(genuine.ok()) << genuine.error().text();
  EXPECT_EQ(r.tip_height(), 1u);
}

TEST(SessionLoop, ABlockWhoseWorkFailsBansItsSenderFor24Hours) {
  Blocks blocks;
  LoopRig r;
  Block b = blocks.next();
  // A nonce between two that meet the target does not.
  for (;;) {
    BlockHeader probe = b.header;
    probe.nonce += 1;
    const std::uint64_t failing = probe.nonce;
    ASSERT_TRUE(grind_nonce(probe, blocks.fx.params()).ok());
    if (probe.nonce != failing) {
      b.header.nonce = failing;
      break;
    }
    b.header.nonce = probe.nonce;
  }
  EXPECT_EQ(r.handle(Message(msg::Block{b})), SessionStep::End);
  ASSERT_TRUE(r.ban_until().has_value());
  EXPECT_EQ(*r.ban_until(), r.rig.clock.unix_seconds() + 86'400);
  ASSERT_FALSE(r.rig.log.empty());
  EXPECT_EQ(r.rig.log.back(), "banning 10.0.0.2:4000 for 24 hours: it sent a block whose proof of work failed\n");
}

TEST(SessionLoop, AnOrphanAsksForHeadersUnlessItsParentWasRefused) {
  Blocks blocks;
  const Block first = blocks.next();
  const Block second = blocks.next();
  {
    LoopRig r;
    r.session.sync.headers_paused = true;
    EXPECT_EQ(r.handle(Message(msg::Block{second})), SessionStep::Continue);
    EXPECT_FALSE(r.session.sync.headers_paused);  // never asked for: something new
    EXPECT_EQ(messages_of<msg::GetHeaders>(r.sent()).size(), 1u);
    EXPECT_FALSE(r.session.refused_blocks.contains(block_id(second)));
  }
  {
    LoopRig r;
    r.session.refuse_block(block_id(first));
    EXPECT_EQ(r.handle(Message(msg::Block{second})), SessionStep::Continue);
    EXPECT_TRUE(r.sent().empty());
    EXPECT_TRUE(r.session.refused_blocks.contains(block_id(second)));
    EXPECT_FALSE(r.ban_until().has_value());
  }
}

TEST(SessionLoop, ABlockTheStoreCannotTakeIsLoggedAndBlamesNobody) {
  Blocks blocks;
  auto store = std::make_unique<chain::MemoryStore>();
  const std::shared_ptr<chain::MemoryStore::Data> data = store->data();
  LoopRig r(chain::load_chain_state(std::move(store), regtest_params()).value());
  {
    std::lock_guard lock(data->mutex);
    data->fail_all_writes = true;
  }
  EXPECT_EQ(r.handle(Message(msg::Block{blocks.next()})), SessionStep::Continue);
  ASSERT_FALSE(r.rig.log.empty());
  EXPECT_EQ(r.rig.log.back().rfind("could not store block from peer 1: ", 0), 0u) << r.rig.log.back();
  EXPECT_FALSE(r.ban_until().has_value());
  EXPECT_EQ(r.tip_height(), 0u);
  EXPECT_EQ(r.handle(Message(msg::Ping{1})), SessionStep::Continue);  // the session goes on
}

// The chain store fails to take the one block in flight, then recovers. Nothing else would
// ask the peer for anything, so header sync starts again by itself, after a minute rather
// than at once (a store that keeps failing must not make the session fetch in a loop).
TEST(SessionLoop, AfterABlockTheStoreCouldNotTakeHeaderSyncStartsAgainAMinuteLater) {
  Blocks blocks;
  auto store = std::make_unique<chain::MemoryStore>();
  const std::shared_ptr<chain::MemoryStore::Data> data = store->data();
  LoopRig r(chain::load_chain_state(std::move(store), regtest_params()).value());
  const Block b = blocks.next();
  (void)r.handle(Message(msg::BlockIds{{block_id(b)}}));
  ASSERT_EQ(messages_of<msg::GetBlocks>(r.sent()).size(), 1u);
  {
    std::lock_guard lock(data->mutex);
    data->fail_all_writes = true;
  }
  EXPECT_EQ(r.handle(Message(msg::Block{b})), SessionStep::Continue);
  EXPECT_TRUE(messages_of<msg::GetHeaders>(r.sent()).empty());
  {
    std::lock_guard lock(data->mutex);
    data->fail_all_writes = false;
  }
  r.advance(STORE_FAILURE_RETRY_SECONDS - 1);
  (void)r.handle(Message(msg::Ping{1}));
  EXPECT_TRUE(messages_of<msg::GetHeaders>(r.sent()).empty());
  r.advance(1);
  (void)r.handle(Message(msg::Ping{2}));
  EXPECT_EQ(messages_of<msg::GetHeaders>(r.sent()).size(), 1u);
  r.advance(STORE_FAILURE_RETRY_SECONDS);
  (void)r.handle(Message(msg::Ping{3}));
  EXPECT_TRUE(messages_of<msg::GetHeaders>(r.sent()).empty());  // the request is outstanding: once
  EXPECT_EQ(r.tip_height(), 0u);
}

// A block of a batch put off for want of the proof engine stops the batch there, and header
// sync pauses (the session's pre-sync plans nothing more). When the block, asked for again a
// minute later, goes in, header sync goes on from the new tip without waiting for the peer
// to announce something; an ordinary block asked for while paused leaves the pause alone.
TEST(SessionLoop, ADeferredBlockTakenInLaterResumesAPausedHeaderSync) {
  for (const bool deferred : {true, false}) {
    SCOPED_TRACE(deferred ? "asked for again after its deferral" : "asked for as announced");
    Blocks blocks;
    LoopRig r;
    const Block b = blocks.next();
    r.session.sync.headers_paused = true;
    if (deferred) {
      r.session.deferred.remember(block_id(b), r.rig.clock.monotonic());
      r.advance(60);
      (void)r.handle(Message(msg::Pong{}));
    } else {
      (void)r.handle(Message(msg::BlockIds{{block_id(b)}}));
      r.session.sync.headers_paused = true;
    }
    std::vector<msg::GetBlocks> asked = messages_of<msg::GetBlocks>(r.sent());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].ids, std::vector<Hash256>{block_id(b)});
    EXPECT_EQ(r.handle(Message(msg::Block{b})), SessionStep::Continue);
    EXPECT_EQ(r.tip_height(), 1u);
    EXPECT_EQ(messages_of<msg::GetHeaders>(r.sent()).size(), deferred ? 1u : 0u);
    EXPECT_EQ(r.session.sync.headers_paused, !deferred);
  }
}

TEST(SessionLoop, ATipNoticeIsKeptForThePeerAndTheSession) {
  LoopRig r;
  const msg::TipNotice notice{filled(0x70, 0), 12};
  EXPECT_EQ(r.handle(Message(notice)), SessionStep::Continue);
  EXPECT_EQ(r.peer->reported_tip(), notice.tip);
  EXPECT_TRUE(r.session.sync.tip_noticed);
  EXPECT_EQ(r.session.sync.noticed_tip, (AnnouncedTip{notice.tip, 12}));
  EXPECT_TRUE(r.sent().empty());
}

TEST(SessionLoop, RequestsAreAnsweredThroughTheLoop) {
  Blocks blocks;
  const Block b = blocks.next();
  LoopRig r;
  ASSERT_EQ(r.handle(Message(msg::Block{b})), SessionStep::Continue);
  (void)r.sent();
  EXPECT_EQ(r.handle(Message(msg::GetBlockIds{{}})), SessionStep::Continue);
  std::vector<msg::BlockIds> ids = messages_of<msg::BlockIds>(r.sent());
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].ids, std::vector<Hash256>{block_id(b)});
  EXPECT_EQ(r.handle(Message(msg::GetBlocks{{block_id(b)}})), SessionStep::Continue);
  std::vector<msg::Block> got = messages_of<msg::Block>(r.sent());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(block_id(got[0].block), block_id(b));
}

TEST(SessionLoop, TheRefusedSetEmptiesWhenFull) {
  PeerSession s;
  for (std::size_t i = 0; i < REFUSED_BLOCKS_MAX; ++i) s.refuse_block(filled(0x60, i));
  EXPECT_EQ(s.refused_blocks.size(), REFUSED_BLOCKS_MAX);
  s.refuse_block(filled(0x61, 0));
  EXPECT_EQ(s.refused_blocks.size(), 1u);
  EXPECT_TRUE(s.refused_blocks.contains(filled(0x61, 0)));
}

TEST(SessionLoop, AnOutboundSessionOpensWithTheTipNoticeAndAddressesThenHeaders) {
  LoopRig r(test::loaded_genesis_chain(), /*inbound=*/false);
  ASSERT_TRUE(start_session(*r.env).ok());
  std::vector<Message> sent = r.sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].kind(), MessageKind::TipNotice);
  EXPECT_EQ(sent[1].kind(), MessageKind::GetAddresses);
  EXPECT_EQ(sent.back().kind(), MessageKind::GetHeaders);
  // An inbound one only tells its tip and asks for headers.
  LoopRig in;
  ASSERT_TRUE(start_session(*in.env).ok());
  sent = in.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].kind(), MessageKind::TipNotice);
  EXPECT_EQ(sent[1].kind(), MessageKind::GetHeaders);
}

}  // namespace
}  // namespace qmar
