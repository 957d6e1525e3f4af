// Three nodes on loopback over the same staked chain, connected in a line A - B - C: a vote
// made on A reaches every pool, and two conflicting finality votes made on A become
// evidence that B and C pool too.
#include <gtest/gtest.h>

#include <set>

#include "node/net/evidence_intake.h"
#include "node/net/finality_vote_intake.h"
#include "node/net/listen.h"
#include "node/net/rebroadcast.h"
#include "node/net/session.h"
#include "node/net/vote_intake.h"
#include "test-peer/tests/session_fixture.h"
#include "testing/chain/voting_chain.h"

namespace qmar {
namespace {

using namespace session_test;

// One node of the network over its own copy of the fixture chain: the fixture is
// deterministic, so the three copies hold the same blocks.
struct NetworkNode {
  explicit NetworkNode(bool finality) : fixture(test::FixtureStore::memory) {
    if (finality) {
      fixture.mine_many(2);
      fixture.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}}, 10 * COIN);
      fixture.mine_attested_to(60);
    } else {
      voting = test::make_voting_chain(fixture, 30);
    }
    node = std::make_unique<TestNode>(NodeOptions{}, true, std::move(fixture.chain()));
  }
  test::ChainFixture fixture;
  bool voting = false;
  std::unique_ptr<TestNode> node;
  Node& operator*() { return *node->node; }
};

bool evidence_pooled_for(Node& node, const BlsKey48& key) {
  MutexLock lock(node.evidence_pool_mutex);
  return node.evidence_pool.primary.contains(key) || node.evidence_pool.secondary.contains(key);
}

void connect_line(NetworkNode& a, NetworkNode& b, NetworkNode& c) {
  ASSERT_TRUE(connect_peer(b.node->node, a.node->address).ok());
  ASSERT_TRUE(connect_peer(c.node->node, b.node->address).ok());
  ASSERT_TRUE(wait_until([&] {
    return a.node->node->peer_count() == 1 && b.node->node->peer_count() == 2 && c.node->node->peer_count() == 1;
  }));
}

TEST(VoteNetwork, AVoteMadeOnOneNodeIsPooledOnAll) {
  NetworkNode a(false), b(false), c(false);
  ASSERT_TRUE(a.voting);
  ASSERT_EQ((*a).tip_id(), (*b).tip_id());
  ASSERT_EQ((*a).tip_id(), (*c).tip_id());
  connect_line(a, b, c);

  std::vector<StakeEntry> committee;
  {
    MutexLock lock((*a).chain_mutex);
    committee = *tip_vote_committee(*a).value().committee;
  }
  // Two seats, the second far out (every seat is open: the fixture's blocks are old).
  std::vector<BlockVote> made;
  for (std::size_t seat : {std::size_t(0), std::size_t(26)}) {
    std::uint8_t scalar = 0;
    for (const test::FixtureStake& s : a.fixture.stakes())
      if (s.outpoint == committee[seat].outpoint) scalar = s.voting_scalar;
    made.push_back(test::signed_vote(a.fixture.params(), scalar, committee[seat].outpoint, (*a).tip_id()));
    // As the helper-node signer hands it in: no origin.
    ASSERT_TRUE(accept_vote(*a, made.back(), std::nullopt).value());
  }
  const std::vector<BlockVote> on_a = pooled_votes_for_tip(*a);
  ASSERT_EQ(on_a.size(), 2u);
  EXPECT_TRUE(wait_until([&] { return pooled_votes_for_tip(*b) == on_a && pooled_votes_for_tip(*c) == on_a; }));
}

TEST(VoteNetwork, ConflictingFinalityVotesOnOneNodeConvictOnAll) {
  NetworkNode a(true), b(true), c(true);
  ASSERT_EQ((*a).tip_id(), (*c).tip_id());
  connect_line(a, b, c);
  std::uint64_t epoch = 0;
  {
    MutexLock lock((*a).chain_mutex);
    epoch = (*a).chain.tip_height() / (*a).params.finality_epoch_blocks;
  }
  const Evidence e = a.fixture.double_vote(2, epoch);
  const BlsKey48 key = test::fixture_bls_key(2);
  for (const SignedFinalityVote* v : {&e.first, &e.second}) {
    Attestation single;
    single.vote = v->vote;
    single.participation_bits = {1};
    single.signature = v->signature;
    (void)accept_finality_vote(*a, single, key, std::nullopt, [] { return true; });
  }
  EXPECT_TRUE(evidence_pooled_for(*a, key));
  EXPECT_TRUE(wait_until([&] { return evidence_pooled_for(*b, key) && evidence_pooled_for(*c, key); }));
}

TEST(VoteNetwork, ANodeThatMissedTheEvidenceGetsItFromTheNextRebroadcast) {
  NetworkNode a(true), b(true);
  const Evidence e = a.fixture.double_vote(3, [&] {
    MutexLock lock((*a).chain_mutex);
    return (*a).chain.tip_height() / (*a).params.finality_epoch_blocks;
  }());
  // Pooled on A before B is connected: no relay reaches B.
  ASSERT_TRUE(accept_evidence(*a, e, std::nullopt, [] { return true; }).value());
  ASSERT_TRUE(connect_peer(b.node->node, a.node->address).ok());
  ASSERT_TRUE(wait_until([&] { return (*a).peer_count() == 1 && (*b).peer_count() == 1; }));
  EXPECT_FALSE(evidence_pooled_for(*b, test::fixture_bls_key(3)));
  RebroadcastCursor cursor;
  EXPECT_EQ(rebroadcast_pool(*a, cursor).evidence, 1u);
  EXPECT_TRUE(wait_until([&] { return evidence_pooled_for(*b, test::fixture_bls_key(3)); }));
}

}  // namespace
}  // namespace qmar
