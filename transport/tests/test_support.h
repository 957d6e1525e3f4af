// Loopback fixtures for the transport tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "transport/encrypted_connection.h"
#include "transport/frame_workers.h"

namespace qmar::test_support {

using namespace std::chrono_literals;

inline constexpr std::uint32_t REGTEST_MAGIC = 0x52524d51;  // "QMRR"
inline constexpr std::uint32_t MAINNET_MAGIC = 0x4d524d51;  // "QMRM"

inline Accepted accept_one(TcpListener& listener) {
  for (int i = 0; i < 5000; ++i) {
    auto a = listener.accept();
    if (a) return std::move(a).value();
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "no connection arrived";
  return {};
}

// Two connected ends of one loopback TCP connection.
struct RawPair {
  TcpStream near;  // the dialled end
  TcpStream far;   // the accepted end
};

inline RawPair raw_pair(bool ipv6 = false) {
  auto where = ipv6 ? SocketAddress::ipv6_loopback(0) : SocketAddress::ipv4_loopback(0);
  auto listener = TcpListener::bind(where).value();
  auto near = TcpStream::connect(listener.local_address().value(), Timeout(5s)).value();
  auto far = accept_one(listener);
  return {std::move(near), std::move(far.stream)};
}

// The connection set-up a node runs, with the test's own deadline (10 s unless a test
// waits for it to pass).
inline Result<EncryptedConnection, HandshakeError> respond(TcpStream s, const StaticKeypair& identity,
                                                           std::uint32_t magic = REGTEST_MAGIC,
                                                           MonotonicTime deadline = MonotonicClock::now() + 10s,
                                                           std::uint32_t version = 29) {
  return accept_and_handshake(std::move(s), identity, HandshakeSettings{magic, version, deadline});
}

inline Result<EncryptedConnection, HandshakeError> initiate(TcpStream s, const StaticKeypair& key,
                                                            std::uint32_t magic = REGTEST_MAGIC,
                                                            MonotonicTime deadline = MonotonicClock::now() + 10s,
                                                            std::uint32_t version = 29) {
  return dial_and_handshake(std::move(s), key, HandshakeSettings{magic, version, deadline});
}

// A writer whose frames the test reads raw from `tap`.
struct TappedWriter {
  TcpStream tap;
  EncryptedWriter writer;
};

inline TappedWriter tapped_writer(std::shared_ptr<const noise::TransportKeys> keys) {
  RawPair p = raw_pair();
  return {std::move(p.far),
          EncryptedWriter(DeadlineSocket::for_sending(std::move(p.near), std::make_shared<WriteDeadline>()), keys)};
}

// Both ends of a connection whose handshake ran over loopback, dialler and listener.
struct ConnectedPair {
  EncryptedConnection dialler;
  EncryptedConnection listener;
};

// Nothing when either side's handshake failed (the test has already failed then).
inline std::optional<ConnectedPair> connected_pair() {
  StaticKeypair identity = generate_static_keypair().value();
  RawPair p = raw_pair();
  std::optional<Result<EncryptedConnection, HandshakeError>> listener_result;
  std::thread t([&] { listener_result.emplace(respond(std::move(p.far), identity)); });
  auto dialler = initiate(std::move(p.near), generate_static_keypair().value());
  t.join();
  EXPECT_TRUE(dialler.ok() && listener_result->ok());
  if (!dialler.ok() || !listener_result->ok()) return std::nullopt;
  return ConnectedPair{std::move(dialler.value()), std::move(listener_result->value())};
}

// Both transport key sets of one in-memory handshake.
struct KeyPairs {
  std::shared_ptr<const noise::TransportKeys> initiator;
  std::shared_ptr<const noise::TransportKeys> responder;
};

inline StaticKeypair fresh_key() { return generate_static_keypair().value(); }

inline KeyPairs in_memory_keys() {
  noise::HandshakeState init(noise::Role::Initiator, random_array<32>(), {});
  noise::HandshakeState resp(noise::Role::Responder, random_array<32>(), {});
  EXPECT_TRUE(resp.read_message(init.write_message({}).value()).ok());
  EXPECT_TRUE(init.read_message(resp.write_message({}).value()).ok());
  EXPECT_TRUE(resp.read_message(init.write_message({}).value()).ok());
  return {std::make_shared<const noise::TransportKeys>(*init.split()),
          std::make_shared<const noise::TransportKeys>(*resp.split())};
}

// One transport frame as the wire carries it, sealed by hand.
inline Bytes seal_frame(const noise::Key& key, std::uint64_t nonce, ByteSpan plaintext) {
  Bytes ct = chacha20poly1305_seal(key, noise::chachapoly_nonce(nonce), {}, plaintext);
  Bytes frame{static_cast<std::uint8_t>(ct.size() >> 8), static_cast<std::uint8_t>(ct.size())};
  frame.insert(frame.end(), ct.begin(), ct.end());
  return frame;
}

inline void send_all(TcpStream& s, ByteSpan bytes) {
  while (!bytes.empty()) {
    auto n = s.send(bytes);
    ASSERT_TRUE(n.ok()) << n.error().debug();
    bytes = bytes.subspan(*n);
  }
}

inline Bytes recv_exact(TcpStream& s, std::size_t n) {
  Bytes out(n);
  std::size_t done = 0;
  while (done < n) {
    auto r = s.recv(std::span(out.data() + done, n - done));
    if (!r.ok() || *r == 0) {
      ADD_FAILURE() << "stream ended after " << done << " of " << n << " bytes";
      out.resize(done);
      return out;
    }
    done += *r;
  }
  return out;
}

// Frame workers with `threads` threads of the test's own, stopped and joined at the end.
class TestWorkers {
 public:
  TestWorkers(unsigned lanes, unsigned threads) : m_workers(std::make_shared<FrameWorkers>(lanes)) {
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([w = m_workers] { w->work(); });
    // lanes() counts the threads once they are inside work().
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (m_workers->lanes() < std::min(lanes, threads + 1) && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }
  ~TestWorkers() {
    m_workers->stop();
    for (std::thread& t : m_threads) t.join();
  }
  const std::shared_ptr<FrameWorkers>& get() const { return m_workers; }

 private:
  std::shared_ptr<FrameWorkers> m_workers;
  std::vector<std::thread> m_threads;
};

}  // namespace qmar::test_support
