/*
 * Checks TCP streams and listeners over the loopback interface, the address type they use, and the
 * kind of error that each failure is reported as. A test that needs a connection binds a listener
 * to port 0, reads back the port the system picked, connects to it and then accepts. One thread
 * can play both ends, because the kernel completes a connection into the listener's queue before
 * anyone accepts it. The tests with a family parameter run once over IPv4 and once over IPv6.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace qmar {
namespace {

using namespace std::chrono_literals;

// Waits for the next connection on a non-blocking listener.
Accepted accept_one(TcpListener& listener) {
  // Up to 2,000 tries with a pause of 1 ms give a connection at least two seconds to arrive.
  // Another error than WouldBlock is recorded as a failure, but the loop goes on; if nothing
  // comes, the caller gets an empty result.
  for (int i = 0; i < 2000; ++i) {
    auto a = listener.accept();
    if (a) return std::move(a).value();
    EXPECT_EQ(a.error().kind(), IoError::Kind::WouldBlock) << a.error().debug();
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "no connection arrived";
  return {};
}

// Both ends of one connection, with the client's address as `accept` reported it.
struct Pair {
  TcpStream client;
  TcpStream server;
  SocketAddress client_seen_by_server;
};

// The connect succeeds before anything accepts, so no second thread is needed. The listener is
// closed on return, and the accepted stream lives on without it. The checks are EXPECT and not
// ASSERT, because ASSERT can't be used in a function that returns a value.
Pair connected_pair(const SocketAddress& where) {
  auto listener = TcpListener::bind(where);
  EXPECT_TRUE(listener.ok()) << listener.error().debug();
  auto bound = listener->local_address().value();
  auto client = TcpStream::connect(bound, Timeout(2s));
  EXPECT_TRUE(client.ok()) << client.error().debug();
  Accepted a = accept_one(*listener);
  return {std::move(client).value(), std::move(a.stream), a.peer};
}

TEST(SocketAddress, ParseAndFormat) {
  struct Case {
    const char* text;
    bool ok;
    const char* shown;
  };
  // A port has to be plain digits up to 65535, so 65536, an empty port and `+1` are refused. Port
  // 0 is taken, since binding uses it to ask for a free port.
  const Case cases[] = {
      {"127.0.0.1:8333", true, "127.0.0.1:8333"},
      {"[::1]:0", true, "[::1]:0"},
      {"[2001:db8::5]:65535", true, "[2001:db8::5]:65535"},
      {"1.2.3.4:65536", false, nullptr},
      {"1.2.3.4", false, nullptr},
      {"::1:80", false, nullptr},  // IPv6 needs brackets
      {"[::1]80", false, nullptr},
      {"1.2.3.4:", false, nullptr},
      {"1.2.3.4:+1", false, nullptr},
      {"example.org:80", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = SocketAddress::parse(c.text);
    ASSERT_EQ(a.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(a->to_string(), c.shown);
    }
  }
  EXPECT_TRUE(SocketAddress::parse("10.0.0.1:1")->is_ipv4());
  // An IPv4-mapped address is still an IPv6 one here: its form decides, not the address inside it.
  EXPECT_FALSE(SocketAddress::parse("[::ffff:10.0.0.1]:1")->is_ipv4());
}

// The parameter is true for IPv6 and false for IPv4.
class SocketFamily : public ::testing::TestWithParam<bool> {
 protected:
  SocketAddress loopback() const {
    return GetParam() ? SocketAddress::ipv6_loopback(0) : SocketAddress::ipv4_loopback(0);
  }
};

TEST_P(SocketFamily, BytesFlowBothWaysAndShutdownEndsTheStream) {
  Pair p = connected_pair(loopback());
  // The server's view of its peer has to match the client's own local address, port included.
  EXPECT_EQ(p.client_seen_by_server, p.client.local_address().value());
  EXPECT_EQ(p.client_seen_by_server.is_ipv4(), !GetParam());

  const Bytes hello{1, 2, 3, 4, 5};
  ASSERT_EQ(p.client.send(hello).value(), hello.size());
  std::uint8_t buf[16];
  // A receive returns what has arrived and doesn't wait to fill the buffer: 5 bytes here into room
  // for 16.
  ASSERT_EQ(p.server.recv(buf).value(), hello.size());
  EXPECT_EQ(Bytes(buf, buf + 5), hello);
  ASSERT_EQ(p.server.send(ByteSpan(hello).first(2)).value(), 2u);
  ASSERT_EQ(p.client.recv(buf).value(), 2u);

  ASSERT_TRUE(p.client.shutdown(ShutdownHow::Write).ok());
  EXPECT_EQ(p.server.recv(buf).value(), 0u);  // clean end of stream
}

TEST_P(SocketFamily, ReadTimeoutIsTimedOut) {
  Pair p = connected_pair(loopback());
  ASSERT_TRUE(p.server.set_read_timeout(Timeout(20ms)).ok());
  std::uint8_t buf[4];
  auto start = std::chrono::steady_clock::now();
  auto r = p.server.recv(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoError::Kind::TimedOut) << r.error().debug();
  // The bound is 15 ms for a time-out of 20 to leave room for timer rounding. There is no upper
  // bound, since a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
  // Data still arrives after a time-out.
  ASSERT_TRUE(p.client.send(Bytes{9}).ok());
  // Takes the time-out off again, so the receive below can't end early on the old 20 ms.
  ASSERT_TRUE(p.server.set_read_timeout(std::nullopt).ok());
  EXPECT_EQ(p.server.recv(buf).value(), 1u);
}

// Both handles refer to one socket, and a shutdown acts on the connection itself, so it reaches a
// read that is blocked on the other handle. Merely closing `other` would not end the stream.
TEST_P(SocketFamily, ShutdownFromAnotherHandleWakesABlockedRead) {
  Pair p = connected_pair(loopback());
  TcpStream other = p.server.try_clone().value();
  std::thread reader([&] {
    std::uint8_t buf[4];
    auto r = p.server.recv(buf);
    // A shut-down socket reads as the end of the stream.
    EXPECT_TRUE(r.ok());
    if (r) {
      EXPECT_EQ(*r, 0u);
    }
  });
  // Gives the reader time to block in its receive. Should it come late, the receive still returns
  // 0, because the socket is already shut down by then.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(other.shutdown(ShutdownHow::Both).ok());
  reader.join();
}

TEST_P(SocketFamily, WritingToAClosedPeerIsAnErrorNotASignal) {
  Pair p = connected_pair(loopback());
  p.server.close();
  const Bytes chunk(64 * 1024, 7);
  // Starts as a success so that the loop condition lets the first send through.
  IoResult<std::size_t> r = std::size_t{0};
  // The first sends may still be taken; once the reset arrives they fail. A SIGPIPE would
  // end the test binary here.
  for (int i = 0; i < 200 && r.ok(); ++i) {
    r = p.client.send(chunk);
    if (r.ok()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(r.ok());
  // Which of the two comes depends on how far the connection's end has got when the send is made,
  // so both are accepted.
  EXPECT_TRUE(r.error().kind() == IoError::Kind::BrokenPipe ||
              r.error().kind() == IoError::Kind::ConnectionReset)
      << r.error().debug();
}

TEST_P(SocketFamily, ConnectToAClosedPortIsRefused) {
  // The system picks a free port for a short-lived listener; once the inner scope closes it,
  // nothing listens there and the connect is refused.
  std::uint16_t port;
  {
    auto l = TcpListener::bind(loopback()).value();
    port = l.local_address().value().port();
  }
  auto r = TcpStream::connect(loopback().with_port(port), Timeout(2s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoError::Kind::ConnectionRefused) << r.error().debug();
  // The system's sentence with its code, as OsError shows it.
  EXPECT_NE(r.error().text().find(" (os error "), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().os_code(), 0);
  // The same without a time-out of our own.
  auto r2 = TcpStream::connect(loopback().with_port(port), std::nullopt);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind(), IoError::Kind::ConnectionRefused);
}

TEST_P(SocketFamily, ConnectWithoutATimeoutWaitsForTheOutcome) {
  auto l = TcpListener::bind(loopback()).value();
  // With no time-out the call must still return a finished connection and not one under way, or
  // the send below could fail.
  auto s = TcpStream::connect(l.local_address().value(), std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error().debug();
  Accepted a = accept_one(l);
  ASSERT_TRUE(s->send(Bytes{7}).ok());
  std::uint8_t b[1];
  ASSERT_EQ(a.stream.recv(b).value(), 1u);
}

// The last argument names the cases, so a failure shows up under `IPv6` or `IPv4` and not under an
// index.
INSTANTIATE_TEST_SUITE_P(Loopback, SocketFamily, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST(TcpListener, AcceptWithNothingWaitingReturnsAtOnce) {
  auto l = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  auto start = std::chrono::steady_clock::now();
  auto r = l.accept();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoError::Kind::WouldBlock);
  // The bound is loose on purpose: it only has to tell an immediate return from one that waited.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(TcpListener, Ipv6OnlyIsAnOption) {
  auto only = TcpListener::bind(SocketAddress::ipv6_loopback(0), {.ipv6_only = true}).value();
  EXPECT_TRUE(only.is_ipv6_only().value());
  // (Linux makes any socket bound to a specific IPv6 address IPv6-only, so the dual-stack
  // form shows only on the unspecified address, which tests do not bind.)
  auto v4 = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  EXPECT_FALSE(v4.is_ipv6_only().value());
}

TEST(TcpListener, BindingATakenPortFails) {
  // `first` has to stay open to the end of the test, since its hold on the port is what makes the
  // second bind fail.
  auto first = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  auto taken = first.local_address().value();
  auto second = TcpListener::bind(taken);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), IoError::Kind::AddressInUse);
}

TEST(TcpStream, ConnectTimeoutEndsAHangingConnect) {
  // A listener that never accepts and has a full queue drops further SYNs, so the next
  // connect hangs until its own time-out.
  auto l = TcpListener::bind(SocketAddress::ipv4_loopback(0), {.backlog = 0}).value();
  auto where = l.local_address().value();
  std::vector<TcpStream> queued;
  IoResult<TcpStream> r = TcpStream();
  // How many connections the kernel takes at a backlog of 0 is left to the kernel, so the loop
  // goes on until one fails, 16 at most. The streams that did connect are kept open in `queued`.
  for (int i = 0; i < 16 && r.ok(); ++i) {
    r = TcpStream::connect(where, Timeout(200ms));
    if (r) queued.push_back(std::move(r).value());
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoError::Kind::TimedOut) << r.error().debug();
  EXPECT_EQ(r.error().text(), "connection timed out");
}

// A connect that hangs (see above) ends as soon as its caller abandons it, long before its
// own time-out; one never abandoned still ends at its time-out, and one that succeeds is
// not disturbed by being asked.
TEST(TcpStream, AbandoningEndsAHangingConnectPromptly) {
  auto l = TcpListener::bind(SocketAddress::ipv4_loopback(0), {.backlog = 0}).value();
  auto where = l.local_address().value();
  std::vector<TcpStream> queued;
  IoResult<TcpStream> r = TcpStream();
  // Fills the queue first, so that the connects to `where` further down hang.
  for (int i = 0; i < 16 && r.ok(); ++i) {
    r = TcpStream::connect(where, Timeout(200ms));
    if (r) queued.push_back(std::move(r).value());
  }
  ASSERT_FALSE(r.ok()) << "the listener's queue never filled";

  // Atomic because the `later` thread sets the flag while the connecting code reads it through
  // `abandon`.
  std::atomic<bool> give_up{false};
  std::atomic<int> asked{0};
  const auto abandon = [&] {
    ++asked;
    return give_up.load();
  };
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    give_up.store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  // The flag goes up after about 300 ms and the time-out is 30 s, so an end within 5 s can only
  // come from the callback.
  IoResult<TcpStream> abandoned = TcpStream::connect(where, Timeout(30s), abandon);
  const auto took = std::chrono::steady_clock::now() - started;
  later.join();
  ASSERT_FALSE(abandoned.ok());
  EXPECT_EQ(abandoned.error().kind(), IoError::Kind::Interrupted) << abandoned.error().debug();
  EXPECT_EQ(abandoned.error().text(), "connection abandoned");
  EXPECT_LT(took, 5s);
  // Two calls at least: one that was answered with no and one with yes. The callback is thus asked
  // again during the wait and not just at the start.
  EXPECT_GE(asked.load(), 2);

  // `later` has been joined, so nothing raises the flag again, and the 200 ms time-out alone ends
  // the next connect.
  give_up.store(false);
  IoResult<TcpStream> timed_out = TcpStream::connect(where, Timeout(200ms), abandon);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind(), IoError::Kind::TimedOut) << timed_out.error().debug();

  // A new listener with room in its queue, because the first one's is still full.
  auto open = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  IoResult<TcpStream> made = TcpStream::connect(open.local_address().value(), Timeout(5s), abandon);
  ASSERT_TRUE(made.ok()) << made.error().debug();
  // The peer sends nothing, so without this time-out the receive below would wait for ever.
  ASSERT_TRUE(made->set_read_timeout(Timeout(1ms)).ok());
  std::uint8_t b[1];
  EXPECT_EQ(made->recv(b).error().kind(), IoError::Kind::TimedOut) << "the stream is blocking again";
}

TEST(TcpStream, ClosedStreamRefusesCalls) {
  // A default-made stream has no socket behind it; calls on it give an ordinary error.
  TcpStream s;
  std::uint8_t b[1];
  EXPECT_EQ(s.recv(b).error().kind(), IoError::Kind::NotConnected);
  EXPECT_EQ(s.send(Bytes{1}).error().kind(), IoError::Kind::NotConnected);
}

// The in-memory pair carries bytes both ways, ends with 0 after the other end closes, keeps
// its receive time-out, and breaks a send to a closed end without a signal.
TEST(TcpStream, LocalPairBehavesAsAStream) {
  auto pair = TcpStream::local_pair();
  ASSERT_TRUE(pair.ok()) << pair.error().debug();
  auto [a, b] = std::move(pair).value();
  ASSERT_EQ(a.send(Bytes{1, 2, 3}).value(), 3u);
  std::uint8_t got[8];
  ASSERT_EQ(b.recv(got).value(), 3u);
  EXPECT_EQ(got[2], 3);

  ASSERT_TRUE(b.set_read_timeout(Timeout(20ms)).ok());
  auto waited = b.recv(got);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().kind(), IoError::Kind::TimedOut);

  TcpStream clone = a.try_clone().value();
  ASSERT_EQ(clone.send(Bytes{9}).value(), 1u);
  ASSERT_EQ(b.recv(got).value(), 1u);
  // Shuts down the connection that `a` and `clone` share, so `b` reads the end of the stream
  // although `clone` is still open.
  ASSERT_TRUE(a.shutdown(ShutdownHow::Write).ok());
  EXPECT_EQ(b.recv(got).value(), 0u);

  b.close();
  auto broken = a.send(Bytes{1});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), IoError::Kind::BrokenPipe);
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

// A refusal doesn't count as unreachable, because an answer came back from the address, and a
// time-out alone doesn't tell why nothing came.
TEST(IoError, UnreachableMeansTheHostCannotGetThere) {
  EXPECT_TRUE(is_unreachable_error(IoError::from_os(ENETUNREACH)));
  EXPECT_TRUE(is_unreachable_error(IoError::from_os(EHOSTUNREACH)));
  EXPECT_TRUE(is_unreachable_error(IoError::from_os(EADDRNOTAVAIL)));
  EXPECT_FALSE(is_unreachable_error(IoError::from_os(ECONNREFUSED)));
  EXPECT_FALSE(is_unreachable_error(IoError(IoError::Kind::TimedOut, "connection timed out")));
}

TEST(TcpStream, ConnectFromAChosenLoopbackAddress) {
  auto listener = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  const SocketAddress bound = listener.local_address().value();
  auto client = TcpStream::connect_from(SocketAddress::ipv4({127, 0, 0, 2}, 0), bound, Timeout(2s));
  ASSERT_TRUE(client.ok()) << client.error().debug();
  Accepted a = accept_one(listener);
  EXPECT_EQ(a.peer.ip_bytes(), SocketAddress::ipv4({127, 0, 0, 2}, 0).ip_bytes());
  EXPECT_EQ(client->local_address().value().ip_bytes(), a.peer.ip_bytes());
  EXPECT_EQ(client->local_address().value().port(), a.peer.port());
}

}  // namespace
}  // namespace qmar
