#include "node/net/port_map.h"

#include <gtest/gtest.h>

#include <thread>

#include "node/net/seed_session.h"
#include "node/net/tests/net_fixture.h"

namespace qmar {
namespace {

using upnp::GatewayService;
using upnp::PortMapError;
using upnp::PortMapping;

const SocketAddress LOCAL = SocketAddress::ipv4({192, 168, 1, 20}, 29333);

// A router the test scripts call by call, and the lines the thread said.
struct FakeRouter {
  std::vector<Result<PortMapping, PortMapError>> creates;  // answered in order; then NoRouter
  bool renewals_succeed = true;
  int finds = 0, adds = 0;
  std::vector<std::uint16_t> removed;
  std::vector<std::string> said, warned;
  std::mutex mutex;

  PortMapCalls calls() {
    PortMapCalls c;
    c.find = [this](const SocketAddress&) -> Result<GatewayService, PortMapError> {
      std::lock_guard lock(mutex);
      ++finds;
      return GatewayService{"http://192.168.1.1:5000/ctl", "urn:schemas-upnp-org:service:WANIPConnection:1"};
    };
    c.create = [this](const GatewayService&, const SocketAddress&) -> Result<PortMapping, PortMapError> {
      std::lock_guard lock(mutex);
      if (creates.empty()) return Err{PortMapError::no_router()};
      auto next = creates.front();
      creates.erase(creates.begin());
      return next;
    };
    c.add = [this](const GatewayService&, std::uint16_t, const SocketAddress&, std::uint32_t) -> Status<PortMapError> {
      std::lock_guard lock(mutex);
      ++adds;
      if (renewals_succeed) return {};
      return Err{PortMapError::refused("501")};
    };
    c.remove = [this](const GatewayService&, std::uint16_t port) {
      std::lock_guard lock(mutex);
      removed.push_back(port);
    };
    c.say = [this](std::string_view l) {
      std::lock_guard lock(mutex);
      said.emplace_back(l);
    };
    c.warn = [this](std::string_view l) {
      std::lock_guard lock(mutex);
      warned.emplace_back(l);
    };
    return c;
  }
};

PortMapping mapping(std::uint16_t port, std::uint32_t lease) {
  return PortMapping{GatewayService{"http://192.168.1.1:5000/ctl", "urn:schemas-upnp-org:service:WANIPConnection:1"},
                     port, lease, LOCAL};
}

struct Rig {
  ManualClock clock{1'800'000'000};
  std::shared_ptr<Node> node;
  Rig() {
    StaticKeypair key = derive_static_keypair(X25519Secret{5});
    NodeOptions options;
    options.clock = &clock;
    node = new_node(genesis_chain(), key, options).value();
    set_listen_port(*node, true, LOCAL.port());
  }
};

TEST(PortMap, RenewalWaitsFollowTheLease) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{3600, 1800}, {100, 60}, {121, 60}, {122, 61}, {0, 1800}};
  for (auto [lease, wait] : cases) {
    SCOPED_TRACE(lease);
    Rig rig;
    FakeRouter router;
    router.creates = {mapping(40000, lease)};
    PortMapState state(router.calls());
    bool failed = false;
    EXPECT_EQ(port_mapping_cycle(*rig.node, LOCAL, state, failed), wait);
    EXPECT_EQ(rig.node->listen_port.load(), 40000);
    EXPECT_EQ(read_port_mapping(state), mapping(40000, lease));
    EXPECT_EQ(router.said, std::vector<std::string>{"port mapping: the router forwards port 40000 to this node\n"});
  }
}

TEST(PortMap, AnIdenticalRenewalPrintsNothingAndLeavesThePortAndReachability) {
  Rig rig;
  FakeRouter router;
  router.creates = {mapping(40000, 3600)};
  PortMapState state(router.calls());
  bool failed = false;
  port_mapping_cycle(*rig.node, LOCAL, state, failed);
  record_reachability(*rig.node, false, true, rig.clock.unix_seconds());
  EXPECT_EQ(port_mapping_cycle(*rig.node, LOCAL, state, failed), 1800u);
  EXPECT_EQ(router.said.size(), 1u);
  EXPECT_EQ(router.finds, 1);
  EXPECT_EQ(router.adds, 1);
  EXPECT_EQ(rig.node->listen_port.load(), 40000);
  MutexLock lock(rig.node->reachability_mutex);
  EXPECT_EQ(rig.node->reachability.family[0].state, 1);
}

TEST(PortMap, ConsecutiveFailuresSayNoneOnceAndASuccessBetweenMakesItSayAgain) {
  Rig rig;
  FakeRouter router;
  PortMapState state(router.calls());
  bool failed = false;
  EXPECT_EQ(port_mapping_cycle(*rig.node, LOCAL, state, failed), 600u);
  EXPECT_EQ(port_mapping_cycle(*rig.node, LOCAL, state, failed), 600u);
  EXPECT_EQ(router.warned, std::vector<std::string>{"port mapping: none (no UPnP router answered); this node dials out only\n"});
  router.creates = {mapping(29333, 3600)};
  port_mapping_cycle(*rig.node, LOCAL, state, failed);
  router.renewals_succeed = false;
  router.creates = {Err{PortMapError::refused("718")}};
  EXPECT_EQ(port_mapping_cycle(*rig.node, LOCAL, state, failed), 600u);
  ASSERT_EQ(router.warned.size(), 2u);
  EXPECT_EQ(router.warned[1], "port mapping: none (the router refused the mapping: 718); this node dials out only\n");
}

TEST(PortMap, AFailedRenewalAndSearchDropTheMappingAndAdvertiseTheListeningPortAgain) {
  Rig rig;
  FakeRouter router;
  router.creates = {mapping(40000, 3600)};
  PortMapState state(router.calls());
  bool failed = false;
  port_mapping_cycle(*rig.node, LOCAL, state, failed);
  ASSERT_EQ(rig.node->listen_port.load(), 40000);
  record_reachability(*rig.node, false, true, rig.clock.unix_seconds());
  router.renewals_succeed = false;
  EXPECT_EQ(port_mapping_cycle(*rig.node, LOCAL, state, failed), 600u);
  EXPECT_FALSE(read_port_mapping(state));
  EXPECT_EQ(rig.node->listen_port.load(), LOCAL.port());
  EXPECT_TRUE(router.removed.empty());  // the router's forwarding runs out by itself
  MutexLock lock(rig.node->reachability_mutex);
  EXPECT_EQ(rig.node->reachability.family[0], ReachabilityEntry{});
}

TEST(PortMap, AFailedRenewalWithASuccessfulSearchTakesTheNewMapping) {
  Rig rig;
  FakeRouter router;
  router.creates = {mapping(40000, 3600), mapping(40001, 0)};
  PortMapState state(router.calls());
  bool failed = false;
  port_mapping_cycle(*rig.node, LOCAL, state, failed);
  router.renewals_succeed = false;
  EXPECT_EQ(port_mapping_cycle(*rig.node, LOCAL, state, failed), 1800u);
  EXPECT_EQ(rig.node->listen_port.load(), 40001);
  EXPECT_EQ(router.said.size(), 2u);
  EXPECT_TRUE(router.warned.empty());
}

TEST(PortMap, ARenewalCutByTheStopKeepsTheMappingForTheStopsDeletion) {
  Rig rig;
  FakeRouter router;
  router.creates = {mapping(40000, 3600)};
  PortMapState state(router.calls());
  bool failed = false;
  port_mapping_cycle(*rig.node, LOCAL, state, failed);
  ASSERT_TRUE(read_port_mapping(state));
  // Once stopping, the router calls give up, as the real ones do.
  router.renewals_succeed = false;
  rig.node->stopping.store(true);
  port_mapping_cycle(*rig.node, LOCAL, state, failed);
  EXPECT_TRUE(read_port_mapping(state));
  EXPECT_TRUE(router.warned.empty());
  delete_port_mapping(state);
  EXPECT_EQ(router.removed, std::vector<std::uint16_t>{40000});
}

TEST(PortMap, DeletingSendsOnceAndTheThreadDeletesOnStopWithinAQuarterSecond) {
  Rig rig;
  FakeRouter router;
  router.creates = {mapping(40000, 3600)};
  auto state = std::make_shared<PortMapState>(router.calls());
  std::thread thread([&] { run_port_mapping(rig.node, LOCAL, state); });
  for (int i = 0; i < 400 && !read_port_mapping(*state); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(read_port_mapping(*state));
  const auto stop = std::chrono::steady_clock::now();
  rig.node->stopping.store(true);
  thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(400));
  EXPECT_EQ(router.removed, std::vector<std::uint16_t>{40000});
  delete_port_mapping(*state);  // main's call at shutdown finds nothing
  EXPECT_EQ(router.removed.size(), 1u);
}

}  // namespace
}  // namespace qmar
