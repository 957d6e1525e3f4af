#include "node/net/port_map.h"

#include <gtest/gtest.h>

#include <thread>

#include "node/net/seed_session.h"
#include "node/net/tests/net_fixture.h"
#include "node/upnp/tests/fake_gateway.h"

namespace qmar {
namespace {

using upnp::GatewayService;
using upnp::PortMapError;
using upnp::PortMapping;

const SocketAddress LOCAL = SocketAddress::ipv4({192, 168, 1, 20}, 29333);

// A router the test scripts call by call, and the lines the thread said.
struct FakeRouter {
  std::vector<Result<PortMapping, PortMapError>> creates;  // answered in order; then NoRouter
  // When set, the next creation is cut by the stop instead: `cut` stops the node and says
  // what the creation may have left on the router.
  std::function<std::optional<PortMapping>()> cut;
  bool renewals_succeed = true;
  // What the router's entry of a port says: leads to the node unless a test says otherwise.
  std::function<Result<upnp::MappingEntry, PortMapError>(std::uint16_t)> entry = [](std::uint16_t)
      -> Result<upnp::MappingEntry, PortMapError> { return upnp::MappingEntry{{192, 168, 1, 20}, 29333}; };
  int finds = 0, adds = 0;
  std::vector<std::uint16_t> removed, asked;
  std::vector<std::string> said, warned;
  std::mutex mutex;

