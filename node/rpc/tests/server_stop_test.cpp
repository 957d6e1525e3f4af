// The RPC server at the node's stop: the stop call is answered, and a client that sends its
// request and never reads the answer does not hold the stop for the write's 30 s. And a
// call that throws: its caller alone is failed, and the node runs on.
#include "node/rpc/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node/net/tests/net_fixture.h"
#include "node/rpc/http_io.h"

namespace qmar::rpc {
namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

const std::string TOKEN = "0123456789abcdef";

TcpStream send_call(const SocketAddress& server, const std::string& method) {
  TcpStream s = TcpStream::connect(server, Timeout(5s)).value();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":[]})";
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    IoResult<std::size_t> n = s.send(as_bytes(std::string_view(request).substr(sent)));
    EXPECT_TRUE(n.ok());
    if (!n) break;
    sent += *n;
  }
  return s;
}

// Everything the server sends until it closes (or 10 s pass).
std::string read_all(TcpStream& s) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::uint8_t buffer[65'536];
  while (std::chrono::steady_clock::now() < until) {
    if (!s.set_read_timeout(Timeout(1s)).ok()) break;
    IoResult<std::size_t> n = s.recv(buffer);
    if (!n) {
      if (n.error().kind() == IoError::Kind::TimedOut) continue;
      break;
    }
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return out;
}

// Whether the server's answer begins within a generous deadline; reads just its first bytes.
bool first_bytes_come(TcpStream& s) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::uint8_t buffer[16];
  while (std::chrono::steady_clock::now() < until) {
    if (!s.set_read_timeout(Timeout(1s)).ok()) return false;
    IoResult<std::size_t> n = s.recv(buffer);
    if (n) return *n > 0;
    if (n.error().kind() != IoError::Kind::TimedOut) return false;
  }
  return false;
}

TEST(NodeStop, AnRpcAnswerNobodyReadsEndsAtTheStopAndTheStopCallIsStillAnswered) {
  StaticKeypair key = derive_static_keypair(X25519Secret{7});
  std::shared_ptr<Node> node = new_node(genesis_chain(), key).value();
  // Far more than a loopback connection's buffers take in while the client reads nothing,
  // so that the write of each answer waits on its client.
  const std::size_t big = 16u << 20;
  std::atomic<int> answered_big{0};
  const SocketAddress server =
      spawn_rpc_listener(node, SocketAddress::ipv4_loopback(0), std::vector<std::string>{TOKEN}, false, false,
                         [&](RpcServer& s) {
                           s.dispatch = [&](const std::shared_ptr<Node>& n, std::string_view method,
                                            const std::vector<Json>& params) -> CallResult {
                             if (method != "big") return dispatch_rpc_method(n, method, params);
                             ++answered_big;
                             return Json(std::string(big, 'q'));
                           };
                         })
          .value();

  std::vector<TcpStream> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(send_call(server, "big"));
  ASSERT_TRUE(wait_until([&] { return answered_big.load() == 2; }));
  EXPECT_EQ(node->threads.running_by_kind()["RPC connection"], 2u);
  // The answers' first bytes have come, so each write is under way: what the stop is timed
  // against below is the write alone, not the answer's encoding before it (which an
  // instrumented build may take seconds over, the stop not looked at meanwhile).
  for (TcpStream& s : silent) ASSERT_TRUE(first_bytes_come(s));

  TcpStream stopper = send_call(server, "stop");
  const std::string answer = read_all(stopper);
  EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer.substr(0, 200);
  EXPECT_NE(answer.find(R"("result":"Quillmar node stopping")"), std::string::npos) << answer.substr(0, 200);
  EXPECT_TRUE(node->is_stopping());

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_and_wait(*node, 20s)) << threads_still_running(*node);
  EXPECT_LT(std::chrono::steady_clock::now() - started, STOP_WRITE_GRACE + 3s);
  EXPECT_EQ(threads_still_running(*node), "");

  // The unread answers were cut, not completed.
  for (TcpStream& s : silent) EXPECT_LT(read_all(s).size(), big);
  EXPECT_EQ(node.use_count(), 1);
}

TEST(RpcCallFailure, ACallThatThrowsIsAnsweredWithAnInternalErrorAndTheNodeRunsOn) {
  auto lines = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  NodeOptions options;
  options.log = [lines](std::string_view line) {
    std::lock_guard lock(lines->first);
    lines->second.emplace_back(line);
  };
  StaticKeypair key = derive_static_keypair(X25519Secret{8});
  std::shared_ptr<Node> node = new_node(genesis_chain(), key, options).value();
  const SocketAddress server =
      spawn_rpc_listener(node, SocketAddress::ipv4_loopback(0), std::vector<std::string>{TOKEN}, false, false,
                         [&](RpcServer& s) {
                           s.dispatch = [&](const std::shared_ptr<Node>& n, std::string_view method,
                                            const std::vector<Json>& params) -> CallResult {
                             if (method == "boom") throw std::bad_alloc();
                             return dispatch_rpc_method(n, method, params);
                           };
                         })
          .value();

  TcpStream failing = send_call(server, "boom");
  const std::string failed = read_all(failing);
  EXPECT_NE(failed.find("HTTP/1.1 500 "), std::string::npos) << failed.substr(0, 200);
  const std::string what = std::bad_alloc().what();
  EXPECT_NE(failed.find(R"({"error":{"code":-32000,"message":"internal error: )" + what + R"("},"result":null})"),
            std::string::npos)
      << failed;
  EXPECT_FALSE(node->is_stopping());
  EXPECT_EQ(node->thread_failure(), std::nullopt);

  // The next caller is served as before.
  TcpStream next = send_call(server, "getblockcount");
  const std::string answered = read_all(next);
  EXPECT_NE(answered.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answered.substr(0, 200);
  EXPECT_NE(answered.find(R"("result":0)"), std::string::npos) << answered;
  {
    std::lock_guard lock(lines->first);
    EXPECT_EQ(lines->second, (std::vector<std::string>{"RPC: a request failed inside the node: " + what +
                                                       "; answered with an internal error\n"}));
  }
  ASSERT_TRUE(stop_and_wait(*node, 20s)) << threads_still_running(*node);
}

}  // namespace
}  // namespace qmar::rpc
