// A node stopped while peers are in every state a connection can be in: registered,
// half-way through the handshake, connected but silent, and dialled by the node but never
// answered. The stop must not wait for any handshake deadline, and once it has returned no
// thread of the node may still hold the node.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "node/net/kept_peers.h"
#include "node/net/listen.h"
#include "node/net/node.h"
#include "node/net/session.h"
#include "test-peer/tests/session_fixture.h"

namespace qmar {
namespace {

using namespace session_test;
using namespace std::chrono_literals;

// Whether the node ends the connection within `timeout`, whatever it sent first.
bool ends_within(TestPeer& peer, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::uint8_t buffer[4096];
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    if (!peer.socket().set_read_timeout(std::chrono::duration_cast<Timeout>(until - now)).ok()) return false;
    IoResult<std::size_t> n = peer.socket().recv(buffer);
    if (!n) return n.error().kind() != IoError::Kind::TimedOut && n.error().kind() != IoError::Kind::WouldBlock;
    if (*n == 0) return true;
  }
}

TEST(NodeStop, CutsEveryConnectionAtOnceAndLeavesNoThreadHoldingTheNode) {
  auto a = std::make_unique<TestNode>();
  Node& node = *a->node;

  std::vector<TestPeer> registered;
  for (std::uint8_t i = 0; i < 3; ++i) {
    registered.push_back(TestPeer::dial(a->address, loopback(10 + i)).value());
    ASSERT_TRUE(registered.back().open_session(a->magic()).ok());
  }
  // Connected, nothing sent: each waits in the node's handshake. (Loopback is one group,
  // which may have four handshakes pending.)
  std::vector<TestPeer> silent;
  for (std::uint8_t i = 0; i < 2; ++i) silent.push_back(TestPeer::dial(a->address, loopback(20 + i)).value());
  // Handshaken, but no hello: the session waits for it under the handshake deadline.
  std::vector<TestPeer> half;
  for (std::uint8_t i = 0; i < 2; ++i) {
    half.push_back(TestPeer::dial(a->address, loopback(30 + i)).value());
    ASSERT_TRUE(half.back().handshake(a->magic()).ok());
  }
  // The node's own dial to a listener that takes the connection and never answers.
  TcpListener mute = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  ASSERT_TRUE(connect_peer(a->node, mute.local_address().value()).ok());
  TestPeer dialled = TestPeer::accept(mute, 10s).value();

  ASSERT_TRUE(wait_until([&] { return node.peer_count() == 3 && node.slot_table->counts().pending == 4; }))
      << node.peer_count() << " peers, " << node.slot_table->counts().pending << " pending";
  EXPECT_EQ(node.threads.running_by_kind().at("P2P accept"), 1u);
  EXPECT_EQ(node.connection_threads.running_by_kind().at("session"), 3u + 2u + 2u + 1u);

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_and_wait(node, 20s)) << threads_still_running(node);
  // Well inside the handshake deadline: nothing waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, HANDSHAKE_TIME / 2);
  EXPECT_EQ(threads_still_running(node), "");
  EXPECT_TRUE(a->idle());
  for (TestPeer* p : {&silent[0], &silent[1], &half[0], &half[1], &dialled, &registered[0], &registered[1], &registered[2]})
    EXPECT_TRUE(ends_within(*p, 5s));

  // The accept thread has let go of the node too: the test's handle is the last.
  std::weak_ptr<Node> watch = a->node;
  a.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(NodeStop, ASessionStartedAfterTheStopEndsWithoutAHandshake) {
  TestNode a;
  request_stop(*a.node);
  // A dial of the node's own is refused.
  Status<IoError> dial = connect_peer(a.node, a.address);
  ASSERT_FALSE(dial.ok());
  EXPECT_EQ(dial.error().text(), "the node is stopping");
  // A connection its accept thread took just before it saw the flag: the session thread
  // still starts, is counted, and closes the connection at once instead of waiting for a
  // handshake until its deadline.
  auto [ours, theirs] = TcpStream::local_pair().value();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_session_thread(a.node, std::move(ours), true, SlotReservation()).ok());
  ASSERT_TRUE(stop_and_wait(*a.node, 20s)) << threads_still_running(*a.node);
  ASSERT_TRUE(theirs.set_read_timeout(std::chrono::seconds(5)).ok());
  std::uint8_t byte = 0;
  IoResult<std::size_t> got = theirs.recv(std::span<std::uint8_t>(&byte, 1));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, 0u);  // closed, with nothing sent: no handshake was begun
  EXPECT_LT(std::chrono::steady_clock::now() - started, HANDSHAKE_TIME / 2);
  EXPECT_EQ(a.node->stop_cuts->held(), 0u);
}

// A loopback address whose listener never accepts and whose queue is full: the system
// drops every further SYN, so a dial to it stays "connecting" until its own time-out.
struct NeverAnswers {
  TcpListener listener = TcpListener::bind(SocketAddress::ipv4_loopback(0), {.backlog = 0}).value();
  SocketAddress address = listener.local_address().value();
  std::vector<TcpStream> queued;

  // Whether the queue filled: a short dial then times out rather than connecting.
  bool fill() {
    for (int i = 0; i < 16; ++i) {
      IoResult<TcpStream> r = TcpStream::connect(address, Timeout(300ms));
      if (!r) return r.error().kind() == IoError::Kind::TimedOut;
      queued.push_back(std::move(r).value());
    }
    return false;
  }
};

// A dial still connecting when the node stops (kept peers, discovery and addnode all dial
// this way) ends with the stop, not at its 10 s connect time-out, which would count against
// the time the process gives its threads to end.
TEST(NodeStop, ADialStillConnectingEndsAtTheStop) {
  TestNode a(NodeOptions{}, false);
  Node& node = *a.node;
  std::vector<NeverAnswers> blackholes(2);
  for (NeverAnswers& b : blackholes) ASSERT_TRUE(b.fill()) << "the listener's queue never filled";
  for (NeverAnswers& b : blackholes) ASSERT_TRUE(dial_peer(a.node, b.address));
  // Each dial holds its outbound slot from just before it connects until it gives up.
  ASSERT_TRUE(wait_until([&] { return node.slot_table->counts().outbound == blackholes.size(); }))
      << node.slot_table->counts().outbound << " outbound";
  EXPECT_EQ(node.threads.running_by_kind().at("dial"), blackholes.size());

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_and_wait(node, 20s)) << threads_still_running(node);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(a.idle());
  MutexLock lock(node.dial_mutex);
  EXPECT_TRUE(node.dialling.empty());
}

}  // namespace
}  // namespace qmar
