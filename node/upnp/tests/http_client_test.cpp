/*
 * Tests the HTTP client from two sides: the response reader is fed canned bytes in memory, and
 * whole requests go over loopback sockets. The table runs each response at several read sizes, so
 * the outcome must not depend on how the bytes are split. The socket tests use a scripted server,
 * a listener that never answers, or a port with nothing behind it. Those about waiting measure
 * steady-clock time around the call, with bounds wide enough for a busy machine.
 */
#include "node/upnp/http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include <thread>

#include <atomic>

#include "node/upnp/tests/fake_gateway.h"

namespace qmar::upnp {
namespace {

// The bytes handed out `step` at a time, as a connection might.
ReadSome reader_of(const std::string& bytes, std::size_t step) {
  // The offset sits behind a shared_ptr so that the lambda, which isn't mutable, can advance it,
  // and copies of the reader go on from the same place.
  auto at = std::make_shared<std::size_t>(0);
  return [bytes, step, at](std::span<std::uint8_t> buffer) -> IoResult<std::size_t> {
    // The smallest limit wins. Ten bytes in steps of 7 come as 7, then 3, then 0 for good, and
    // that 0 is the end of the stream.
    const std::size_t n = std::min({step, buffer.size(), bytes.size() - *at});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(*at), n, buffer.begin());
    *at += n;
    return n;
  };
}

TEST(HttpClient, ResponsesTable) {
  struct Case {
    std::string raw;
    // The most body bytes kept. A longer body is cut and still succeeds: "hello world" under 5
    // gives "hello".
    std::size_t cap;
    bool ok;
    int status;
    std::string body;
  };
  // A body ends by Content-Length, by the zero-sized chunk, or by the end of the stream when
  // neither header is there. The cap counts decoded bytes across chunks: under 7, the first chunk
  // gives 5 and the second only 2 of its 6, so "hello w".
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", 100, true, 200, "hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 5, true, 200, "hello"},
      {"HTTP/1.0 500 Internal\r\n\r\n<errorCode>725</errorCode>", 100, true, 500, "<errorCode>725</errorCode>"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n", 100, true, 200,
       "hello world"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 7, true, 200,
       "hello w"},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nuntil the end", 100, true, 200, "until the end"},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nuntil the end", 5, true, 200, "until"},
      {"HTTP/1.1 301 Moved\r\nLocation: http://8.8.8.8/\r\nContent-Length: 0\r\n\r\n", 100, true, 301, ""},
      {"HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 100, true, 200, "ok"},
      // Cut short, bad sizes, not HTTP, not text, a head without end.
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 100, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 100, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 100, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 100, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n", 100, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX\r\n0\r\n\r\n", 100, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 100, false, 0, ""},
      {"SSH-2.0-OpenSSH\r\n\r\n", 100, false, 0, ""},
      {"HTTP/1.1 2000 OK\r\n\r\n", 100, false, 0, ""},
      {"HTTP/1.1 200 OK\r\n\r\n\xff\xfe", 100, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n", 100, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(HTTP_HEAD_MAX, 'a') + "\r\n\r\n", 100, false, 0, ""},
      {"", 100, false, 0, ""},
  };
  for (const Case& c : cases) {
    // Single bytes split each CRLF and chunk size across reads; 7 cuts at odd places; 4096 lets
    // head and body arrive together.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      // Cut to 80 characters because one case carries a header longer than HTTP_HEAD_MAX.
      SCOPED_TRACE(c.raw.substr(0, 80) + " in steps of " + std::to_string(step));
      auto got = read_http_response(reader_of(c.raw, step), c.cap);
      ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error());
      // A refused response has no status or body, so the 0 and "" in those rows are not compared.
      if (!got) continue;
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(got->body, c.body);
    }
  }
}

TEST(HttpClient, ARequestCarriesItsHeadersAndBodyAndCountsTheStatus) {
  test::FakeHttpServer server([](const test::HttpExchange&) { return test::HttpReply{200, "<x>ok</x>"}; });
  auto got = http_request("POST", server.url("/ctl"), {{"SOAPAction", "\"a#b\""}}, "payload", 100);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->body, "<x>ok</x>");
  auto seen = server.exchanges();
  ASSERT_EQ(seen.size(), 1u);
  // The whole head is compared, which fixes the header order too: the caller's headers stand
  // between Connection and Content-Length.
  EXPECT_EQ(seen[0].head, "POST /ctl HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                              "\r\nConnection: close\r\nSOAPAction: \"a#b\"\r\nContent-Length: 7");
  EXPECT_EQ(seen[0].body, "payload");
}

TEST(HttpClient, ASilentRouterTimesOutWithinTheDeadline) {
  // Nothing accepts from this listener, but the system completes the connection from its backlog,
  // so the client gets as far as waiting for an answer.
  TcpListener silent = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  const std::uint16_t port = silent.local_address().value().port();
  const auto start = std::chrono::steady_clock::now();
  auto got = http_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/d.xml", {}, {}, 100);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, PortMapError::Kind::Failed);
  // The lower bound shows that the client waited out its deadline of about 5 s instead of failing
  // early for another reason.
  EXPECT_GE(took, std::chrono::milliseconds(4'900));
  EXPECT_LT(took, std::chrono::milliseconds(7'000));
}

// A router that takes the connection and never answers holds a request only until its
// caller abandons it (the node stopping), not for the whole deadline; a caller that never
// abandons changes nothing for a router that answers.
TEST(HttpClient, ASilentRouterIsGivenUpAsSoonAsTheCallerAbandons) {
  TcpListener silent = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.local_address().value().port()) + "/d.xml";
  std::atomic<bool> stop{false};
  std::thread later([&] {
    // The delay lets the request reach its wait first, so the client has to ask the callback
    // during the wait, not just before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = http_request("GET", url, {}, {}, 100, [&] { return stop.load(); });
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: a fatal assertion returns from the test, and destroying a
  // joinable std::thread ends the process.
  later.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, PortMapError::Kind::Failed);
  EXPECT_NE(got.error().text().find("the node is stopping"), std::string::npos) << got.error().text();
  EXPECT_LT(took, std::chrono::milliseconds(3'000));

  test::FakeHttpServer server([](const test::HttpExchange&) { return test::HttpReply{200, "<x>ok</x>"}; });
  auto answered = http_request("GET", server.url("/d.xml"), {}, {}, 100, [] { return false; });
  ASSERT_TRUE(answered.ok()) << answered.error().text();
  EXPECT_EQ(answered->body, "<x>ok</x>");
}

TEST(HttpClient, NothingListeningIsAFailure) {
  std::uint16_t port = 0;
  {
    // Binding to port 0 finds a free port; the listener is gone at the end of the block, so the
    // number is left with nobody behind it.
    TcpListener gone = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
    port = gone.local_address().value().port();
  }
  auto got = http_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}, 100);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, PortMapError::Kind::Failed);
}

}  // namespace
}  // namespace qmar::upnp
