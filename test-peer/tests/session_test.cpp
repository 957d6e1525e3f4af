// Session start and teardown, seen from a peer of ours that follows the protocol or breaks
// it on purpose.
#include <gtest/gtest.h>

#include "node/net/frame_worker_threads.h"
#include "node/net/keep_alive.h"
#include "node/net/session.h"
#include "test-peer/tests/session_fixture.h"
#include "transport/tests/test_support.h"
#include "wire/frame.h"

namespace qmar {
namespace {

using namespace session_test;

TEST(Sessions, TwoNodesRegisterEachOtherInboundAndOutbound) {
  TestNode a, b;
  ASSERT_TRUE(connect_peer(b.node, a.address).ok());
  ASSERT_TRUE(wait_until([&] { return a.node->peer_count() == 1 && b.node->peer_count() == 1; }));
  const std::vector<PeerSnapshot> at_a = snapshot_peers(*a.node);
  const std::vector<PeerSnapshot> at_b = snapshot_peers(*b.node);
  EXPECT_TRUE(at_a[0].inbound);
  EXPECT_FALSE(at_b[0].inbound);
  EXPECT_EQ(at_a[0].protocol, 31u);
  EXPECT_EQ(at_b[0].protocol, 31u);
  EXPECT_EQ(at_a[0].peer_id, 1u);  // the first registered peer of a node has id 1
  EXPECT_EQ(at_b[0].address, a.address);
  EXPECT_EQ(at_b[0].node_key, a.node->node_key().public_key);
  EXPECT_FALSE(at_a[0].client);
  // The registered inbound peer no longer holds a pending slot, but still counts its address.
  EXPECT_EQ(a.node->slot_table->counts().pending, 0u);
  EXPECT_EQ(a.node->slot_table->counts().inbound, 1u);
  EXPECT_EQ(b.node->slot_table->counts().outbound, 1u);
  EXPECT_TRUE(a.logs.get().empty());

  // Stopping one side ends both sessions and gives every slot back.
  request_stop(*a.node);
  EXPECT_TRUE(wait_until([&] { return a.idle() && b.idle(); }));
}

TEST(Sessions, ASelfDialEndsQuietly) {
  TestNode a;
  ASSERT_TRUE(connect_peer(a.node, a.address).ok());
  EXPECT_TRUE(wait_until([&] {
    const SlotCounts c = a.node->slot_table->counts();
    return c.outbound == 0 && c.inbound == 0;
  }));
  EXPECT_EQ(a.node->peer_count(), 0u);
  EXPECT_TRUE(a.logs.get().empty());
}

TEST(Sessions, APingIsAnsweredWithItsNonceAndOtherAnswersAreDropped) {
  TestNode a;
  TestPeer peer = TestPeer::dial(a.address, loopback(2)).value();
  ASSERT_TRUE(peer.open_session(a.magic()).ok());
  EXPECT_EQ(peer.their_hello().nonce, a.node->hello_nonce);
  EXPECT_EQ(peer.their_hello().protocol, 29u);
  EXPECT_EQ(peer.their_hello().tip_height, 0u);
  ASSERT_TRUE(peer.send(Message(msg::Pong{5})).ok());
  ASSERT_TRUE(peer.send(Message(msg::HelloAck{})).ok());
  // A node peer is told the tip, then asked for headers.
  Result<Message, FrameError> notice = peer.read();
  ASSERT_TRUE(notice.ok()) << notice.error().debug();
  EXPECT_NE(notice->get_if<msg::TipNotice>(), nullptr);
  Result<Message, FrameError> first = peer.read();
  ASSERT_TRUE(first.ok()) << first.error().debug();
  EXPECT_NE(first->get_if<msg::GetHeaders>(), nullptr);
  ASSERT_TRUE(peer.send(Message(msg::Ping{0x1122334455667788})).ok());
  Result<Message, FrameError> answer = peer.read();
  ASSERT_TRUE(answer.ok()) << answer.error().debug();
  ASSERT_NE(answer->get_if<msg::Pong>(), nullptr);
  EXPECT_EQ(answer->get_if<msg::Pong>()->nonce, 0x1122334455667788u);
  EXPECT_EQ(a.node->peer_count(), 1u);
}

TEST(Sessions, ASecondHelloEndsTheSession) {
  TestNode a;
  TestPeer peer = TestPeer::dial(a.address, loopback(2)).value();
  ASSERT_TRUE(peer.open_session(a.magic()).ok());
  ASSERT_TRUE(wait_until([&] { return a.node->peer_count() == 1; }));
  ASSERT_TRUE(peer.send(Message(node_hello())).ok());
  EXPECT_TRUE(peer.wait_for_close(10s));
  EXPECT_TRUE(wait_until([&] { return a.idle(); }));
}

// The first frames a peer might send instead of a proper hello; none gets registered.
struct BadStart {
  const char* name;
  std::function<Bytes(std::uint32_t magic)> frame;
};

TEST(Sessions, APeerWithoutAProperHelloIsDroppedBeforeRegistration) {
  const std::vector<BadStart> cases = {
      {"a ping first", [](std::uint32_t m) { return frame_message_current(Message(msg::Ping{1}), m).value(); }},
      {"a hello over 64 bytes", [](std::uint32_t m) { return build_frame(m, 0, Bytes(65, 0)); }},
      {"protocol 32", [](std::uint32_t m) { return frame_message_current(Message(msg::Hello{32, 0, 1, false, false}), m).value(); }},
      {"protocol 29 after the format change",
       [](std::uint32_t m) { return frame_message_current(Message(msg::Hello{29, 0, 1, false, false}), m).value(); }},
      {"our own nonce", nullptr},
      {"a wrong checksum",
       [](std::uint32_t m) {
         Bytes f = frame_message_current(Message(node_hello()), m).value();
         f[9] ^= 1;
         return f;
       }},
  };
  TestNode a;
  for (const BadStart& c : cases) {
    SCOPED_TRACE(c.name);
    TestPeer peer = TestPeer::dial(a.address, loopback(3)).value();
    ASSERT_TRUE(peer.handshake(a.magic()).ok());
    const Bytes frame = c.frame ? c.frame(a.magic())
                                : frame_message_current(Message(msg::Hello{29, 0, a.node->hello_nonce, false, false}),
                                                        a.magic())
                                      .value();
    ASSERT_TRUE(peer.send_encrypted(frame).ok());
    // The node's own hello comes first; then the connection ends without a HelloAck.
    bool acked = false;
    for (;;) {
      Result<Message, FrameError> m = peer.read(10s);
      if (!m) break;
      acked |= m->get_if<msg::HelloAck>() != nullptr;
    }
    EXPECT_FALSE(acked);
    EXPECT_TRUE(wait_until([&] { return a.idle(); }));
  }
  EXPECT_EQ(a.node->next_peer_id.load(), 1u);  // no id was ever taken
}

TEST(Sessions, InboundClientsAreWelcome) {
  TestNode a;
  TestPeer peer = TestPeer::dial(a.address, loopback(2)).value();
  msg::Hello hello = node_hello();
  hello.client = true;
  hello.chat = true;
  ASSERT_TRUE(peer.open_session(a.magic(), hello).ok());
  ASSERT_TRUE(wait_until([&] { return a.node->peer_count() == 1; }));
  const PeerSnapshot s = snapshot_peers(*a.node)[0];
  EXPECT_TRUE(s.client);
  EXPECT_TRUE(s.chat);
}

TEST(Sessions, StopAndWaitReturnsOnceNoThreadHoldsAConnection) {
  TestNode a;
  TestPeer peer = TestPeer::dial(a.address, loopback(3)).value();
  ASSERT_TRUE(peer.open_session(a.magic()).ok());
  ASSERT_TRUE(wait_until([&] { return a.node->peer_count() == 1; }));
  std::weak_ptr<Peer> held;
  {
    MutexLock lock(a.node->peers_mutex);
    held = a.node->peers.begin()->second;
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_and_wait(*a.node, 20s));
  // The session and its writer each held the peer, and with it the connection's keys: both
  // are gone. The stop closed the socket, so the far side did not have to hang up first.
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(a.node->connection_threads.running(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Sessions, FrameWorkersStartForALongMessageAndEndWithTheStop) {
  TestNode a;
  TestPeer peer = TestPeer::dial(a.address, loopback(3)).value();
  ASSERT_TRUE(peer.open_session(a.magic()).ok());
  ASSERT_TRUE(wait_until([&] { return a.node->peer_count() == 1; }));
  if (node_frame_lanes() == 1) GTEST_SKIP() << "one core: no frame workers";
  const auto frame_workers = [&] {
    const auto kinds = a.node->connection_threads.running_by_kind();
    const auto it = kinds.find("frame worker");
    return it == kinds.end() ? std::size_t{0} : it->second;
  };
  // No connection has moved a long run yet: no worker thread was started for it.
  EXPECT_EQ(frame_workers(), 0u);
  // A block of a megabyte of noise: the node reads all of it over its frame workers before
  // the decoder refuses it.
  Bytes noise(1u << 20);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 131 + 7);
  ASSERT_TRUE(peer.send_encrypted(build_frame(a.magic(), type_code(MessageKind::Block), noise)).ok());
  EXPECT_TRUE(wait_until([&] { return frame_workers() == node_frame_lanes() - 1; }));
  EXPECT_TRUE(stop_and_wait(*a.node, 20s));
  EXPECT_EQ(a.node->connection_threads.running(), 0u);
  EXPECT_EQ(a.node->frame_workers->lanes(), 1u);
}

// Refuses thread starts after the first `allowed`.
class CountingThreads final : public ThreadStarter {
 public:
  explicit CountingThreads(int allowed) : m_allowed(allowed) {}
  Status<IoError> start(ThreadBody body) override {
    if (m_allowed-- <= 0) return Err{IoError(IoError::Kind::Other, "Resource temporarily unavailable", EAGAIN)};
    return system_thread_starter().start(std::move(body));
  }

 private:
  std::atomic<int> m_allowed;
};

TEST(Sessions, ConnectPeerReportsASessionThreadThatCouldNotStart) {
  TestNode a;
  CountingThreads threads(0);
  NodeOptions options;
  options.threads = &threads;
  TestNode b(options, false);
  Status<IoError> r = connect_peer(b.node, a.address);
  ASSERT_FALSE(r.ok()) << "a dial whose session thread never ran was reported as connected";
  EXPECT_EQ(r.error().text(), "failed to spawn thread: Resource temporarily unavailable");
  EXPECT_EQ(b.node->slot_table->counts().outbound, 0u);  // the reservation ended
  EXPECT_TRUE(wait_until([&] { return a.idle(); }));      // and the socket was closed
}

TEST(Sessions, AWriterThreadThatCannotStartEndsTheConnection) {
  CountingThreads threads(2);  // the accept thread and the session thread, no writer
  NodeOptions options;
  options.threads = &threads;
  TestNode a(options);
  TestPeer peer = TestPeer::dial(a.address, loopback(2)).value();
  EXPECT_FALSE(peer.open_session(a.magic()).ok());
  EXPECT_TRUE(wait_until([&] { return a.idle(); }));
}

TEST(Sessions, BannedAndRefusedDialsFailBeforeAnySlotIsTaken) {
  TestNode a;
  TestNode b({}, false);
  b.node->bans.ban_at_least(outbound_peer_key(a.address), b.node->unix_now() + 600);
  Status<IoError> banned = connect_peer(b.node, a.address);
  ASSERT_FALSE(banned.ok());
  EXPECT_EQ(banned.error().text(), "that peer is banned");
  // Another port of the same address is another outbound key.
  Status<IoError> other = connect_peer(b.node, a.address.with_port(1));
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().text(), "that peer is banned");
  EXPECT_EQ(b.node->slot_table->counts().outbound, 0u);
  std::vector<SlotReservation> held;
  for (int i = 0; i < 16; ++i) held.push_back(*b.node->slot_table->reserve_outbound());
  Status<IoError> full = connect_peer(b.node, a.address.with_port(2));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), "connection limit reached");
}

