/*
 * Drives a node with votes for its tip and checks what it refuses, pools, relays and holds against
 * a peer. A test usually takes a vote signed by the fixture for one committee seat, sets the clock
 * by hand and passes the vote to accept_vote, or to take_block_vote where a peer's limits matter.
 * It then reads the refusal kind, the pool, the peers' send queues or the ban list. Two tests
 * overwrite the node's stored committee, holding the chain lock first and the committee lock
 * inside it.
 */
#include "node/net/vote_intake.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "node/chain/connect_block.h"
#include "node/net/tests/vote_rig.h"
#include "testing/chain/voting_chain.h"
#include "wire/frame.h"

namespace qmar {
namespace {

using test::ChainFixture;

// Counts every pooled vote, whichever block it names, while pooled_votes_for_tip offers just those
// for the current tip.
std::size_t pool_size(Node& node) {
  MutexLock lock(node.vote_pool_mutex);
  return node.vote_pool.size();
}

TEST(VoteIntakeTest, RefusalsAndWhichOfThemCount) {
  VoteRig rig;
  ASSERT_TRUE(rig.voting);
  const auto committee = rig.committee();
  ASSERT_GE(committee.size(), 30u);
  const BlockVote good = rig.vote_for_seat(0);

  BlockVote old_tip = good;
  old_tip.block = rig.node->chain.entry(rig.node->tip_id())->header.parent;
  // Signed anew over the parent block, so the signature fits and the refusal can come from the
  // block alone.
  old_tip = test::signed_vote(rig.fixture.params(), rig.scalar_of(good.stake), good.stake, old_tip.block);

  OutPoint stranger;
  stranger.txid.bytes[3] = 7;
  const BlockVote outsider = test::signed_vote(rig.fixture.params(), 1, stranger, good.block);

  BlockVote forged = good;
  forged.signature[10] ^= 1;
  // A whole signature made with the next scalar: nothing in it is damaged, but the key is not the
  // stake's.
  BlockVote wrong_key = test::signed_vote(rig.fixture.params(), std::uint8_t(rig.scalar_of(good.stake) + 1),
                                          good.stake, good.block);

  struct Case {
    const char* name;
    BlockVote vote;
    VoteRefusalKind kind;
    bool counts;
  } cases[] = {
      {"previous tip", old_tip, VoteRefusalKind::NotForTip, false},
      {"not a committee stake", outsider, VoteRefusalKind::NotInCommittee, true},
      {"changed signature", forged, VoteRefusalKind::BadSignature, true},
      {"another stake's key", wrong_key, VoteRefusalKind::BadSignature, true},
      {"seat 26 at the tip's time", rig.vote_for_seat(25), VoteRefusalKind::SeatNotOpen, false},
      {"seat 6 at the tip's time", rig.vote_for_seat(5), VoteRefusalKind::SeatNotOpen, false},
  };
  // The clock still stands at the tip's time, where the rig set it. Seats count from zero in
  // vote_for_seat, so index 5 is seat 6.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = accept_vote(*rig.node, c.vote, std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(vote_refusal_counts(got.error()), c.counts);
  }
  EXPECT_EQ(pool_size(*rig.node), 0u);
  // Two of the refused votes named this same stake. That it still passes as fresh shows a refusal
  // does not use up the stake's one vote.
  EXPECT_TRUE(accept_vote(*rig.node, good, std::nullopt).value());
}

TEST(VoteIntakeTest, LateSeatsAreTakenOnceTimeOpensThem) {
  VoteRig rig;
  ASSERT_TRUE(rig.voting);
  auto origin = rig.add_peer(1), other = rig.add_peer(2), client = rig.add_peer(3, /*client=*/true);
  const BlockVote seat26 = rig.vote_for_seat(25), seat30 = rig.vote_for_seat(29);
  // Seat 26 opens 21 growth steps after the tip; seat 30 four steps later.
  rig.clock.set_unix_seconds(rig.tip_time() + 21 * 30);
  // The times fit five seats open at the tip's time and one more every 30 seconds: 5 + 21 = 26
  // seats after 630 seconds, 5 + 25 = 30 after 750.
  EXPECT_TRUE(accept_vote(*rig.node, seat26, 1).value());
  auto early = accept_vote(*rig.node, seat30, 1);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().kind, VoteRefusalKind::SeatNotOpen);
  rig.clock.set_unix_seconds(rig.tip_time() + 25 * 30);
  // The very vote refused above now counts as fresh, so an early refusal is not remembered against
  // it.
  EXPECT_TRUE(accept_vote(*rig.node, seat30, 1).value());

