// Nodes on loopback for the session tests, and the test peers that talk to them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node/net/listen.h"
#include "node/net/node.h"
#include "node/net/tests/net_fixture.h"
#include "node/net/tests/session_rig.h"
#include "test-peer/test_peer.h"

namespace qmar::session_test {

using namespace std::chrono_literals;

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct LogLines {
  std::shared_ptr<Mutex> mutex = std::make_shared<Mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LogSink sink() {
    auto m = mutex;
    auto l = lines;
    return [m, l](std::string_view line) {
      MutexLock lock(*m);
      l->emplace_back(line);
    };
  }
  std::vector<std::string> get() const {
    MutexLock lock(*mutex);
    return *lines;
  }
};

struct TestNode {
  std::shared_ptr<Node> node;
  SocketAddress address;
  LogLines logs;

  explicit TestNode(NodeOptions options = {}, bool listen = true,
                    chain::Chain chain = test::loaded_genesis_chain()) {
    options.log = logs.sink();
    StaticKeypair key = generate_static_keypair().value();
    node = new_node(std::move(chain), key, options).value();
    if (listen) address = listen_on(node, SocketAddress::ipv4_loopback(0)).value();
  }
  // Every session and writer ends before the next test (or the process) goes on.
  ~TestNode() { EXPECT_TRUE(stop_and_wait(*node, 20s)) << "a connection thread outlived the stop"; }

  std::uint32_t magic() const { return node->magic(); }
  // Whether every connection has ended and given its slot back.
  bool idle() const {
    const SlotCounts c = node->slot_table->counts();
    return node->peer_count() == 0 && c.inbound == 0 && c.outbound == 0 && c.pending == 0;
  }
};

// An IPv6 loopback port with nothing listening.
inline std::uint16_t closed_v6_port() {
  auto listener = TcpListener::bind(SocketAddress::ipv6_loopback(0)).value();
  return listener.local_address().value().port();
}

inline SocketAddress loopback(std::uint8_t last) { return SocketAddress::ipv4({127, 0, 0, last}, 0); }

}  // namespace qmar::session_test