  PortMapCalls calls() {
    PortMapCalls c;
    c.find = [this](const SocketAddress&) -> Result<GatewayService, PortMapError> {
      std::lock_guard lock(mutex);
      ++finds;
      return GatewayService{"http://192.168.1.1:5000/ctl", "urn:schemas-upnp-org:service:WANIPConnection:1"};
    };
    c.create = [this](const GatewayService&, const SocketAddress&,
                      std::optional<PortMapping>& unsettled) -> Result<PortMapping, PortMapError> {
      std::lock_guard lock(mutex);
      if (cut) {
        unsettled = std::exchange(cut, nullptr)();
        return Err{PortMapError::failed("the node is stopping")};
      }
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
    c.remove = [this](const GatewayService&, std::uint16_t port, MonotonicTime) {
      std::lock_guard lock(mutex);
      removed.push_back(port);
    };
    c.entry = [this](const GatewayService&, std::uint16_t port, MonotonicTime) {
      std::lock_guard lock(mutex);
      asked.push_back(port);
      return entry(port);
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

// A creation the stop cuts short may have left a forwarding on the router: the stop's
// deletion removes it too, beside the mapping held, and a forwarding is asked to go once.
TEST(PortMap, AForwardingACreationCutByTheStopMayHaveLeftIsDeletedWithTheHeldOne) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> held;       // mapped in an earlier cycle, its renewal then fails
    std::optional<std::uint16_t> unsettled;  // what the cut creation may have left
    std::vector<std::uint16_t> removed;
  };
  const Case cases[] = {
      {"first creation cut", std::nullopt, 29333, {29333}},
      {"held, and a new creation cut", 40000, 29333, {40000, 29333}},
      {"held, and the cut creation asked for the same port", 40000, 40000, {40000}},
      {"cut before anything went", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    FakeRouter router;
    PortMapState state(router.calls());
    bool failed = false;
    if (c.held) {
      router.creates = {mapping(*c.held, 3600)};
      port_mapping_cycle(*rig.node, LOCAL, state, failed);
      ASSERT_TRUE(read_port_mapping(state));
      router.renewals_succeed = false;
    }
    router.cut = [&]() -> std::optional<PortMapping> {
      rig.node->stopping.store(true);
      if (!c.unsettled) return std::nullopt;
      return mapping(*c.unsettled, 3600);
    };
    port_mapping_cycle(*rig.node, LOCAL, state, failed);
    EXPECT_TRUE(router.warned.empty());
    delete_port_mapping(state);
    EXPECT_EQ(router.removed, c.removed);
    delete_port_mapping(state);  // main's call at shutdown finds nothing
    EXPECT_EQ(router.removed, c.removed);
  }
}

// The router may have been refusing the cut creation's port because another host holds it:
// the stop deletes that port only when the router's entry leads to this node's address and
// port, and says which port it left otherwise. The held mapping needs no such check.
TEST(PortMap, AnUnsettledForwardingIsDeletedOnlyWhenTheRoutersEntryLeadsToThisNode) {
  using Entry = Result<upnp::MappingEntry, PortMapError>;
  struct Case {
    const char* name;
    Entry entry;
    std::vector<std::uint16_t> removed;
    std::vector<std::string> warned;
  };
  const Case cases[] = {
      {"leads to this node", upnp::MappingEntry{{192, 168, 1, 20}, 29333}, {40000, 29333}, {}},
      {"another host", upnp::MappingEntry{{192, 168, 1, 21}, 29333}, {40000},
       {"port mapping: left the router's port 29333, which forwards to another address\n"}},
      {"another node of this machine", upnp::MappingEntry{{192, 168, 1, 20}, 29334}, {40000},
       {"port mapping: left the router's port 29333, which forwards to another address\n"}},
      {"no such entry", Err{PortMapError::refused("714")}, {40000},
       {"port mapping: left the router's port 29333, whose forwarding couldn't be confirmed as this node's (the "
        "router refused the mapping: 714)\n"}},
      {"the query timed out", Err{PortMapError::failed("the request timed out")}, {40000},
       {"port mapping: left the router's port 29333, whose forwarding couldn't be confirmed as this node's "
        "(talking to the router failed: the request timed out)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    FakeRouter router;
    router.entry = [&](std::uint16_t) { return c.entry; };
    PortMapState state(router.calls());
    bool failed = false;
    router.creates = {mapping(40000, 3600)};
    port_mapping_cycle(*rig.node, LOCAL, state, failed);
    router.renewals_succeed = false;
    router.cut = [&]() -> std::optional<PortMapping> {
      rig.node->stopping.store(true);
      return mapping(29333, 3600);
    };
    port_mapping_cycle(*rig.node, LOCAL, state, failed);
    delete_port_mapping(state);
    EXPECT_EQ(router.asked, std::vector<std::uint16_t>{29333});
    EXPECT_EQ(router.removed, c.removed);
    EXPECT_EQ(router.warned, c.warned);
  }
}

// The same through the thread and the real router calls, against a router on loopback that
// makes the forwarding as the node's stop comes and never answers whole: the thread ends,
// asks the router where the port leads, and deletes it only when its entry names this node
// (not when it names another host, or says nothing usable).
TEST(PortMap, TheThreadDeletesAForwardingTheRouterMadeAsTheStopCutItsRequest) {
  const std::string ours = "<NewInternalPort>29333</NewInternalPort><NewInternalClient>192.168.1.20</NewInternalClient>";
  const std::string theirs =
      "<NewInternalPort>29333</NewInternalPort><NewInternalClient>192.168.1.77</NewInternalClient>";
  const std::string get = "GetSpecificPortMappingEntry 29333";
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {ours, {"AddPortMapping 29333", get, "DeletePortMapping 29333"}},
      {theirs, {"AddPortMapping 29333", get}},
      {"<ok/>", {"AddPortMapping 29333", get}},
  };
  for (const auto& c : cases) {
    // Named references, not a structured binding: the router's handler captures the answer,
    // and clang before 16 refuses to capture a structured binding in a lambda.
    const std::string& entry_answer = c.first;
    const std::vector<std::string>& expected = c.second;
    SCOPED_TRACE(entry_answer);
    Rig rig;
    std::mutex mutex;
    std::vector<std::string> actions;
    upnp::test::FakeHttpServer router([&](const upnp::test::HttpExchange& e) {
      const std::size_t hash = e.head.find('#');
      const std::string action = e.head.substr(hash + 1, e.head.find('"', hash) - hash - 1);
      const std::string port = upnp::xml_element_text(e.body, "NewExternalPort").value_or("");
      {
        std::lock_guard lock(mutex);
        actions.push_back(action + " " + port);
      }
      if (action == "AddPortMapping") {
        rig.node->stopping.store(true);
        upnp::test::HttpReply cut{200, ""};
        cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n";
        return cut;
      }
      if (action == "GetSpecificPortMappingEntry") return upnp::test::HttpReply{200, entry_answer};
      return upnp::test::HttpReply{200, "<ok/>"};
    });
    const GatewayService service{router.url("/ctl"), "urn:schemas-upnp-org:service:WANIPConnection:1"};
    const std::shared_ptr<Node>& node = rig.node;
    PortMapCalls calls = real_port_map_calls([node] { return node->is_stopping(); });
    calls.find = [&](const SocketAddress&) -> Result<GatewayService, PortMapError> { return service; };
    calls.say = calls.warn = [](std::string_view) {};
    auto state = std::make_shared<PortMapState>(std::move(calls));
    std::thread thread([&] { run_port_mapping(rig.node, LOCAL, state); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto seen = [&] {
      std::lock_guard lock(mutex);
      return actions;
    };
    while (seen().size() < expected.size() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rig.node->stopping.store(true);  // so that the thread ends even when the router never saw the add
    thread.join();
    EXPECT_EQ(seen(), expected);
    EXPECT_FALSE(read_port_mapping(*state));
  }
}

// A router that takes connections and never answers holds the stop's deletions, the held
// mapping's and an unsettled one's, for one request's deadline in all, not one each.
TEST(PortMap, TheStopsDeletionsWaitForAStallingRouterOneDeadlineInAll) {
  Rig rig;
  TcpListener silent = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  const GatewayService service{
      "http://127.0.0.1:" + std::to_string(silent.local_address().value().port()) + "/ctl",
      "urn:schemas-upnp-org:service:WANIPConnection:1"};
  const auto on_silent = [&](std::uint16_t port, std::uint32_t lease) { return PortMapping{service, port, lease, LOCAL}; };
  int cycle = 0;
  PortMapCalls calls = real_port_map_calls([] { return false; });
  calls.find = [&](const SocketAddress&) -> Result<GatewayService, PortMapError> { return service; };
  calls.add = [](const GatewayService&, std::uint16_t, const SocketAddress&, std::uint32_t) -> Status<PortMapError> {
    return Err{PortMapError::refused("501")};
  };
  calls.create = [&](const GatewayService&, const SocketAddress&,
                     std::optional<PortMapping>& unsettled) -> Result<PortMapping, PortMapError> {
    if (cycle++ == 0) return on_silent(40000, 3600);
    rig.node->stopping.store(true);
    unsettled = on_silent(29333, 0);
    return Err{PortMapError::failed("the node is stopping")};
  };
  calls.say = calls.warn = [](std::string_view) {};
  PortMapState state(std::move(calls));
  bool failed = false;
  port_mapping_cycle(*rig.node, LOCAL, state, failed);
  port_mapping_cycle(*rig.node, LOCAL, state, failed);
  const auto start = std::chrono::steady_clock::now();
  delete_port_mapping(state);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, upnp::HTTP_DEADLINE - std::chrono::milliseconds(100));
  EXPECT_LT(took, upnp::HTTP_DEADLINE + std::chrono::seconds(2));
  EXPECT_FALSE(read_port_mapping(state));
}

// The thread looks at the stop between steps of a quarter second while it waits for a
// renewal (here half of an hour's lease): it deletes the mapping soon after the stop, not
// when the renewal falls due. The bound is many steps wide, since a loaded machine may run
// the thread late; a thread that waited out its renewal would take half an hour.
TEST(PortMap, DeletingSendsOnceAndTheThreadDeletesSoonAfterTheStop) {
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
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(10));
  EXPECT_EQ(router.removed, std::vector<std::uint16_t>{40000});
  delete_port_mapping(*state);  // main's call at shutdown finds nothing
  EXPECT_EQ(router.removed.size(), 1u);
}

}  // namespace
}  // namespace qmar
