/*
 * Runs each fake on a thread of its own, so a test can make blocking calls to it. The HTTP server
 * takes one connection at a time: read, record, ask the handler, reply, shut down. What arrives is
 * recorded under m_mutex before any reply goes out, so a test that has its answer finds the
 * request in the list. The destructors raise m_stop and join, and waits of 50 ms let idle threads
 * see it.
 */
#include "node/upnp/tests/fake_gateway.h"

#include <chrono>

namespace qmar::upnp::test {

namespace {

bool read_request(TcpStream& stream, HttpExchange& out) {
  std::string data;
  std::uint8_t buffer[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    auto n = stream.recv(buffer);
    if (!n || *n == 0) return false;
    data.append(reinterpret_cast<char*>(buffer), *n);
  }
  out.head = data.substr(0, head_end);
  std::size_t length = 0;
  for (std::size_t at = 0; at < out.head.size();) {
    std::size_t end = out.head.find("\r\n", at);
    if (end == std::string::npos) end = out.head.size();
    std::string line = out.head.substr(at, end - at);
    // Matches this exact spelling only, the one format_http_request writes; without the header the
    // length stays 0.
    if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
    at = end + 2;
  }
  // The reads for the head may have brought the start of the body too.
  std::string body = data.substr(head_end + 4);
  while (body.size() < length) {
    auto n = stream.recv(buffer);
    if (!n || *n == 0) return false;
    body.append(reinterpret_cast<char*>(buffer), *n);
  }
  out.body = body;
  const std::size_t space = out.head.find(' ');
  out.method = out.head.substr(0, space);
  // For "GET /desc.xml HTTP/1.1" the spaces are at 3 and 13, so 13 - 3 - 1 = 9 characters from
  // position 4 give "/desc.xml".
  out.path = out.head.substr(space + 1, out.head.find(' ', space + 1) - space - 1);
  return true;
}

void send_all(TcpStream& stream, const std::string& text) {
  ByteSpan rest(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  while (!rest.empty()) {
    auto n = stream.send(rest);
    if (!n) return;
    rest = rest.subspan(*n);
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer(Handler handler)
    : m_handler(std::move(handler)), m_listener(TcpListener::bind(SocketAddress::ipv4_loopback(0)).value()) {
  // Binding to port 0 let the system choose, so the real port is read back. The thread starts
  // last, once the members it uses are ready.
  m_port = m_listener.local_address().value().port();
  m_thread = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  m_stop = true;
  // The thread uses the members, so it must end before they go; a client that stalls mid-request
  // can delay that by the 5 s read time-out.
  m_thread.join();
}

std::vector<HttpExchange> FakeHttpServer::exchanges() const {
  std::lock_guard lock(m_mutex);
  return m_exchanges;
}

void FakeHttpServer::serve() {
  while (!m_stop) {
    if (!m_listener.wait_for_connection(std::chrono::milliseconds(50))) continue;
    auto accepted = m_listener.accept();
    if (!accepted) continue;
    TcpStream stream = std::move(accepted->stream);
    (void)stream.set_read_timeout(std::chrono::seconds(5));
    HttpExchange exchange;
    if (!read_request(stream, exchange)) continue;
    {
      std::lock_guard lock(m_mutex);
      m_exchanges.push_back(exchange);
    }
    // Called without the lock, so a handler may itself call exchanges().
    const HttpReply reply = m_handler(exchange);
    if (!reply.raw.empty()) {
      send_all(stream, reply.raw);
    } else {
      send_all(stream, "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: text/xml\r\nContent-Length: " +
                           std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
    }
    (void)stream.shutdown(ShutdownHow::Both);
    if (reply.after_sent) reply.after_sent();
  }
}

FakeSsdpResponder::FakeSsdpResponder(std::vector<std::string> replies)
    : m_socket(UdpSocket::bind(SocketAddress::ipv4_loopback(0)).value()), m_replies(std::move(replies)) {
  m_address = m_socket.local_address().value();
  (void)m_socket.set_read_timeout(std::chrono::milliseconds(50));
  m_thread = std::thread([this] {
    std::vector<std::uint8_t> buffer(2048);
    while (!m_stop) {
      auto got = m_socket.recv_from(buffer);
      if (!got) continue;
      {
        std::lock_guard lock(m_mutex);
        m_searches.emplace_back(reinterpret_cast<char*>(buffer.data()), got->size);
      }
      // Every reply goes out for each search, whatever device type it asked for, so the caller
      // sees repeated locations.
      for (const std::string& reply : m_replies)
        (void)m_socket.send_to(ByteSpan(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()), got->sender);
    }
  });
}

FakeSsdpResponder::~FakeSsdpResponder() {
  m_stop = true;
  m_thread.join();
}

std::vector<std::string> FakeSsdpResponder::searches() const {
  std::lock_guard lock(m_mutex);
  return m_searches;
}

}  // namespace qmar::upnp::test
