// A router for the port-mapping tests, on loopback only: an HTTP server that answers the
// description GET and the SOAP POSTs from a script, and an SSDP responder that answers
// searches sent to it (never to the multicast group).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/udp_socket.h"

namespace qmar::upnp::test {

struct HttpExchange {
  std::string method;
  std::string path;
  std::string head;  // the request line and headers
  std::string body;
};

struct HttpReply {
  HttpReply(int s, std::string b) : status(s), body(std::move(b)) {}
  int status = 200;
  std::string body;
  std::string raw;  // sent as it stands instead, when not empty
  // Run once the reply has gone and the connection is shut, before the next one is taken:
  // what a test does when it wants something to happen only after the answer was sent.
  std::function<void()> after_sent;
};

class FakeHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpExchange&)>;
  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  std::uint16_t port() const { return m_port; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
  std::vector<HttpExchange> exchanges() const;

 private:
  void serve();
  Handler m_handler;
  TcpListener m_listener;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::vector<HttpExchange> m_exchanges;
  std::thread m_thread;
};

// Answers each datagram with every reply of `replies` (its location and so on), sent from
// this socket's loopback address.
class FakeSsdpResponder {
 public:
  explicit FakeSsdpResponder(std::vector<std::string> replies);
  ~FakeSsdpResponder();
  SocketAddress address() const { return m_address; }
  std::vector<std::string> searches() const;

 private:
  UdpSocket m_socket;
  SocketAddress m_address;
  std::vector<std::string> m_replies;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_searches;
  std::thread m_thread;
};

}  // namespace qmar::upnp::test
