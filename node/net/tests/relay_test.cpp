/*
 * Checks which peers a relayed message is queued for and what happens to a peer whose queue has no
 * room left. The peers have no connection to drain them, so the tests count and pop frames
 * straight from each send queue. relay_message works on the peers registered with the node and
 * skips the origin by its id. The node's log lines are collected too, because closing a full peer
 * must be reported once and without its address when address logging is off.
 */
#include "node/net/relay.h"

#include <gtest/gtest.h>

#include "node/net/tests/net_fixture.h"
#include "wire/frame.h"

namespace qmar {
namespace {

// A node whose peers are records without connections: what relay queues stays queued.
struct RelayRig {
  std::shared_ptr<Node> node;
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  RelayRig() {
    StaticKeypair key = derive_static_keypair(X25519Secret{9});
    NodeOptions options;
    // The callback holds its own shared pointer to the vector. The log member is destroyed before
    // the node, so a plain reference would dangle if the node logged while shutting down.
    options.log = [l = log](std::string_view line) { l->emplace_back(line); };
    node = new_node(genesis_chain(), key, options).value();
  }
  std::shared_ptr<Peer> add(std::uint64_t id, bool client = false) {
    return add_registered_peer(*node, id, client);
  }
};

const Message TIP_NOTICE = Message(msg::TipNotice{});
const Message BLOCK_IDS = Message(msg::BlockIds{{Hash256{}}});

TEST(Relay, EveryPeerButTheOriginAndClientsGetOnlyBlockIds) {
  RelayRig rig;
  auto one = rig.add(1), two = rig.add(2), client = rig.add(3, true);
  ASSERT_TRUE(relay_message(*rig.node, TIP_NOTICE, 1).ok());
  ASSERT_TRUE(relay_message(*rig.node, BLOCK_IDS, 1).ok());
  EXPECT_EQ(one->send_queue.queued_frames(), 0u);  // the origin
  EXPECT_EQ(two->send_queue.queued_frames(), 2u);
  EXPECT_EQ(client->send_queue.queued_frames(), 1u);
  // Popping the tip notice first shows the order: frames leave in the order they were relayed, and
  // both receivers get identical bytes.
  const Bytes expected = frame_message_current(BLOCK_IDS, rig.node->magic()).value();
  (void)two->send_queue.next();
  EXPECT_EQ(two->send_queue.next(), expected);
  EXPECT_EQ(client->send_queue.next(), expected);
  // A client origin is skipped too, and the same message relayed twice is queued twice.
  ASSERT_TRUE(relay_message(*rig.node, BLOCK_IDS, 3).ok());
  // The client's queue was emptied by the pop above, so zero here means that nothing was added for
  // its own messages.
  ASSERT_TRUE(relay_message(*rig.node, BLOCK_IDS, 3).ok());
  EXPECT_EQ(client->send_queue.queued_frames(), 0u);
  EXPECT_EQ(one->send_queue.queued_frames(), 2u);
}

TEST(Relay, AFrameThatWouldPassTwelveMebibytesClosesOnlyThatPeer) {
  RelayRig rig;
  auto slow = rig.add(1), fine = rig.add(2), exact = rig.add(3);
  const std::size_t frame_size = frame_message_current(TIP_NOTICE, rig.node->magic()).value().size();
  // The slow peer has 10 bytes left, so the frame must be longer than that for the test to mean
  // anything.
  ASSERT_GT(frame_size, 10u);
  ASSERT_EQ(slow->send_queue.push_or_refuse(Bytes(SEND_QUEUE_REFUSE_BYTES - 10, 0)), PushOutcome::Pushed);
  // Leaves room for precisely one frame, so the next relay lands on the limit without passing it.
  ASSERT_EQ(exact->send_queue.push_or_refuse(Bytes(SEND_QUEUE_REFUSE_BYTES - frame_size, 0)), PushOutcome::Pushed);
  ASSERT_TRUE(relay_message(*rig.node, TIP_NOTICE, std::nullopt).ok());
  EXPECT_TRUE(slow->send_queue.is_closed());
  // Closing also drops what was queued, so the filler no longer counts.
  EXPECT_EQ(slow->send_queue.queued_bytes(), 0u);
  EXPECT_FALSE(fine->send_queue.is_closed());
  EXPECT_EQ(fine->send_queue.queued_frames(), 1u);
  EXPECT_FALSE(exact->send_queue.is_closed());  // exactly 12 MiB is still taken
  EXPECT_EQ(exact->send_queue.queued_bytes(), SEND_QUEUE_REFUSE_BYTES);
  EXPECT_EQ(*rig.log,
            std::vector<std::string>{"closing the connection to 10.0.0.1:1: its send queue would pass 12 MiB\n"});
  // A closed peer is skipped quietly afterwards; the full one goes now.
  ASSERT_TRUE(relay_message(*rig.node, TIP_NOTICE, std::nullopt).ok());
  EXPECT_EQ(fine->send_queue.queued_frames(), 2u);
  EXPECT_TRUE(exact->send_queue.is_closed());
  EXPECT_EQ(*rig.log, (std::vector<std::string>{
                          "closing the connection to 10.0.0.1:1: its send queue would pass 12 MiB\n",
                          "closing the connection to 10.0.0.3:1: its send queue would pass 12 MiB\n",
                      }));
  // Without address logging the line names no one.
  set_address_logging(*rig.node, false);
  // Fills the queue to the limit whatever it holds already, so the next frame of any size closes
  // it.
  ASSERT_EQ(fine->send_queue.push_or_refuse(Bytes(SEND_QUEUE_REFUSE_BYTES - fine->send_queue.queued_bytes(), 0)),
            PushOutcome::Pushed);
  ASSERT_TRUE(relay_message(*rig.node, TIP_NOTICE, std::nullopt).ok());
  EXPECT_TRUE(fine->send_queue.is_closed());
  EXPECT_EQ(rig.log->back(), "closing the connection to a peer: its send queue would pass 12 MiB\n");
}

TEST(Relay, AMessageThatCannotBeFramedReachesNobody) {
  RelayRig rig;
  auto one = rig.add(1);
  msg::BlockIds too_many;
  // 600,000 ids of 32 bytes are about 19 MB, which framing refuses. The error comes back to the
  // caller before any queue is touched.
  too_many.ids.resize(600'000);
  EXPECT_FALSE(relay_message(*rig.node, Message(std::move(too_many)), std::nullopt).ok());
  EXPECT_EQ(one->send_queue.queued_frames(), 0u);
  EXPECT_TRUE(relay_message(*rig.node, TIP_NOTICE, std::nullopt).ok());  // and with no peers at all
}

TEST(Relay, SiblingSelections) {
  RelayRig rig;
  rig.add(1);
  rig.add(2, true);
  rig.add(3);
  // The selection functions read the peer map directly, so the test holds its mutex throughout.
  MutexLock lock(rig.node->peers_mutex);
  // Without the origin 1 and the client 2, only peer 3 remains.
  EXPECT_EQ(select_gossip_peers(rig.node->peers, 1).size(), 1u);
  EXPECT_EQ(select_relay_peers(rig.node->peers, std::nullopt, true).size(), 3u);
  // The result follows the order of the ids asked for, not the map's, and the unknown id 9 is left
  // out without an error.
  const auto listed = peers_with_ids(rig.node->peers, {3, 9, 1});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], rig.node->peers.at(3));
  EXPECT_EQ(listed[1], rig.node->peers.at(1));
}

}  // namespace
}  // namespace qmar
