// Block votes over real sessions: a test peer's bad votes earn a ban on the 21st, a late
// committee seat's valid vote is pooled and passed on without a strike.
#include <gtest/gtest.h>

#include "node/net/session.h"
#include "node/net/vote_intake.h"
#include "test-peer/tests/session_fixture.h"
#include "testing/chain/voting_chain.h"

namespace qmar {
namespace {

using namespace session_test;

// Reads messages until one of kind T arrives, answering nothing; nothing after `timeout`.
template <class T>
std::optional<T> read_until(TestPeer& peer, std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    Result<Message, FrameError> m = peer.read(1s);
    if (!m.ok()) continue;
    if (const T* got = m->get_if<T>()) return *got;
  }
  return std::nullopt;
}

TEST(VoteSessions, TwentyOneBadVotesBanButALateSeatsVoteIsNoStrike) {
  test::ChainFixture fixture(test::FixtureStore::memory);
  ASSERT_TRUE(test::make_voting_chain(fixture, 30));
  TestNode a({}, true, std::move(fixture.chain()));

  std::vector<StakeEntry> committee;
  {
    MutexLock lock(a.node->chain_mutex);
    committee = *tip_vote_committee(*a.node).value().committee;
  }
  ASSERT_GE(committee.size(), 30u);
  const Hash256 tip = a.node->tip_id();
  // The fixture's blocks are far older than the clock, so every seat is open.
  const StakeEntry& late = committee[27];
  std::uint8_t scalar = 0;
  for (const test::FixtureStake& s : fixture.stakes())
    if (s.outpoint == late.outpoint) scalar = s.voting_scalar;
  ASSERT_NE(scalar, 0);
  const BlockVote seat28 = test::signed_vote(fixture.params(), scalar, late.outpoint, tip);
  BlockVote bad = seat28;
  bad.signature[3] ^= 1;

  TestPeer watcher = TestPeer::dial(a.address, loopback(3)).value();
  ASSERT_TRUE(watcher.open_session(a.magic()).ok());
  TestPeer sender = TestPeer::dial(a.address, loopback(2)).value();
  ASSERT_TRUE(sender.open_session(a.magic()).ok());
  ASSERT_TRUE(wait_until([&] { return a.node->peer_count() == 2; }));

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(sender.send(Message(msg::BlockVote{bad})).ok());
  ASSERT_TRUE(sender.send(Message(msg::BlockVote{seat28})).ok());
  const std::optional<msg::BlockVote> relayed = read_until<msg::BlockVote>(watcher);
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(relayed->vote, seat28);
  EXPECT_EQ(pooled_votes_for_tip(*a.node), std::vector<BlockVote>{seat28});
  // Twenty strikes so far, and the session goes on.
  ASSERT_TRUE(sender.confirm_registered().ok());

  ASSERT_TRUE(sender.send(Message(msg::BlockVote{bad})).ok());
  EXPECT_TRUE(sender.wait_for_close(10s));
  EXPECT_TRUE(is_banned(*a.node, peer_key_for(SocketAddress::ipv4({127, 0, 0, 2}, 0), /*inbound=*/true)));
  bool logged = false;
  for (const std::string& line : a.logs.get()) logged |= line.find("it sent too many invalid votes") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace qmar
