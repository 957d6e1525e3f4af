// Fresh addresses passed on to two other node peers at random, and the serving window that
// every session of one address shares.
#include <gtest/gtest.h>

#include "node/net/addr_gossip.h"
#include "node/net/serve_requests.h"
#include "node/net/tests/session_rig.h"

namespace qmar {
namespace {

// Builds the same entry on each call, so a test can compare what arrived with a fresh copy.
std::vector<PeerAddressEntry> one_entry() {
  return {PeerAddressEntry{SocketAddress::ipv4({192, 0, 2, 7}, 39333), 1'000}};
}

std::size_t queued(const std::vector<std::shared_ptr<Peer>>& peers) {
  std::size_t n = 0;
  for (const auto& p : peers) n += p->send_queue.queued_frames();
  return n;
}

// Each half leaves one cause for the silence: in the first call the only peer is the origin, id 1;
// the second peer is added afterwards, so the empty list alone stops the second call.
TEST(RelayAddresses, NothingGoesOutWithOnlyTheOriginOrAnEmptyList) {
  test::NodeRig rig;
  auto origin = rig.add_peer(1, 2);
  relay_addresses(*rig.node, one_entry(), 1);
  EXPECT_EQ(origin->send_queue.queued_frames(), 0u);
  auto other = rig.add_peer(2, 3);
  relay_addresses(*rig.node, {}, 1);
  EXPECT_EQ(other->send_queue.queued_frames(), 0u);
}

TEST(RelayAddresses, OneOtherNodePeerGetsThemAndClientsNever) {
  test::NodeRig rig;
  auto origin = rig.add_peer(1, 2);
  auto client = rig.add_peer(2, 3, true, 31, /*client=*/true);
  auto node_peer = rig.add_peer(3, 4);
  relay_addresses(*rig.node, one_entry(), 1);
  std::vector<msg::Addresses> got = test::messages_of<msg::Addresses>(test::drain_messages(*node_peer));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].entries, one_entry());
  EXPECT_EQ(client->send_queue.queued_frames() + origin->send_queue.queued_frames(), 0u);
}

// Ids 2 to 9 make eight candidates. The choice is random, so one round could pass by luck; hence
// twenty.
TEST(RelayAddresses, ManyPeersMeanExactlyTwoDistinctOnes) {
  test::NodeRig rig;
  std::vector<std::shared_ptr<Peer>> others;
  for (std::uint64_t id = 2; id <= 9; ++id) others.push_back(rig.add_peer(id, static_cast<std::uint8_t>(id)));
  for (int round = 0; round < 20; ++round) {
    relay_addresses(*rig.node, one_entry(), 1);
    std::size_t reached = 0;
    for (const auto& p : others) {
      const std::size_t n = p->send_queue.queued_frames();
      // At most one frame per peer and two in total can only mean two different peers. The drain
      // below brings each queue back to zero, so no round counts an earlier one's frames.
      EXPECT_LE(n, 1u);
      reached += n;
      (void)test::drain_messages(*p);
    }
    EXPECT_EQ(reached, 2u);
  }
  EXPECT_EQ(queued(others), 0u);
}

TEST(ServeWindow, EverySessionOfOneInboundAddressSharesIt) {
  test::NodeRig rig;
  auto first = rig.add_peer(1, 2);
  // The same IPv4 address from another port.
  auto second = test::make_peer(SocketAddress::ipv4({10, 0, 0, 2}, 5000));
  std::shared_ptr<PeerLimits> a = limits_for_peer(*rig.node, *first);
  std::shared_ptr<PeerLimits> b = limits_for_peer(*rig.node, *second);
  // Compares pointers: both sessions must hold the same object, since equal copies would each have
  // a window to spend.
  ASSERT_EQ(a, b);
  const std::uint64_t now = rig.clock.unix_seconds();
  ASSERT_TRUE(a->charge_window(now, 268'435'456));  // the first session spends it all
  const ServeContext ctx{*rig.node, *second, *b, now, Hash256{}};
  // A request over the spent window still returns ok, so the session goes on; the request just
  // gets no reply.
  ASSERT_TRUE(serve_request(ctx, Message(msg::GetBlockIds{{}})).ok());
  ASSERT_TRUE(serve_request(ctx, Message(msg::GetFilters{0, 1})).ok());
  EXPECT_TRUE(test::drain_messages(*second).empty());
  // Another address has its own.
  auto elsewhere = test::make_peer(SocketAddress::ipv4({10, 0, 0, 9}, 5000));
  std::shared_ptr<PeerLimits> c = limits_for_peer(*rig.node, *elsewhere);
  const ServeContext other{*rig.node, *elsewhere, *c, now, Hash256{}};
  // The same GetFilters as above is answered here, which shows that the spent window caused the
  // silence and not the request itself.
  ASSERT_TRUE(serve_request(other, Message(msg::GetFilters{0, 1})).ok());
  EXPECT_EQ(test::messages_of<msg::Filters>(test::drain_messages(*elsewhere)).size(), 1u);
}

}  // namespace
}  // namespace qmar