TEST(Sessions, ABannedAddressIsClosedBeforeItsHandshake) {
  TestNode a;
  a.node->bans.ban_at_least(inbound_peer_key(loopback(2)), a.node->unix_now() + 600);
  TestPeer banned = TestPeer::dial(a.address, loopback(2)).value();
  EXPECT_TRUE(banned.closed_within(5s));
  TestPeer other = TestPeer::dial(a.address, loopback(3)).value();
  EXPECT_TRUE(other.open_session(a.magic()).ok());  // only the banned address is shut out
}

// Sixteen peers one address can register: six nodes (the group's limit), eight chat
// clients and two other clients (the per-address client limits).
msg::Hello hello_of_kind(int i) {
  msg::Hello hello = node_hello();
  hello.client = i >= 6;
  hello.chat = i >= 6 && i < 14;
  return hello;
}

TEST(Sessions, TheSeventeenthConnectionFromOneAddressAndTheFifthPendingHandshakeAreRefused) {
  TestNode a;
  std::vector<TestPeer> peers;
  for (int i = 0; i < 16; ++i) {
    peers.push_back(TestPeer::dial(a.address, loopback(4)).value());
    ASSERT_TRUE(peers.back().open_session(a.magic(), hello_of_kind(i)).ok()) << i;
    ASSERT_TRUE(peers.back().confirm_registered().ok()) << i;
  }
  ASSERT_EQ(a.node->slot_table->counts().inbound, 16u);
  TestPeer seventeenth = TestPeer::dial(a.address, loopback(4)).value();
  EXPECT_TRUE(seventeenth.closed_within(5s));

  // Four handshakes pending from 127.0/16 are held; a fifth is cut off at once.
  std::vector<TestPeer> pending;
  for (std::uint8_t i = 0; i < 4; ++i) pending.push_back(TestPeer::dial(a.address, loopback(10 + i)).value());
  ASSERT_TRUE(wait_until([&] { return a.node->slot_table->counts().pending == 4; }));
  TestPeer fifth = TestPeer::dial(a.address, loopback(20)).value();
  EXPECT_TRUE(fifth.closed_within(5s));
  for (TestPeer& p : pending) EXPECT_FALSE(p.closed_within(10ms));
  // When one of them finishes its handshake, another may come.
  ASSERT_TRUE(pending[0].open_session(a.magic(), hello_of_kind(10)).ok());
  ASSERT_TRUE(pending[0].confirm_registered().ok());
  TestPeer next = TestPeer::dial(a.address, loopback(21)).value();
  EXPECT_TRUE(next.open_session(a.magic(), hello_of_kind(10)).ok());
}

