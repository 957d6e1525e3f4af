// The kept peers of --connect on a hand-set clock: when they are dialled, and what is said.
#include <gtest/gtest.h>

#include "node/net/kept_peers.h"
#include "test-peer/tests/session_fixture.h"

namespace qmar {
namespace {

using namespace session_test;

// A port with nothing listening: each dial fails at once.
SocketAddress closed_port() {
  auto listener = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  return listener.local_address().value();  // closed again as the listener goes
}

struct KeptRig {
  ManualClock clock{1'000'000};
  TestNode node;
  KeptPeers kept;
  SocketAddress target = closed_port();
  int dials = 0;

  KeptRig() : node(options(clock), false) { kept[target].next_try = clock.unix_seconds(); }
  static NodeOptions options(ManualClock& c) {
    NodeOptions o;
    o.clock = &c;
    return o;
  }
  // One round at `at`, then wait until any dial it started has ended.
  void round_at(std::uint64_t at) {
    clock.set_unix_seconds(at);
    kept_peers_round(node.node, kept);
    EXPECT_TRUE(wait_until([&] {
      MutexLock lock(node.node->dial_mutex);
      return node.node->dialling.empty();
    }));
  }
};

TEST(KeptPeers, ADeadPeerIsDialledAfterTenTwentyFortySeconds) {
  KeptRig rig;
  const std::string a = rig.target.to_string();
  rig.round_at(1'000'000);  // at start, without a line
  EXPECT_TRUE(rig.node.logs.get().empty());
  EXPECT_EQ(rig.kept[rig.target].next_try, 1'000'010u);
  rig.round_at(1'000'009);  // too early
  EXPECT_EQ(rig.kept[rig.target].next_try, 1'000'010u);
  rig.round_at(1'000'010);
  rig.round_at(1'000'029);
  rig.round_at(1'000'030);
  EXPECT_EQ(rig.node.logs.get(), (std::vector<std::string>{
                                     "kept peer " + a + ": dialling again (next try in 20 s if it fails)\n",
                                     "kept peer " + a + ": dialling again (next try in 40 s if it fails)\n",
                                 }));
  EXPECT_EQ(rig.kept[rig.target].next_try, 1'000'070u);
  EXPECT_EQ(rig.kept[rig.target].delay, 80u);
}

TEST(KeptPeers, TheLinesFollowTheAddressLoggingSwitch) {
  KeptRig rig;
  set_address_logging(*rig.node.node, false);
  rig.round_at(1'000'000);
  rig.round_at(1'000'010);
  EXPECT_EQ(rig.node.logs.get(),
            std::vector<std::string>{"kept peer a peer: dialling again (next try in 20 s if it fails)\n"});
}

TEST(KeptPeers, ABannedKeptPeerIsNotDialled) {
  KeptRig rig;
  rig.node.node->bans.ban_at_least(outbound_peer_key(rig.target), 1'000'600);
  rig.round_at(1'000'000);
  EXPECT_EQ(rig.kept[rig.target].next_try, 1'000'000u);  // untouched: no dial was made
  EXPECT_EQ(rig.kept[rig.target].delay, 10u);
}

TEST(KeptPeers, AConnectedPeerIsNotedAndItsLossRedialledAfterItsPause) {
  TestNode listening;
  ManualClock clock(2'000'000);
  NodeOptions options;
  options.clock = &clock;
  TestNode dialler(options, false);
  KeptPeers kept;
  kept[listening.address].next_try = clock.unix_seconds();
  kept_peers_round(dialler.node, kept);
  // The dial thread leaves the dialling set only after the session it started runs, and a
  // round skips an address still being dialled: under load the thread can still be on its
  // way out when the session has registered the peer, or even lost it again.
  const auto dial_ended = [&] {
    MutexLock lock(dialler.node->dial_mutex);
    return dialler.node->dialling.empty();
  };
  ASSERT_TRUE(wait_until([&] { return dialler.node->peer_count() == 1 && dial_ended(); }));
  clock.set_unix_seconds(2'000'001);
  kept_peers_round(dialler.node, kept);
  const std::string a = listening.address.to_string();
  EXPECT_EQ(dialler.logs.get(), std::vector<std::string>{"kept peer " + a + ": connected\n"});
  request_stop(*listening.node);
  ASSERT_TRUE(wait_until([&] { return dialler.node->peer_count() == 0; }));
  clock.set_unix_seconds(2'000'002);
  kept_peers_round(dialler.node, kept);
  EXPECT_EQ(dialler.logs.get().back(), "kept peer " + a + ": lost, redialling in 20 s\n");
  EXPECT_EQ(kept[listening.address].next_try, 2'000'022u);
}

}  // namespace
}  // namespace qmar