  // Both votes came in under peer 1's id, so they are not sent back to it, and client peers get
  // none. The early refusal queued nothing, which leaves two frames for the other peer.
  EXPECT_EQ(origin->send_queue.queued_frames(), 0u);
  EXPECT_EQ(client->send_queue.queued_frames(), 0u);
  ASSERT_EQ(other->send_queue.queued_frames(), 2u);
  EXPECT_EQ(other->send_queue.next(), frame_message_current(Message(msg::BlockVote{seat26}), rig.node->magic()).value());
  const std::vector<BlockVote> pooled = pooled_votes_for_tip(*rig.node);
  ASSERT_EQ(pooled.size(), 2u);
  EXPECT_TRUE(std::is_sorted(pooled.begin(), pooled.end(),
                             [](const BlockVote& a, const BlockVote& b) { return a.stake < b.stake; }));
}

TEST(VoteIntakeTest, AStakeKeepsItsFirstVoteUntilTheTipMoves) {
  VoteRig rig;
  ASSERT_TRUE(rig.voting);
  auto peer = rig.add_peer(1);
  const BlockVote yes = rig.vote_for_seat(0, 1), no = rig.vote_for_seat(0, 0), other = rig.vote_for_seat(1);
  EXPECT_TRUE(accept_vote(*rig.node, yes, std::nullopt).value());
  // A second, validly signed vote of the same stake is no error: the result is ok but false, and
  // the vote is neither pooled nor relayed.
  EXPECT_FALSE(accept_vote(*rig.node, no, std::nullopt).value());
  EXPECT_TRUE(accept_vote(*rig.node, other, std::nullopt).value());
  EXPECT_EQ(peer->send_queue.queued_frames(), 2u);  // the helper's votes reach every node peer
  ASSERT_EQ(pooled_votes_for_tip(*rig.node).size(), 2u);

  rig.mine();
  rig.clock.set_unix_seconds(rig.tip_time());
  EXPECT_TRUE(pooled_votes_for_tip(*rig.node).empty());  // the old tip's votes are not offered
  EXPECT_EQ(pool_size(*rig.node), 2u);                   // but stay until a vote passes
  // The first vote accepted for the new tip clears out the old tip's two, so the pool goes from 2
  // to 1 and not to 3.
  EXPECT_TRUE(accept_vote(*rig.node, rig.vote_for_seat(0), std::nullopt).value());
  EXPECT_EQ(pool_size(*rig.node), 1u);
}

// A vote sent again exactly as it was pooled is not checked again: shown by a committee whose
// key for the seat no longer fits it, which a check would refuse. A changed copy of it is.
TEST(VoteIntakeTest, APooledVoteSentAgainHasNoSignatureCheck) {
  VoteRig rig;
  ASSERT_TRUE(rig.voting);
  const BlockVote vote = rig.vote_for_seat(0);
  ASSERT_TRUE(accept_vote(*rig.node, vote, std::nullopt).value());
  {
    MutexLock chain_lock(rig.node->chain_mutex);
    votes::VoteCommittee c = tip_vote_committee(*rig.node).value();
    // The entries are copied and the copy changed, so whoever shares the old list sees no change.
    // Seat 1 gets seat 2's signing key.
    auto committee = std::make_shared<std::vector<StakeEntry>>(*c.committee);
    committee->front().signing_key = committee->at(1).signing_key;
    c.committee = committee;
    MutexLock lock(rig.node->vote_committee_mutex);
    rig.node->vote_committee.store(std::move(c));
  }
  for (int i = 0; i < 3; ++i) {
    auto again = accept_vote(*rig.node, vote, std::nullopt);
    ASSERT_TRUE(again.ok()) << "refused: " << static_cast<int>(again.error().kind);
    EXPECT_FALSE(*again);  // not fresh
  }
  // One changed bit makes it a different vote, though stake and block are the same. It therefore
  // goes to the signature check and is not answered as a repeat.
  BlockVote changed = vote;
  changed.extra ^= 1;
  EXPECT_EQ(accept_vote(*rig.node, changed, std::nullopt).error().kind, VoteRefusalKind::BadSignature);
  EXPECT_EQ(pool_size(*rig.node), 1u);
}