TEST(Sessions, AFullNodeEvictsAnInboundPeerAndLogsWithoutAddressesWhenAsked) {
  TestNode a;
  set_address_logging(*a.node, false);
  {
    // 24 inbound node peers in 24 other groups, registered without connections of their own.
    MutexLock lock(a.node->peers_mutex);
    for (std::uint8_t i = 0; i < 24; ++i) {
      PeerInit init;
      init.address = SocketAddress::ipv4({10, i, 0, 1}, 4000);
      init.inbound = true;
      init.protocol = 31;
      a.node->peers.emplace(100 + i, std::make_shared<Peer>(std::move(init)));
    }
  }
  TestPeer peer = TestPeer::dial(a.address, loopback(2)).value();
  ASSERT_TRUE(peer.open_session(a.magic()).ok());
  ASSERT_TRUE(wait_until([&] { return !a.logs.get().empty(); }));
  EXPECT_EQ(a.logs.get(), std::vector<std::string>{"dropping peer a peer to make room for a peer\n"});
  EXPECT_EQ(a.node->peer_count(), 24u);
}

// A clock whose monotonic time runs `behind` the system's: a write allowance measured on
// it ends that much sooner in real time.
class LaggingClock final : public Clock {
 public:
  explicit LaggingClock(std::chrono::seconds behind) : m_behind(behind) {}
  std::uint64_t unix_seconds() const override { return system_clock().unix_seconds(); }
  MonotonicTime monotonic() const override { return MonotonicClock::now() - m_behind; }

