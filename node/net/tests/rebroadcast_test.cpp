#include "node/net/rebroadcast.h"

#include <gtest/gtest.h>

#include <set>

#include "node/finality_pools/attestation_pool.h"
#include "node/net/finality_vote_intake.h"
#include "node/net/tests/net_fixture.h"
#include "node/net/tests/vote_rig.h"
#include "wire/frame.h"

namespace qmar {
namespace {

std::shared_ptr<Peer> loose_peer(std::uint8_t n, bool client = false) {
  PeerInit init;
  init.address = SocketAddress::ipv4({10, 0, 0, n}, 1);
  init.client = client;
  init.protocol = 31;
  return std::make_shared<Peer>(std::move(init));
}

TEST(RebroadcastTest, AFullPoolOfFramesFillsNoQueuePastTheCeiling) {
  // 50,000 finality votes framed at about 253 bytes: more than a queue's refuse limit.
  const std::vector<Bytes> frames(50'000, Bytes(253, 7));
  auto empty = loose_peer(1), busy = loose_peer(2), nearly_full = loose_peer(3);
  ASSERT_EQ(busy->send_queue.push_or_refuse(Bytes(1'000'000, 0)), PushOutcome::Pushed);
  ASSERT_EQ(nearly_full->send_queue.push_or_refuse(Bytes(SEND_QUEUE_WAIT_BYTES / 2 - 100, 0)), PushOutcome::Pushed);
  const std::uint64_t ceiling = SEND_QUEUE_WAIT_BYTES / 2;
  const std::size_t held = push_frames_within({empty, busy, nearly_full}, frames, ceiling);
  for (const auto& p : {empty, busy, nearly_full}) {
    EXPECT_FALSE(p->send_queue.is_closed());
    EXPECT_LE(p->send_queue.queued_bytes(), ceiling);
    EXPECT_GT(p->send_queue.queued_bytes(), ceiling - 253);
  }
  EXPECT_EQ(empty->send_queue.queued_frames(), ceiling / 253);
  EXPECT_EQ(held, 3 * frames.size() - (empty->send_queue.queued_frames() + busy->send_queue.queued_frames() - 1 +
                                       nearly_full->send_queue.queued_frames() - 1));
}

TEST(RebroadcastTest, ASmallFrameBehindOneThatDoesNotFitStillGoes) {
  auto peer = loose_peer(1);
  ASSERT_EQ(peer->send_queue.push_or_refuse(Bytes(900, 0)), PushOutcome::Pushed);
  const std::size_t held = push_frames_within({peer}, {Bytes(200, 1), Bytes(50, 2)}, 1'000);
  EXPECT_EQ(held, 1u);
  EXPECT_EQ(peer->send_queue.queued_bytes(), 950u);
}

TEST(RebroadcastTest, AClosedPeerIsSkipped) {
  auto closed = loose_peer(1), open = loose_peer(2);
  (void)close_peer(*closed);
  (void)push_frames_within({closed, open}, {Bytes(10, 1), Bytes(10, 2)}, 1'000);
  EXPECT_EQ(open->send_queue.queued_frames(), 2u);
  EXPECT_EQ(closed->send_queue.queued_frames(), 0u);
}

TEST(RebroadcastTest, TipVotesGoToEveryNodePeer) {
  VoteRig rig;
  ASSERT_TRUE(rig.voting);
  auto a = rig.add_peer(1), b = rig.add_peer(2), client = rig.add_peer(3, /*client=*/true);
  const BlockVote v0 = rig.vote_for_seat(0), v1 = rig.vote_for_seat(1);
  ASSERT_TRUE(accept_vote(*rig.node, v0, 1).value());
  ASSERT_TRUE(accept_vote(*rig.node, v1, 1).value());
  for (const auto& p : {a, b}) while (p->send_queue.queued_frames() > 0) (void)p->send_queue.next();

  RebroadcastCursor cursor;
  const RebroadcastCounts counts = rebroadcast_pool(*rig.node, cursor);
  EXPECT_EQ(counts.block_votes, 2u);
  EXPECT_EQ(counts.held_back, 0u);
  EXPECT_EQ(a->send_queue.queued_frames(), 2u);  // the origin of a vote gets it again too
  EXPECT_EQ(b->send_queue.queued_frames(), 2u);
  EXPECT_EQ(client->send_queue.queued_frames(), 0u);
  const BlockVote first = v0.stake < v1.stake ? v0 : v1;
  EXPECT_EQ(b->send_queue.next(), frame_message_current(Message(msg::BlockVote{first}), rig.node->magic()).value());

  // A tip with no votes yet sends none, though the old tip's are still pooled.
  rig.mine();
  EXPECT_EQ(rebroadcast_pool(*rig.node, cursor).block_votes, 0u);
}

// 50,000 single-signer votes in 500 groups of 100 signers, bit fields of 16 bytes: a
// framed vote of 269 bytes, the pool at its limit.
void fill_attestation_pool(Node& node) {
  MutexLock lock(node.attestation_pool_mutex);
  for (std::uint32_t g = 0; g < 500; ++g) {
    Attestation a;
    a.slot_index = g % 4;
    a.vote.target_epoch = 7 + g / 4;
    a.vote.target_hash.bytes[0] = std::uint8_t(g);
    for (std::uint64_t i = 0; i < 100; ++i) {
      BlsKey48 key{};
      key[0] = std::uint8_t(g);
      key[1] = std::uint8_t(g >> 8);
      key[2] = std::uint8_t(i);
      ASSERT_TRUE(finality_pools::insert_attestation(node.attestation_pool, a, key, i, 128));
    }
  }
  ASSERT_EQ(node.attestation_pool.total, finality_pools::MAX_POOLED_SIGNATURES);
}

TEST(RebroadcastTest, AFullFinalityPoolIsSpreadOverCyclesAndClosesNoPeer) {
  StaticKeypair key = derive_static_keypair(X25519Secret{9});
  auto node = new_node(genesis_chain(), key).value();
  fill_attestation_pool(*node);
  std::vector<std::shared_ptr<Peer>> peers;
  for (std::uint64_t i = 1; i <= 3; ++i) peers.push_back(add_registered_peer(*node, i));
  // A slow peer whose writer drains nothing for the whole test.
  ASSERT_EQ(peers[2]->send_queue.push_or_refuse(Bytes(1'500'000, 0)), PushOutcome::Pushed);

  const RebroadcastLimits limits;
  RebroadcastCursor cursor;
  std::set<Bytes> seen;
  std::size_t sent = 0;
  for (int cycle = 0; cycle < 8; ++cycle) {
    const RebroadcastCounts counts = rebroadcast_pool(*node, cursor, limits);
    sent += counts.finality_votes;
    EXPECT_LE(counts.finality_votes * 269, limits.cycle_bytes);
    for (const auto& p : peers) {
      EXPECT_FALSE(p->send_queue.is_closed()) << "cycle " << cycle;
      EXPECT_LE(p->send_queue.queued_bytes(), limits.peer_ceiling);
    }
    // The writers of the two fast peers drain their queues between cycles.
    for (int i = 0; i < 2; ++i)
      while (peers[i]->send_queue.queued_frames() > 0) {
        Bytes frame = *peers[i]->send_queue.next();
        if (i == 0) seen.insert(std::move(frame));
      }
  }
  // Eight cycles of 2 MiB carry the whole pool at least once, each vote as its own frame.
  EXPECT_GE(sent, finality_pools::MAX_POOLED_SIGNATURES);
  EXPECT_EQ(seen.size(), finality_pools::MAX_POOLED_SIGNATURES);
}

TEST(RebroadcastTest, ASmallFinalityPoolGoesWholeEachCycle) {
  StaticKeypair key = derive_static_keypair(X25519Secret{9});
  auto node = new_node(genesis_chain(), key).value();
  {
    MutexLock lock(node->attestation_pool_mutex);
    Attestation a;
    a.vote.target_epoch = 3;
    for (std::uint64_t i = 0; i < 10; ++i) {
      BlsKey48 k{};
      k[0] = std::uint8_t(i);
      ASSERT_TRUE(finality_pools::insert_attestation(node->attestation_pool, a, k, i, 16));
    }
  }
  auto peer = add_registered_peer(*node, 1);
  RebroadcastCursor cursor;
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_EQ(rebroadcast_pool(*node, cursor).finality_votes, 10u);
    EXPECT_EQ(peer->send_queue.queued_frames(), 10u);
    while (peer->send_queue.queued_frames() > 0) (void)peer->send_queue.next();
  }
  // Before finality has started nothing of the evidence pool is sent, however full.
  EXPECT_EQ(rebroadcast_pool(*node, cursor).evidence, 0u);
}

TEST(RebroadcastTest, SignaturesWhoseInclusionWindowClosedAreNotSentAgain) {
  // Pooled signatures stay until their epoch is pruned, but a block takes one only up to
  // an epoch length after its slot: after that, sending it to every peer helps nobody.
  VoteRig rig;
  auto peer = rig.add_peer(1);
  const std::uint64_t next = rig.node->active_length();
  const std::uint64_t length = rig.fixture.params().finality_epoch_blocks;
  ASSERT_GT(next, length + 1);
  struct Case {
    std::uint64_t slot_height;
    bool sent;
  };
  const Case cases[] = {
      {next - length - 1, false},  // the next block lies one past its window
      {next - length, true},       // the next block is the last of its window
      {next - 1, true},
  };
  std::vector<Bytes> frames;  // each case's frame as the rebroadcast would send it
  {
    MutexLock lock(rig.node->attestation_pool_mutex);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      Attestation a;
      a.vote.slot_height = cases[i].slot_height;
      a.vote.target_epoch = cases[i].slot_height / length;
      a.participation_bits = {0x01};
      BlsKey48 k{};
      k[0] = std::uint8_t(i + 1);
      ASSERT_TRUE(finality_pools::insert_attestation(rig.node->attestation_pool, a, k, 0, 8));
      frames.push_back(frame_message_current(finality_vote_message(a, k), rig.node->magic()).value());
    }
  }
  RebroadcastCursor cursor;
  EXPECT_EQ(rebroadcast_pool(*rig.node, cursor).finality_votes, 2u);
  std::set<Bytes> sent;
  while (peer->send_queue.queued_frames() > 0) sent.insert(*peer->send_queue.next());
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(sent.contains(frames[i]), cases[i].sent) << cases[i].slot_height;
}

}  // namespace
}  // namespace qmar