TEST(VoteIntakeTest, BurnedKeyIsRefusedAfterItsSignature) {
  VoteRig rig;
  ASSERT_TRUE(rig.voting);
  const BlockVote vote = rig.vote_for_seat(0);
  {
    MutexLock chain_lock(rig.node->chain_mutex);
    votes::VoteCommittee c = tip_vote_committee(*rig.node).value();
    // Marks the first seat's finality key as burned in the stored committee, with no need for a
    // block that burns it.
    c.burned = std::make_shared<const std::set<BlsKey48>>(std::set<BlsKey48>{c.committee->front().finality_key});
    MutexLock lock(rig.node->vote_committee_mutex);
    rig.node->vote_committee.store(std::move(c));
  }
  // With the key burned already, a forged vote still gets BadSignature: the signature is looked at
  // first, so BurnedKey is reported for a vote the stake really signed.
  BlockVote forged = vote;
  forged.signature[0] ^= 1;
  EXPECT_EQ(accept_vote(*rig.node, forged, std::nullopt).error().kind, VoteRefusalKind::BadSignature);
  auto got = accept_vote(*rig.node, vote, std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, VoteRefusalKind::BurnedKey);
  EXPECT_TRUE(vote_refusal_counts(got.error()));
}

TEST(VoteIntakeTest, NoCommitteeBeforeVotingStarts) {
  ChainFixture f;
  f.mine_many(3);
  StaticKeypair key = derive_static_keypair(X25519Secret{9});
  auto node = new_node(std::move(f.chain()), key).value();
  // The stake is in no committee, yet the answer is VotingInactive, and it does not count against
  // the sender.
  const BlockVote v = test::signed_vote(f.params(), 40, OutPoint{}, node->tip_id());
  auto got = accept_vote(*node, v, std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, VoteRefusalKind::VotingInactive);
  EXPECT_FALSE(vote_refusal_counts(got.error()));
  node.reset();
}

TEST(VoteIntakeTest, TwentyFirstCountedVoteBansAndUnmeteredVotesAreDropped) {
  VoteRig rig;
  ASSERT_TRUE(rig.voting);
  auto peer = rig.add_peer(1);
  auto limits = limits_for_peer(*rig.node, *peer);
  OutPoint stranger;
  stranger.txid.bytes[3] = 7;
  // Names the tip but a stake outside the committee, which is a refusal that counts.
  const BlockVote bad = test::signed_vote(rig.fixture.params(), 1, stranger, rig.node->tip_id());
  BlockVote stale = bad;
  stale.block.bytes[0] ^= 1;  // not for the tip: takes a token, never a strike

  // The clock stands still here, so no tokens come back while these 1,000 use up the bucket.
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(take_block_vote(*rig.node, *peer, 1, *limits, stale), SessionStep::Continue);
  // The bucket is empty: these are dropped unchecked and strike nothing.
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(take_block_vote(*rig.node, *peer, 1, *limits, bad), SessionStep::Continue);
  rig.clock.advance(std::chrono::seconds(10));  // 1,000 tokens again
  // Uses 40 of the new tokens, so none of these is dropped unchecked. The stale votes between the
  // bad ones neither add a strike nor clear those already made.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(take_block_vote(*rig.node, *peer, 1, *limits, bad), SessionStep::Continue) << i;
    ASSERT_EQ(take_block_vote(*rig.node, *peer, 1, *limits, stale), SessionStep::Continue) << i;
  }
  EXPECT_FALSE(is_banned(*rig.node, peer_key_for(peer->address, peer->inbound)));
  // The 21st strike. Had the 30 dropped votes counted as well, the ban would have come before
  // this.
  EXPECT_EQ(take_block_vote(*rig.node, *peer, 1, *limits, bad), SessionStep::End);
  EXPECT_TRUE(is_banned(*rig.node, peer_key_for(peer->address, peer->inbound)));
}

}  // namespace
}  // namespace qmar