 private:
  std::chrono::seconds m_behind;
};

TEST(Writer, APeerThatStopsReadingIsClosedWhenAWriteMissesItsDeadline) {
  // A writer half over a loopback connection whose far end never reads.
  test_support::KeyPairs keys = test_support::in_memory_keys();
  test_support::RawPair pair = test_support::raw_pair();
  PeerInit init;
  init.address = SocketAddress::ipv4_loopback(1);
  init.socket = pair.near.try_clone().value();
  init.protocol = 31;
  auto peer = std::make_shared<Peer>(std::move(init));
  auto deadline = std::make_shared<WriteDeadline>();
  EncryptedWriter writer(DeadlineSocket::for_sending(std::move(pair.near), deadline), keys.initiator);
  // More than the socket buffers hold, in frames of 1 MiB (each allowed 30 + 64 s), fed
  // until the writer gives up and closes the queue.
  std::thread feeder([&] {
    while (peer->send_queue.push_waiting(Bytes(1'048'576, 1)) == PushOutcome::Pushed) {
    }
  });

  LaggingClock clock(92s);  // each allowance ends about 2 s after its frame starts
  const auto start = std::chrono::steady_clock::now();
  std::thread writer_thread(
      [&] { write_queued_frames(peer, std::move(writer), deadline, clock); });
  writer_thread.join();
  feeder.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 20s);
  EXPECT_GT(took, 1s);
  EXPECT_TRUE(peer->send_queue.is_closed());
  EXPECT_EQ(peer->send_queue.queued_bytes(), 0u);
  // The socket was shut down: the far end sees the stream end after what it was sent.
  std::uint8_t buf[65536];
  ASSERT_TRUE(pair.far.set_read_timeout(Timeout(5s)).ok());
  for (;;) {
    IoResult<std::size_t> n = pair.far.recv(buf);
    ASSERT_TRUE(n.ok()) << n.error().debug();
    if (*n == 0) break;
  }
}

