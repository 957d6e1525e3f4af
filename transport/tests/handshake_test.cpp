// The handshake over loopback TCP: both roles, the prologue, the message framing, the
// deadline and the error texts.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "common/hash.h"
#include "testing/test_util.h"
#include "transport/encrypted_connection.h"
#include "transport/tests/test_support.h"

namespace qmar {
namespace {

using namespace test_support;
using test::unhex;

// The wording is part of the contract: later tests compare whole strings such as "connection:
// handshake deadline passed". An I/O error gets the prefix "connection: ", and a handshake failure
// puts its reason in brackets.
TEST(HandshakeError, Texts) {
  EXPECT_EQ(HandshakeError::io(IoError(IoError::Kind::TimedOut, "handshake deadline passed")).text(),
            "connection: handshake deadline passed");
  EXPECT_EQ(HandshakeError::handshake("another network, version or key").text(),
            "the encrypted handshake failed (another network, version or key)");
  EXPECT_EQ(HandshakeError::randomness().text(), "the system's randomness failed");
  EXPECT_EQ(HandshakeError::handshake("could not write").debug(), "Handshake(\"could not write\")");
  EXPECT_EQ(HandshakeError::randomness().debug(), "Randomness");
}

TEST(Handshake, FormatNodeKey) {
  // Each byte differs (0xa0 to 0xbf), so a swapped, dropped or repeated byte would show in the
  // eight groups of four.
  X25519Public k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
  EXPECT_EQ(format_node_key(k),
            "a0a1a2a3 a4a5a6a7 a8a9aaab acadaeaf b0b1b2b3 b4b5b6b7 b8b9babb bcbdbebf");
}

TEST(Handshake, StaticKeypairs) {
  // RFC 7748 section 6.1, Alice.
  auto kp = derive_static_keypair(
      *array_from_hex<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  // A published pair ties the derivation to the standard; generating and recomputing alone would
  // pass even if both used the same wrong arithmetic.
  EXPECT_EQ(to_hex(kp.public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto a = generate_static_keypair().value();
  auto b = generate_static_keypair().value();
  EXPECT_NE(a.secret, b.secret);
  EXPECT_EQ(a.public_key, x25519_public_key(a.secret));
}

TEST(Handshake, OnlyTheOneProtocolNameIsKnown) {
  StaticKeypair s = fresh_key();
  EXPECT_TRUE(build_noise_handshake("Noise_XX_25519_ChaChaPoly_BLAKE2s", noise::Role::Initiator, s, {}).ok());
  // A well-formed Noise name with another cipher and hash is refused while the state is built,
  // before any socket is involved.
  auto r = build_noise_handshake("Noise_XX_25519_AESGCM_SHA256", noise::Role::Initiator, s, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the encrypted handshake failed (unknown pattern)");
}

// The parameter goes to raw_pair: false runs the test over IPv4, true over IPv6.
class Loopback : public ::testing::TestWithParam<bool> {};

TEST_P(Loopback, BothSidesFinishAndFramesFlowBothWays) {
  StaticKeypair identity = generate_static_keypair().value();
  StaticKeypair dial = generate_static_keypair().value();
  RawPair p = raw_pair(GetParam());
  // Each side blocks on the other's messages, so one of them needs its own thread; called one
  // after the other, the first would wait until its deadline. The threads move different members
  // of p, and get() returns before p goes away.
  auto listener_side = std::async(std::launch::async, [&] { return respond(std::move(p.far), identity); });
  auto dialler = initiate(std::move(p.near), dial);
  auto listener = listener_side.get();
  ASSERT_TRUE(dialler.ok()) << dialler.error().text();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  // Neither side was given the other's key: each learns it from the handshake. The equal hashes
  // show that both saw the same prologue and messages.
  EXPECT_EQ(dialler->peer_static_key, identity.public_key);
  EXPECT_EQ(listener->peer_static_key, dial.public_key);
  EXPECT_EQ(dialler->handshake_hash, listener->handshake_hash);

  // The pattern repeats every 256 bytes, and a full frame holds 65,519 = 255 * 256 + 239, so
  // frames start at different points of it and swapped frames would not compare equal. The write
  // returns before the read begins, on one thread, so the connection's buffers must take the whole
  // message.
  Bytes big(200'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + 3);
  ASSERT_TRUE(write_encrypted(dialler->writer, big).ok());
  Bytes got(big.size());
  ASSERT_TRUE(read_exact_encrypted(listener->reader, got).ok());
  EXPECT_EQ(got, big);
  ASSERT_TRUE(write_encrypted(listener->writer, as_bytes("pong")).ok());
  std::uint8_t pong[4];
  ASSERT_TRUE(read_exact_encrypted(dialler->reader, pong).ok());
  EXPECT_EQ(std::string(pong, pong + 4), "pong");
  // 200,000 bytes are four frames: three full and one of the rest.
  EXPECT_EQ(dialler->writer.send_counter(), 4u);
  // Each direction counts its own frames from 0, so the pong is not in these numbers. The last of
  // the four frames carries 200,000 - 3 * 65,519 = 3,443 bytes.
  EXPECT_EQ(listener->reader.receive_counter(), 4u);

  // A clean close between frames is the end of the stream.
  close_deadline_socket(dialler->writer.socket());
  close_deadline_socket(dialler->reader.socket());
  std::uint8_t b[1];
  auto end = read_encrypted(listener->reader, b);
  ASSERT_TRUE(end.ok()) << end.error().debug();
  // Success with zero bytes is how a reader reports an end between frames; a cut inside a frame is
  // an UnexpectedEof error instead.
  EXPECT_EQ(*end, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, Loopback, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

// The handshake's deadline ends with the handshake: a frame read or sent after it has passed
// goes through, on both sides, without anyone clearing it. The writer's WriteDeadline comes
// with the connection, for the writer thread, and bounds sends once it is set.
TEST(ConnectionSetUp, HandshakeDeadlineEndsWithTheHandshake) {
  StaticKeypair identity = fresh_key();
  RawPair p = raw_pair();
  // One absolute time serves both sides, so a single sleep below is enough to outlast both
  // deadlines.
  const MonotonicTime deadline = MonotonicClock::now() + 500ms;
  auto listener_side =
      std::async(std::launch::async, [&] { return respond(std::move(p.far), identity, REGTEST_MAGIC, deadline); });
  auto dialler = initiate(std::move(p.near), fresh_key(), REGTEST_MAGIC, deadline);
  auto listener = listener_side.get();
  ASSERT_TRUE(dialler.ok()) << dialler.error().text();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  std::this_thread::sleep_until(deadline + 50ms);

  // The result comes back as text, so a failed read shows its error in the comparison below rather
  // than only a mismatch.
  auto late_read = std::async(std::launch::async, [&] {
    std::uint8_t got[4];
    auto r = read_exact_encrypted(listener->reader, got);
    return r.ok() ? std::string(got, got + 4) : "error: " + r.error().text();
  });
  ASSERT_TRUE(write_encrypted(dialler->writer, as_bytes("late")).ok());
  EXPECT_EQ(late_read.get(), "late");
  // The way back covers the other two halves: the listener's writer and the dialler's reader.
  ASSERT_TRUE(write_encrypted(listener->writer, as_bytes("back")).ok());
  std::uint8_t back[4];
  ASSERT_TRUE(read_exact_encrypted(dialler->reader, back).ok());

  ASSERT_NE(dialler->write_deadline, nullptr);
  // Both are the same object, so a deadline set through the connection is the one the writer's
  // socket obeys. It starts unset, which is why the sends above had no bound.
  EXPECT_EQ(dialler->write_deadline, dialler->writer.socket().write_deadline());
  EXPECT_EQ(dialler->write_deadline->get(), std::nullopt);
  // A time already past makes the next send fail without having to fill the socket's buffers
  // first.
  dialler->write_deadline->set(MonotonicClock::now() - 1s);
  auto refused = write_encrypted(dialler->writer, as_bytes("x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "message deadline passed");
}

// A bound the caller sets again after the handshake (a session's hello exchange) applies to
// the reader until cleared.
TEST(ConnectionSetUp, ReadDeadlineSetAgainAfterTheHandshake) {
  RawPair p = raw_pair();
  auto listener_side = std::async(std::launch::async, [&] { return respond(std::move(p.far), fresh_key()); });
  auto dialler = initiate(std::move(p.near), fresh_key());
  auto listener = listener_side.get();
  ASSERT_TRUE(dialler.ok() && listener.ok());
  set_read_deadline(listener->reader.socket(), MonotonicClock::now() + 100ms);
  std::uint8_t b[1];
  auto r = read_encrypted(listener->reader, b);
  ASSERT_FALSE(r.ok());
  // The text depends on the direction, not on who set the bound: a late read says "handshake
  // deadline passed", a late send "message deadline passed".
  EXPECT_EQ(r.error().text(), "handshake deadline passed");
  // The timeout struck between frames with nothing read, so the reader is still usable: once the
  // bound is cleared, the next frame opens normally.
  ASSERT_TRUE(clear_handshake_deadline(listener->reader.socket()).ok());
  ASSERT_TRUE(write_encrypted(dialler->writer, as_bytes("y")).ok());
  auto after = read_encrypted(listener->reader, b);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 1u);
}

TEST(Handshake, TwoDialsShowTwoKeysAndTheListenerAlwaysItsIdentity) {
  StaticKeypair identity = generate_static_keypair().value();
  X25519Public seen_by_listener[2];
  for (int i = 0; i < 2; ++i) {
    RawPair p = raw_pair();
    auto l = std::async(std::launch::async, [&] { return respond(std::move(p.far), identity); });
    auto d = initiate(std::move(p.near), fresh_key());
    auto lr = l.get();
    ASSERT_TRUE(d.ok() && lr.ok());
    EXPECT_EQ(d->peer_static_key, identity.public_key);
    seen_by_listener[i] = lr->peer_static_key;
  }
  // The listener keeps one identity, but each dial brings a fresh key, so the peer key does not
  // link two dials.
  EXPECT_NE(seen_by_listener[0], seen_by_listener[1]);
}

TEST(Handshake, AnotherNetworkOrVersionFailsAtTheDialler) {
  struct Case {
    std::uint32_t magic;
    std::uint32_t version;
  };
  // The first case changes only the magic, the second only the version. Both values go into the
  // prologue, which each side mixes into its hash. Message 1 has nothing encrypted, so the
  // listener answers it without noticing; message 2 is the first with a tag, and the dialler
  // cannot open it.
  for (Case c : {Case{MAINNET_MAGIC, 29}, Case{REGTEST_MAGIC, 30}}) {
    SCOPED_TRACE(c.magic);
    RawPair p = raw_pair();
    auto l = std::async(std::launch::async, [&] { return respond(std::move(p.far), fresh_key()); });
    auto d = initiate(std::move(p.near), fresh_key(), c.magic, MonotonicClock::now() + 10s, c.version);
    auto lr = l.get();
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), "the encrypted handshake failed (another network, version or key)");
    // The dialler closed: the listener fails with an I/O error waiting for message 3.
    ASSERT_FALSE(lr.ok());
    EXPECT_EQ(lr.error().kind(), HandshakeError::Kind::Io) << lr.error().debug();
  }
}

TEST(Handshake, ASilentPeerMeetsTheDeadline) {
  using namespace std::chrono;
  // The deadline is handed in, so the test waits 100 ms instead of the session's 10 s.
  for (bool dialler_waits : {true, false}) {
    SCOPED_TRACE(dialler_waits ? "dialler" : "listener");
    // The end that is not handed over stays open in p, so the waiting side meets silence and not
    // the end of the stream.
    RawPair p = raw_pair();
    auto start = MonotonicClock::now();
    auto r = dialler_waits ? initiate(std::move(p.near), fresh_key(), REGTEST_MAGIC, start + 100ms)
                           : respond(std::move(p.far), fresh_key(), REGTEST_MAGIC, start + 100ms);
    auto took = MonotonicClock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "connection: handshake deadline passed");
    EXPECT_EQ(r.error().io_error().kind(), IoError::Kind::TimedOut);
    // The lower bound shows that the call really waited; the upper one lies below the usual 10 s,
    // so it was the deadline handed in that ended it.
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 5s);
  }
  // A deadline already passed fails at once, before anything is sent or read.
  RawPair p = raw_pair();
  auto r = respond(std::move(p.far), fresh_key(), REGTEST_MAGIC, MonotonicClock::now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "connection: handshake deadline passed");
  // The dialler's first step is a send where the listener's is a read, hence the other text for
  // the same condition.
  RawPair q = raw_pair();
  auto w = initiate(std::move(q.near), fresh_key(), REGTEST_MAGIC, MonotonicClock::now() - 1s);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), "connection: message deadline passed");
}

// What the listener says to raw bytes arriving as message 1.
TEST(Handshake, ListenerRefusesBadFirstMessages) {
  struct Case {
    const char* what;
    Bytes wire;
    const char* text;
  };
  // Puts the two-byte length in front, high byte first: 33 bytes get 0x00 0x21, and 128 get 0x00
  // 0x80.
  auto framed = [](Bytes msg) {
    Bytes out{static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
    out.insert(out.end(), msg.begin(), msg.end());
    return out;
  };
  // The cases follow the order of the listener's checks. The length comes first, with 128 as its
  // upper limit; then the 32-byte key is read, and what follows it counts as payload (33 - 32 = 1
  // byte). The all-zero key passes the reading, since message 1 needs no Diffie-Hellman, and fails
  // only when message 2 is written.
  const Case cases[] = {
      {"length 0", {0x00, 0x00}, "the encrypted handshake failed (not a Quillmar encrypted handshake)"},
      // Refused before any message byte is read (none follow, and the deadline is 10 s).
      {"length 129", {0x00, 0x81}, "the encrypted handshake failed (not a Quillmar encrypted handshake)"},
      {"length 65535", {0xff, 0xff}, "the encrypted handshake failed (not a Quillmar encrypted handshake)"},
      // 128 is a valid length; the 96 bytes after the key are a payload, which is refused.
      {"length 128", framed(Bytes(128, 0x42)), "the encrypted handshake failed (unexpected handshake payload)"},
      {"one payload byte", framed(Bytes(33, 0x42)), "the encrypted handshake failed (unexpected handshake payload)"},
      {"short key", framed(Bytes(31, 0x42)), "the encrypted handshake failed (another network, version or key)"},
      // A low-order point: the responder's first Diffie-Hellman is all zero.
      {"low-order key", framed(Bytes(32, 0x00)), "the encrypted handshake failed (could not write)"},
      {"cut short", {0x00, 0x20, 0x01}, "connection: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPair p = raw_pair();
    auto l = std::async(std::launch::async, [&] { return respond(std::move(p.far), fresh_key()); });
    send_all(p.near, c.wire);
    // Ending the sending half lets the cut-short case fail at once, where an open stream would
    // keep the listener waiting for the other 31 bytes. The receiving half stays open.
    ASSERT_TRUE(p.near.shutdown(ShutdownHow::Write).ok());
    auto r = l.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// What the dialler says to a second message that is not right.
TEST(Handshake, DiallerRefusesBadSecondMessages) {
  // This must equal the prologue the dialler builds from its defaults. With another one, message 2
  // would not open, and the payload case would fail with the wrong text.
  auto prologue = build_noise_prologue(REGTEST_MAGIC, 29);
  struct Case {
    const char* what;
    Bytes payload;
    bool flip;
    const char* text;
  };
  const Case cases[] = {
      {"payload", {'h', 'i'}, false, "the encrypted handshake failed (unexpected handshake payload)"},
      {"tampered", {}, true, "the encrypted handshake failed (another network, version or key)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPair p = raw_pair();
    auto d = std::async(std::launch::async, [&] { return initiate(std::move(p.near), fresh_key()); });
    noise::HandshakeState resp(noise::Role::Responder, random_array<32>(), prologue);
    // Two bytes of length and the 32-byte key; the Noise state is given the message without its
    // length.
    Bytes m1 = recv_exact(p.far, 34);
    ASSERT_EQ(m1[0], 0);
    ASSERT_EQ(m1[1], 32);
    ASSERT_TRUE(resp.read_message(ByteSpan(m1).subspan(2)).ok());
    Bytes m2 = resp.write_message(c.payload).value();
    // Message 2 is a 32-byte key in the clear, then the encrypted static key with its tag (48
    // bytes), then the payload with its tag. Byte 40 lies in the encrypted key, so that tag fails.
    if (c.flip) m2[40] ^= 0x10;
    // The message is 96 bytes, or 98 with the payload "hi", so the high length byte is 0.
    Bytes wire{0, static_cast<std::uint8_t>(m2.size())};
    wire.insert(wire.end(), m2.begin(), m2.end());
    send_all(p.far, wire);
    auto r = d.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// Two processes on 127.0.0.1 move 100 MiB and agree on its SHA-256.
TEST(Handshake, TwoProcessesMove100MiB) {
  constexpr std::size_t TOTAL = 100u << 20;
  // Port 0 lets the system choose a free one. The socket, its address and the identity are made
  // before the fork, so that both processes have them.
  auto listener = TcpListener::bind(SocketAddress::ipv4_loopback(0)).value();
  auto where = listener.local_address().value();
  StaticKeypair identity = generate_static_keypair().value();

  // A xorshift generator. The state carries over between calls, so the stream does not depend on
  // the chunk sizes; it must not start at zero, or every byte would be zero.
  auto fill = [](Bytes& buf, std::uint64_t& state) {
    for (auto& b : buf) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<std::uint8_t>(state);
    }
  };

  pid_t child = test::fork_flushed();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit, so it never goes on to run the parent's tests. An
  // assertion here would not reach the parent, so each step has its own exit code.
  if (child == 0) {
    // The listening process: read everything, answer with its digest.
    Accepted a = accept_one(listener);
    auto conn = respond(std::move(a.stream), identity);
    if (!conn) _exit(2);
    Sha256 h;
    Bytes buf(1 << 20);
    std::size_t got = 0;
    while (got < TOTAL) {
      // The cap keeps the read within the total; an end of stream before that counts as a failure.
      auto n = read_encrypted(conn->reader, std::span(buf.data(), std::min(buf.size(), TOTAL - got)));
      if (!n || *n == 0) _exit(3);
      h.update(ByteSpan(buf.data(), *n));
      got += *n;
    }
    Hash256 digest = h.finalize();
    if (!write_encrypted(conn->writer, digest.span())) _exit(4);
    std::uint8_t end[1];
    auto e = read_encrypted(conn->reader, end);  // wait for the dialler to close
    _exit(e.ok() && *e == 0 ? 0 : 5);
  }

  auto stream = TcpStream::connect(where, Timeout(5s));
  ASSERT_TRUE(stream.ok());
  auto conn = initiate(std::move(stream).value(), fresh_key());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ(conn->peer_static_key, identity.public_key);
  Sha256 h;
  std::uint64_t state = 0x9e3779b97f4a7c15;
  std::size_t sent = 0;
  // Odd write sizes, so message-sized writes and frames do not line up.
  Bytes chunk(1'000'003);
  while (sent < TOTAL) {
    // The total of 104,857,600 bytes makes 104 full chunks and a last one of 857,288.
    chunk.resize(std::min<std::size_t>(1'000'003, TOTAL - sent));
    fill(chunk, state);
    h.update(chunk);
    ASSERT_TRUE(write_encrypted(conn->writer, chunk).ok());
    sent += chunk.size();
  }
  Hash256 mine = h.finalize();
  Hash256 theirs;
  // The child sends its digest only after the whole total has arrived, so this read has to come
  // after the loop.
  ASSERT_TRUE(read_exact_encrypted(conn->reader, theirs.bytes).ok());
  EXPECT_EQ(theirs, mine);
  // Close before waiting: the child exits only when it sees the end of the stream, so with waitpid
  // first each process would wait for the other.
  close_deadline_socket(conn->writer.socket());
  close_deadline_socket(conn->reader.socket());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code has a meaning only if the child exited by itself and was not ended by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qmar
