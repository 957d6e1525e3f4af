#include "node/net/node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "node/net/keep_alive.h"
#include "node/net/kept_peers.h"
#include "node/net/listen.h"
#include "node/net/tests/net_fixture.h"

namespace qmar {
namespace {

// A random source that fails on draw number `fail_at` (counted from 1) of each test.
std::atomic<int> g_draws{0};
std::atomic<int> g_fail_at{0};
OsStatus counting_random(std::uint8_t* out, std::size_t size) {
  if (++g_draws == g_fail_at) return Err{OsError(EIO)};
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(0xa0 + i);
  return {};
}

StaticKeypair some_key() { return derive_static_keypair(X25519Secret{1, 2, 3}); }

TEST(NewNode, EachOfTheThreeRandomDrawsMustSucceed) {
  for (int fail_at = 1; fail_at <= 3; ++fail_at) {
    g_draws = 0;
    g_fail_at = fail_at;
    StaticKeypair key = some_key();
    NodeOptions options;
    options.random = counting_random;
    auto node = new_node(genesis_chain(), key, options);
    ASSERT_FALSE(node.ok()) << "draw " << fail_at << " failed but the node was built";
    EXPECT_EQ(node.error().os_code(), EIO);
    EXPECT_EQ(key.secret, X25519Secret{}) << "the caller's secret is wiped";
  }
  g_draws = 0;
  g_fail_at = 0;
  StaticKeypair key = some_key();
  const X25519Public pub = key.public_key;
  NodeOptions options;
  options.random = counting_random;
  auto node = new_node(genesis_chain(), key, options);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(g_draws.load(), 3);
  EXPECT_EQ((*node)->node_key().public_key, pub);
  EXPECT_EQ(key.secret, X25519Secret{});
  EXPECT_NE((*node)->eviction_key, ByteArray<32>{});
  EXPECT_NE((*node)->addr_book_key, ByteArray<32>{});
}

TEST(NewNode, TheHelloNonceCarriesOurMarkAndVersion) {
  StaticKeypair key = some_key();
  auto node = new_node(genesis_chain(), key).value();
  EXPECT_EQ(node->hello_nonce >> 48, 0x5150u);
  EXPECT_EQ((node->hello_nonce >> 32) & 0xffff, 31u);
  EXPECT_EQ(node->next_peer_id.load(), 1u);
  EXPECT_TRUE(node->log_addresses.load());
}

TEST(EffectiveProtocol, TheNonceCarriesTheRealVersionOnlyUnderField29) {
  struct Case {
    std::uint32_t field;
    std::uint64_t nonce;
    std::uint32_t version;
  };
  const std::uint64_t mark = std::uint64_t{0x5150} << 48;
  for (Case c : {Case{29, mark | (31ull << 32) | 5, 31}, Case{29, mark | (30ull << 32), 30},
                 Case{29, mark | (29ull << 32), 29}, Case{29, mark | (12ull << 32), 29},
                 Case{29, (0x5151ull << 48) | (31ull << 32), 29}, Case{30, mark | (31ull << 32), 30},
                 Case{32, 0, 32}, Case{29, mark | (40ull << 32), 40}})
    EXPECT_EQ(effective_protocol(c.field, c.nonce), c.version) << c.field << " " << std::hex << c.nonce;
}

TEST(SetListenPort, ResetsReachabilityByWhatChanged) {
  StaticKeypair key = some_key();
  auto node = new_node(genesis_chain(), key).value();
  auto mark_both = [&] {
    MutexLock lock(node->reachability_mutex);
    node->reachability.record(0, true, 5);
    node->reachability.record(1, true, 5);
  };
  auto states = [&] {
    MutexLock lock(node->reachability_mutex);
    return std::pair{node->reachability.family[0].state, node->reachability.family[1].state};
  };
  mark_both();
  set_listen_port(*node, true, 9000);  // 0 -> p: both
  EXPECT_EQ(states(), (std::pair<std::uint8_t, std::uint8_t>{2, 2}));
  mark_both();
  set_listen_port(*node, true, 9000);  // unchanged: nothing
  EXPECT_EQ(states(), (std::pair<std::uint8_t, std::uint8_t>{1, 1}));
  set_listen_port(*node, true, 9001);  // p -> q: IPv4 only
  EXPECT_EQ(states(), (std::pair<std::uint8_t, std::uint8_t>{2, 1}));
  mark_both();
  set_listen_port(*node, false, 9001);  // p -> 0: both
  EXPECT_EQ(states(), (std::pair<std::uint8_t, std::uint8_t>{2, 2}));
  EXPECT_EQ(node->listen_port.load(), 0);
}

struct LogCatcher {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LogSink sink() {
    auto l = lines;
    return [l](std::string_view line) { l->emplace_back(line); };
  }
};

TEST(Bans, LogLinesFollowTheAddressLoggingSwitch) {
  LogCatcher logs;
  NodeOptions options;
  options.log = logs.sink();
  StaticKeypair key = some_key();
  auto node = new_node(genesis_chain(), key, options).value();
  PeerInit init;
  init.address = SocketAddress::ipv4({127, 0, 0, 2}, 5555);
  init.inbound = true;
  Peer peer(std::move(init));

  ban_peer(*node, peer, "it sent an invalid block");
  ban_for_bad_work(*node, peer);
  set_address_logging(*node, false);
  ban_peer(*node, peer, "it sent an invalid block");
  ban_for_bad_work(*node, peer);
  const std::vector<std::string> expected = {
      "banning 127.0.0.2:5555 for 10 minutes: it sent an invalid block\n",
      "banning 127.0.0.2:5555 for 24 hours: it sent a block whose proof of work failed\n",
      "banning a peer for 10 minutes: it sent an invalid block\n",
      "banning a peer for 24 hours: it sent a block whose proof of work failed\n",
  };
  EXPECT_EQ(*logs.lines, expected);
  // An inbound ban covers the address whatever the port.
  EXPECT_TRUE(is_banned(*node, inbound_peer_key(SocketAddress::ipv4({127, 0, 0, 2}, 1))));
  EXPECT_FALSE(is_banned(*node, inbound_peer_key(SocketAddress::ipv4({127, 0, 0, 3}, 1))));
}

TEST(ThreadFailures, AThreadThatThrowsStopsTheNodeInOrderAndIsKept) {
  using namespace std::chrono_literals;
  auto lines = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  NodeOptions options;
  options.log = [lines](std::string_view line) {
    std::lock_guard lock(lines->first);
    lines->second.emplace_back(line);
  };
  StaticKeypair key = some_key();
  auto node = new_node(genesis_chain(), key, options).value();
  EXPECT_EQ(node->thread_failure(), std::nullopt);
  // A thread that would otherwise run until the stop, beside the one that fails.
  std::atomic<bool> saw_stop{false};
  ASSERT_TRUE(node->threads.start("keep-alive", [n = node, &saw_stop] {
    while (!n->is_stopping()) std::this_thread::sleep_for(1ms);
    saw_stop = true;
  }).ok());
  ASSERT_TRUE(node->connection_threads.start("session", [] { throw std::bad_alloc(); }).ok());
  // The failure alone stops the node: nothing else here asks for a stop before the other
  // thread has seen it.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!saw_stop.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(saw_stop.load());
  ASSERT_TRUE(stop_and_wait(*node, 20s)) << threads_still_running(*node);
  const std::string failure = std::string("a thread (session) failed: ") + std::bad_alloc().what();
  EXPECT_EQ(node->thread_failure(), failure);
  // A later failure neither replaces the first nor goes unlogged.
  node->stop_for_thread_failure("dial", "later");
  EXPECT_EQ(node->thread_failure(), failure);
  std::lock_guard lock(lines->first);
  EXPECT_EQ(lines->second, (std::vector<std::string>{"stopping the node: " + failure + "\n",
                                                     "stopping the node: a thread (dial) failed: later\n"}));
}

TEST(Bans, AFullBanListThatKeepsItsBansIsLoggedAsNoBan) {
  LogCatcher logs;
  NodeOptions options;
  options.log = logs.sink();
  StaticKeypair key = some_key();
  auto node = new_node(genesis_chain(), key, options).value();
  // Every ban held ends after both a 10-minute and a 24-hour ban from now would.
  const std::uint64_t later = node->unix_now() + 2 * BAD_WORK_BAN_SECONDS;
  for (std::size_t i = 0; i < BAN_MAP_LIMIT; ++i)
    node->bans.ban_replacing(inbound_peer_key(SocketAddress::ipv4(
                                 {10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                  static_cast<std::uint8_t>(i)},
                                 1)),
                             later);
  ASSERT_EQ(node->bans.size(), BAN_MAP_LIMIT);
  PeerInit init;
  init.address = SocketAddress::ipv4({127, 0, 0, 2}, 5555);
  init.inbound = true;
  Peer peer(std::move(init));

  ban_peer(*node, peer, "it sent an invalid block");
  ban_for_bad_work(*node, peer);
  const std::vector<std::string> expected = {
      "not banning 127.0.0.2:5555 for 10 minutes: it sent an invalid block; the ban list is full of bans that end "
      "no sooner\n",
      "not banning 127.0.0.2:5555 for 24 hours: it sent a block whose proof of work failed; the ban list is full of "
      "bans that end no sooner\n",
  };
  EXPECT_EQ(*logs.lines, expected);
  EXPECT_FALSE(is_banned(*node, inbound_peer_key(peer.address)));
}

// Refuses every thread, like a system out of threads.
class RefusingThreads final : public ThreadStarter {
 public:
  Status<IoError> start(ThreadBody) override {
    return Err{IoError(IoError::Kind::Other, "Resource temporarily unavailable", EAGAIN)};
  }
};

TEST(ThreadStarts, LongRunningThreadsThatCannotStartAreReported) {
  RefusingThreads refusing;
  NodeOptions options;
  options.threads = &refusing;
  StaticKeypair key = some_key();
  auto node = new_node(genesis_chain(), key, options).value();
  Status<IoError> broadcaster = start_broadcaster(node);
  ASSERT_FALSE(broadcaster.ok());
  EXPECT_EQ(broadcaster.error().text(), "failed to spawn thread: Resource temporarily unavailable");
  IoResult<SocketAddress> listener = listen_on(node, SocketAddress::ipv4_loopback(0));
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().text().rfind("failed to spawn thread", 0), 0u);
}

TEST(KeepAlive, PassesKeepTheirScheduleWhateverTheWorkTakes) {
  // (seconds the pass was due, seconds when it and the rebroadcast had run) -> next due.
  struct Case {
    int due, done_ms, next_ms;
  } cases[] = {
      {30, 30'000, 60'000},  // the work took no time
      {30, 34'500, 60'000},  // five seconds of work don't move the next ping
      {60, 89'999, 90'000},  // nor do nearly thirty
      {30, 75'000, 75'000},  // a pass that ran past its successor's time is followed at once
  };
  const auto at = [](int ms) { return MonotonicTime(std::chrono::milliseconds(ms)); };
  for (const Case& c : cases)
    EXPECT_EQ(next_keep_alive_due(at(c.due * 1000), at(c.done_ms)), at(c.next_ms)) << c.due << " " << c.done_ms;
}

TEST(StopAndWait, WaitsForEveryKindOfThreadAndNamesTheOnesThatOutlastIt) {
  StaticKeypair key = some_key();
  auto node = new_node(genesis_chain(), key).value();
  ASSERT_TRUE(listen_on(node, SocketAddress::ipv4_loopback(0)).ok());
  ASSERT_TRUE(start_broadcaster(node).ok());
  // One thread that ignores the stop flag until the test lets it go, one of each count.
  std::atomic<bool> release{false};
  auto stuck = [&release] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_TRUE(node->threads.start("stuck", stuck).ok());
  ASSERT_TRUE(node->connection_threads.start("stuck session", stuck).ok());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop_and_wait(*node, std::chrono::milliseconds(1500)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  // The accept and keep-alive threads saw the flag; only the stuck ones are named.
  EXPECT_EQ(threads_still_running(*node), "1 stuck, 1 stuck session");

  release.store(true);
  EXPECT_TRUE(stop_and_wait(*node, std::chrono::seconds(20)));
  EXPECT_EQ(threads_still_running(*node), "");
  EXPECT_EQ(node.use_count(), 1);  // no thread holds the node any more
}

TEST(Listeners, PortZeroGivesTheRealPortAndIpv6OnlyCanShareIt) {
  StaticKeypair key = some_key();
  auto node = new_node(genesis_chain(), key).value();
  auto v4 = listen_on(node, SocketAddress::ipv4_loopback(0));
  ASSERT_TRUE(v4.ok()) << v4.error().debug();
  EXPECT_NE(v4->port(), 0);
  EXPECT_EQ(node->ipv6_port.load(), 0);
  auto v6 = listen_on_ipv6(node, SocketAddress::ipv6_loopback(v4->port()));
  ASSERT_TRUE(v6.ok()) << v6.error().debug();
  EXPECT_EQ(v6->port(), v4->port());
  EXPECT_EQ(node->ipv6_port.load(), v4->port());
  for (const char* text : {"0.0.0.0:1", "[::ffff:1.2.3.4]:1"}) {
    auto refused = listen_on_ipv6(node, *SocketAddress::parse(text));
    ASSERT_FALSE(refused.ok()) << text;
    EXPECT_EQ(refused.error().text(), "not an IPv6 address");
  }
  request_stop(*node);  // the accept threads end and close their listeners
}

// Polls `done` until it holds or 60 s have passed; whether it held.
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Dials, TheAddressStaysInTheDiallingSetUntilItsSessionRegistersOrEnds) {
  StaticKeypair key = some_key();
  auto node = new_node(genesis_chain(), key).value();
  const auto dialling = [&](const SocketAddress& a) {
    MutexLock lock(node->dial_mutex);
    return node->dialling.contains(a);
  };
  const auto dial_threads = [&] {
    const auto kinds = node->threads.running_by_kind();
    const auto it = kinds.find("dial");
    return it == kinds.end() ? std::size_t{0} : it->second;
  };

  // A listener that takes the connection and never answers the handshake.
  TcpListener silent = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  const SocketAddress silent_at = silent.local_address().value();
  ASSERT_TRUE(dial_peer(node, silent_at));
  std::optional<TcpStream> held;
  ASSERT_TRUE(eventually([&] {
    if (IoResult<Accepted> a = silent.accept(); a.ok()) held = std::move(a->stream);
    return held.has_value();
  }));
  // The dial is over, its session holds the slot in the handshake: the address must stay
  // reserved, or the discovery thread would neither count the connection nor keep its
  // group from a second outbound slot.
  ASSERT_TRUE(eventually([&] { return dial_threads() == 0 && node->slot_table->counts().outbound == 1; }));
  EXPECT_TRUE(dialling(silent_at));
  held.reset();  // the handshake fails, the session ends without a peer
  EXPECT_TRUE(eventually([&] { return !dialling(silent_at) && node->slot_table->counts().outbound == 0; }));

  // A node that completes the hello: registered, and then no longer being dialled.
  StaticKeypair other_key = derive_static_keypair(X25519Secret{4, 5, 6});
  auto other = new_node(genesis_chain(), other_key).value();
  const SocketAddress other_at = listen_on(other, SocketAddress::ipv4_loopback(0)).value();
  ASSERT_TRUE(dial_peer(node, other_at));
  const auto registered = [&] {
    MutexLock lock(node->peers_mutex);
    for (const auto& [id, p] : node->peers)
      if (p->address == other_at) return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return registered() && !dialling(other_at); }));
  EXPECT_EQ(node->slot_table->counts().outbound, 1u);

  EXPECT_TRUE(stop_and_wait(*node, std::chrono::seconds(60)));
  EXPECT_TRUE(stop_and_wait(*other, std::chrono::seconds(60)));
}

