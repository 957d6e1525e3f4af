// Both roles against dissononce, an independent implementation of the Noise framework,
// over 127.0.0.1 with fresh random keys: testdata/noise/interop_peer.py speaks our framing
// on its side. Skipped when /usr/bin/python3 has no dissononce (python3-dissononce).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <string>

#include "common/hash.h"
#include "testing/test_util.h"
#include "transport/encrypted_connection.h"
#include "transport/tests/test_support.h"

namespace qmar {
namespace {

using namespace test_support;

// The shell passes on the interpreter's exit status, which is 0 only if the import succeeds; a
// missing interpreter also gives a non-zero result, so both cases end in a skip.
bool have_dissononce() {
  return std::system("/usr/bin/python3 -c 'import dissononce' >/dev/null 2>&1") == 0;
}

// Always eight digits, zero-padded and without a 0x prefix: REGTEST_MAGIC becomes "52524d51".
std::string magic_hex(std::uint32_t magic) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", magic);
  return buf;
}

// The peer process with its output lines as "key value" pairs.
class Peer {
 public:
  // popen starts a shell, so the pipe can be non-null even though the script never ran; that shows
  // up later as a missing first line or a non-zero exit status. The arguments reach the shell
  // unquoted.
  explicit Peer(const std::string& args) {
    std::string cmd = "/usr/bin/python3 " + test::testdata_path("noise/interop_peer.py") + " " + args;
    m_pipe = popen(cmd.c_str(), "r");
  }
  ~Peer() { finish(); }
  bool started() const { return m_pipe != nullptr; }
  // The next line, split at its first blank.
  std::pair<std::string, std::string> next() {
    // An empty key stands for the end of the output or a pipe that never opened. A line without a
    // blank comes back as a key with an empty value.
    char line[512];
    if (!m_pipe || !std::fgets(line, sizeof line, m_pipe)) return {"", ""};
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    auto sp = s.find(' ');
    if (sp == std::string::npos) return {s, ""};
    return {s.substr(0, sp), s.substr(sp + 1)};
  }
  // Blocks until the peer closes its output, so the exchange must be over before this is called.
  // If a key is repeated, its last value wins.
  std::map<std::string, std::string> rest() {
    std::map<std::string, std::string> out;
    for (auto kv = next(); !kv.first.empty(); kv = next()) out[kv.first] = kv.second;
    return out;
  }
  // The exit status.
  int finish() {
    // pclose waits for the process to exit. Clearing m_pipe lets the destructor call this again
    // after a test has done so; the second call only returns the stored status. A peer killed by a
    // signal gives -1.
    if (!m_pipe) return m_status;
    int st = pclose(m_pipe);
    m_pipe = nullptr;
    m_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return m_status;
  }

 private:
  FILE* m_pipe = nullptr;
  int m_status = -1;
};

// Our request and the checks of the peer's answer.
void exchange(EncryptedConnection& c) {
  Bytes request(150'000);
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 31);
  // The length goes first as four little-endian bytes: 150,000 is 0x000249f0, sent as f0 49 02 00.
  Bytes wire(4);
  for (int i = 0; i < 4; ++i) wire[i] = static_cast<std::uint8_t>(request.size() >> (8 * i));
  wire.insert(wire.end(), request.begin(), request.end());
  ASSERT_TRUE(write_encrypted(c.writer, wire).ok());
  Hash256 digest;
  ASSERT_TRUE(read_exact_encrypted(c.reader, digest.bytes).ok());
  EXPECT_EQ(digest, sha256(request));
  Bytes pattern(100'000);
  ASSERT_TRUE(read_exact_encrypted(c.reader, pattern).ok());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != i % 251) {
      ADD_FAILURE() << "pattern differs at " << i;
      break;
    }
  }
  std::uint8_t end[1];
  // An error becomes 99, so only a real end of stream compares equal to 0.
  EXPECT_EQ(read_encrypted(c.reader, end).value_or(99), 0u);  // the peer closed cleanly
}

void check_keys(const EncryptedConnection& c, const StaticKeypair& ours,
                std::map<std::string, std::string>& lines) {
  // The peer's view mirrors ours: its "static" is the key we learned, its "remote" is our public
  // key. A line it never printed reads as an empty string through operator[] and fails the
  // comparison.
  EXPECT_EQ(lines["static"], to_hex(c.peer_static_key));
  EXPECT_EQ(lines["remote"], to_hex(ours.public_key));
  EXPECT_EQ(lines["hash"], to_hex(c.handshake_hash));
}

TEST(Interop, WeDialAnIndependentListener) {
  if (!have_dissononce()) GTEST_SKIP() << "python3-dissononce is not installed";
  Peer peer("listen " + magic_hex(REGTEST_MAGIC));
  ASSERT_TRUE(peer.started());
  // Blocks until the peer reports its port, so the connect below cannot run too early.
  auto [key, port] = peer.next();
  ASSERT_EQ(key, "port");
  auto where = SocketAddress::ipv4_loopback(static_cast<std::uint16_t>(std::stoi(port)));
  auto stream = TcpStream::connect(where, Timeout(std::chrono::seconds(10)));
  ASSERT_TRUE(stream.ok()) << stream.error().debug();
  StaticKeypair dial = fresh_key();
  auto conn = initiate(std::move(stream).value(), dial);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  exchange(*conn);
  // Draining the output before finish() keeps the peer from blocking on a full pipe while we wait
  // for its exit.
  auto lines = peer.rest();
  check_keys(*conn, dial, lines);
  EXPECT_EQ(lines.count("done"), 1u);
  EXPECT_EQ(peer.finish(), 0);
}

TEST(Interop, AnIndependentDiallerReachesUs) {
  if (!have_dissononce()) GTEST_SKIP() << "python3-dissononce is not installed";
  // Port 0 lets the system choose a free port. The listener must be bound before the peer starts,
  // because the peer gets that port on its command line.
  auto listener = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  auto port = listener.local_address().value().port();
  Peer peer("dial " + magic_hex(REGTEST_MAGIC) + " " + std::to_string(port));
  ASSERT_TRUE(peer.started());
  Accepted a = accept_one(listener);
  StaticKeypair identity = fresh_key();
  auto conn = respond(std::move(a.stream), identity);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  exchange(*conn);
  auto lines = peer.rest();
  check_keys(*conn, identity, lines);
  EXPECT_EQ(peer.finish(), 0);
}

TEST(Interop, AnIndependentListenerOfAnotherNetworkIsRefused) {
  if (!have_dissononce()) GTEST_SKIP() << "python3-dissononce is not installed";
  Peer peer("listen " + magic_hex(MAINNET_MAGIC));
  auto [key, port] = peer.next();
  ASSERT_EQ(key, "port");
  auto stream = TcpStream::connect(SocketAddress::ipv4_loopback(static_cast<std::uint16_t>(std::stoi(port))),
                                   Timeout(std::chrono::seconds(10)));
  ASSERT_TRUE(stream.ok());
  // initiate() uses REGTEST_MAGIC by default, so the two prologues differ. Message 1 still passes;
  // our side fails on message 2 and never sends message 3.
  auto conn = initiate(std::move(stream).value(), fresh_key());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(), "the encrypted handshake failed (another network, version or key)");
  // The peer, waiting for message 3, sees the stream end.
  EXPECT_EQ(peer.next().first, "failed");
  EXPECT_EQ(peer.finish(), 3);
}

}  // namespace
}  // namespace qmar