TEST(KeepAlive, PingsWhoSpokeWithin120SecondsAndClosesTheSilent) {
  ManualClock clock(1'000'000);
  NodeOptions options;
  options.clock = &clock;
  TestNode a(options);
  TestPeer peer = TestPeer::dial(a.address, loopback(2)).value();
  ASSERT_TRUE(peer.open_session(a.magic()).ok());
  ASSERT_TRUE(wait_until([&] { return a.node->peer_count() == 1; }));

  clock.set_unix_seconds(1'000'120);  // exactly 120 s after registration: pinged
  KeepAliveCounts first = keep_alive_pass(*a.node);
  EXPECT_EQ(first.pinged, 1u);
  EXPECT_EQ(first.closed, 0u);
  Result<Message, FrameError> ping = peer.read_answer();
  ASSERT_TRUE(ping.ok());
  ASSERT_NE(ping->get_if<msg::Ping>(), nullptr);
  EXPECT_EQ(ping->get_if<msg::Ping>()->nonce, 1'000'120u);
  ASSERT_TRUE(peer.send(Message(msg::Pong{1'000'120})).ok());  // heard at 1,000,120
  ASSERT_TRUE(wait_until([&] { return a.node->collect_peers()[0]->last_heard.load() == 1'000'120; }));

  clock.set_unix_seconds(1'000'241);  // 121 s of silence
  KeepAliveCounts second = keep_alive_pass(*a.node);
  EXPECT_EQ(second.closed, 1u);
  EXPECT_TRUE(peer.wait_for_close(10s));
  EXPECT_TRUE(wait_until([&] { return a.idle(); }));
}

TEST(KeepAlive, APeerWhoseQueueRefusesThePingIsClosedAndAFutureLastHeardCountsAsNow) {
  ManualClock clock(5'000);
  NodeOptions options;
  options.clock = &clock;
  TestNode a(options, false);
  auto make = [&](std::uint64_t id, std::uint64_t heard) {
    PeerInit init;
    init.address = SocketAddress::ipv4({10, 0, 0, static_cast<std::uint8_t>(id)}, 1);
    init.last_heard = heard;
    auto p = std::make_shared<Peer>(std::move(init));
    MutexLock lock(a.node->peers_mutex);
    a.node->peers.emplace(id, p);
    return p;
  };
  auto full = make(1, 5'000);
  auto future = make(2, 9'000);
  ASSERT_EQ(full->send_queue.push_or_refuse(Bytes(SEND_QUEUE_REFUSE_BYTES - 10, 0)), PushOutcome::Pushed);
  const KeepAliveCounts counts = keep_alive_pass(*a.node);
  EXPECT_EQ(counts.closed, 1u);
  EXPECT_TRUE(full->send_queue.is_closed());
  EXPECT_FALSE(future->send_queue.is_closed());
  EXPECT_EQ(future->send_queue.queued_frames(), 1u);
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

using namespace session_test;

TEST(Sessions, AnIpv6DialThatConnectsMarksIpv6UsableAndARefusalLeavesItAlone) {
  StaticKeypair key = generate_static_keypair().value();
  auto a = new_node(genesis_chain(), key).value();
  const SocketAddress v6 = listen_on_ipv6(a, SocketAddress::ipv6_loopback(0)).value();
  EXPECT_EQ(a->ipv6_port.load(), v6.port());
  TestNode b({}, false);
  // Refused (nothing listens there): not a sign that IPv6 does not work.
  EXPECT_FALSE(connect_peer(b.node, SocketAddress::ipv6_loopback(closed_v6_port())).ok());
  EXPECT_FALSE(b.node->ipv6_usable.load());
  ASSERT_TRUE(connect_peer(b.node, v6).ok());
  EXPECT_TRUE(b.node->ipv6_usable.load());
  EXPECT_TRUE(wait_until([&] { return a->peer_count() == 1 && b.node->peer_count() == 1; }));
  EXPECT_TRUE(a->ipv6_usable.load());  // the accepting side saw a real IPv6 peer
  EXPECT_TRUE(stop_and_wait(*a, 20s));
}

}  // namespace
}  // namespace qmar