// What a node's session_opened hook saw: for each session, whether it was inbound and
// whether its peer was among the node's registered peers by then.
struct OpenedSessions {
  std::mutex mutex;
  std::vector<std::pair<bool, bool>> seen;  // (inbound, registered)
  std::shared_ptr<Node> node;

  NodeOptions options() {
    NodeOptions o;
    o.session_opened = [this](const Peer& peer) {
      bool registered = false;
      {
        MutexLock lock(node->peers_mutex);
        for (const auto& [id, p] : node->peers) registered = registered || p.get() == &peer;
      }
      std::lock_guard<std::mutex> lock(mutex);
      seen.emplace_back(peer.inbound, registered);
    };
    return o;
  }
  std::vector<std::pair<bool, bool>> sessions() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

TEST(SessionOpened, RunsOnceOnEachSideOfAHelloExchangedAndNeverForAHandshakeThatFailed) {
  OpenedSessions dialler, listener;
  StaticKeypair key = some_key();
  dialler.node = new_node(genesis_chain(), key, dialler.options()).value();
  StaticKeypair other_key = derive_static_keypair(X25519Secret{4, 5, 6});
  listener.node = new_node(genesis_chain(), other_key, listener.options()).value();

  // A listener that takes the connection and never answers the handshake: no session opens.
  {
    TcpListener silent = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
    ASSERT_TRUE(dial_peer(dialler.node, silent.local_address().value()));
    std::optional<TcpStream> held;
    ASSERT_TRUE(eventually([&] {
      if (IoResult<Accepted> a = silent.accept(); a.ok()) held = std::move(a->stream);
      return held.has_value();
    }));
    ASSERT_TRUE(eventually([&] { return dialler.node->slot_table->counts().outbound == 1; }));
    held.reset();
    ASSERT_TRUE(eventually([&] { return dialler.node->slot_table->counts().outbound == 0; }));
  }
  EXPECT_TRUE(dialler.sessions().empty());

  const SocketAddress listener_at = listen_on(listener.node, SocketAddress::ipv4_loopback(0)).value();
  ASSERT_TRUE(dial_peer(dialler.node, listener_at));
  ASSERT_TRUE(eventually([&] { return !dialler.sessions().empty() && !listener.sessions().empty(); }));
  // Each side's session is the one its node registered, outbound on the dialler.
  EXPECT_EQ(dialler.sessions(), (std::vector<std::pair<bool, bool>>{{false, true}}));
  EXPECT_EQ(listener.sessions(), (std::vector<std::pair<bool, bool>>{{true, true}}));

  EXPECT_TRUE(stop_and_wait(*dialler.node, std::chrono::seconds(60)));
  EXPECT_TRUE(stop_and_wait(*listener.node, std::chrono::seconds(60)));
  EXPECT_EQ(dialler.sessions().size(), 1u);
  EXPECT_EQ(listener.sessions().size(), 1u);
}

}  // namespace
}  // namespace qmar
