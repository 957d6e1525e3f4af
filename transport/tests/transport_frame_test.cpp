// Transport frames after the handshake. The halves run over raw loopback sockets with keys
// from an in-memory handshake; the test seals and opens frames by hand with the AEAD, so the
// wire form is checked from outside the code under test.
#include <gtest/gtest.h>

#include <thread>

#include "transport/encrypted_connection.h"
#include "transport/tests/test_support.h"

namespace qmar {
namespace {

using namespace test_support;

// A reader fed by the test through `feed`.
struct ReaderRig {
  TcpStream feed;
  EncryptedReader reader;
};

ReaderRig reader_rig(std::shared_ptr<const noise::TransportKeys> keys,
                     std::optional<MonotonicTime> deadline = std::nullopt) {
  RawPair p = raw_pair();
  return {std::move(p.near), EncryptedReader(DeadlineSocket::for_reading(std::move(p.far), deadline), keys)};
}

// Reads one raw frame from the wire and opens it by hand.
Bytes open_raw_frame(TcpStream& tap, const noise::Key& key, std::uint64_t nonce, std::size_t* wire_size = nullptr) {
  Bytes len = recv_exact(tap, 2);
  std::size_t n = (std::size_t{len[0]} << 8) | len[1];
  if (wire_size) *wire_size = n + 2;
  Bytes ct = recv_exact(tap, n);
  auto pt = chacha20poly1305_open(key, noise::chachapoly_nonce(nonce), {}, ct);
  EXPECT_TRUE(pt.has_value()) << "frame " << nonce << " does not open";
  return pt.value_or(Bytes{});
}

TEST(TransportFrames, WritesSplitAtTheLargestFrame) {
  KeyPairs k = in_memory_keys();
  TappedWriter w = tapped_writer(k.initiator);
  Bytes data(65'520);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(write_encrypted(w.writer, data).ok());
  ASSERT_TRUE(write_encrypted(w.writer, ByteSpan{}).ok());  // sends nothing
  ASSERT_TRUE(write_encrypted(w.writer, Bytes{0xaa}).ok());
  std::size_t size1 = 0, size2 = 0, size3 = 0;
  Bytes a = open_raw_frame(w.tap, k.initiator->send, 0, &size1);
  Bytes b = open_raw_frame(w.tap, k.initiator->send, 1, &size2);
  Bytes c = open_raw_frame(w.tap, k.initiator->send, 2, &size3);
  EXPECT_EQ(size1, 65'537u);  // length 65,535 = 65,519 + 16
  EXPECT_EQ(size2, 19u);      // one byte + tag
  EXPECT_EQ(size3, 19u);      // the empty write made no frame and used no nonce
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(a, data);
  EXPECT_EQ(c, Bytes{0xaa});
  EXPECT_EQ(w.writer.send_counter(), 3u);
}

TEST(TransportFrames, ReadsFollowTheStreamAcrossFrames) {
  KeyPairs k = in_memory_keys();
  ReaderRig r = reader_rig(k.responder);
  Bytes wire = seal_frame(k.initiator->send, 0, as_bytes("hello "));
  Bytes f2 = seal_frame(k.initiator->send, 1, as_bytes("world"));
  wire.insert(wire.end(), f2.begin(), f2.end());
  send_all(r.feed, wire);
  // A destination smaller than the frame gets part of it; the rest comes from the buffer.
  std::uint8_t small[4];
  ASSERT_EQ(read_encrypted(r.reader, small).value(), 4u);
  EXPECT_EQ(std::string(small, small + 4), "hell");
  std::uint8_t rest[32];
  ASSERT_EQ(read_encrypted(r.reader, rest).value(), 2u);  // only what the frame had left
  ASSERT_EQ(read_encrypted(r.reader, std::span(rest, 0)).value(), 0u);
  ASSERT_EQ(read_encrypted(r.reader, rest).value(), 5u);
  EXPECT_EQ(std::string(rest, rest + 5), "world");
  // A clean close between frames reads as the end of the stream, without failing.
  ASSERT_TRUE(r.feed.shutdown(ShutdownHow::Write).ok());
  EXPECT_EQ(read_encrypted(r.reader, rest).value(), 0u);
  EXPECT_FALSE(r.reader.failed());
}

TEST(TransportFrames, EveryFlippedBitIsRefused) {
  KeyPairs k = in_memory_keys();
  const Bytes frame = seal_frame(k.initiator->send, 0, Bytes{0x5a});  // 19 bytes, length 17
  ASSERT_EQ(frame.size(), 19u);
  for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
    SCOPED_TRACE(bit);
    ReaderRig r = reader_rig(k.responder);
    Bytes bad = frame;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    send_all(r.feed, bad);
    // A longer length waits for bytes that never come: the close ends it.
    ASSERT_TRUE(r.feed.shutdown(ShutdownHow::Write).ok());
    std::uint8_t out[64];
    auto n = read_encrypted(r.reader, out);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(r.reader.failed());
    EXPECT_EQ(r.reader.receive_counter(), 0u);
  }
  // The frame itself opens.
  ReaderRig r = reader_rig(k.responder);
  send_all(r.feed, frame);
  std::uint8_t out[4];
  ASSERT_EQ(read_encrypted(r.reader, out).value(), 1u);
  EXPECT_EQ(out[0], 0x5a);
}

TEST(TransportFrames, FrameErrorsAndTheStickyFailure) {
  KeyPairs k = in_memory_keys();
  struct Case {
    const char* what;
    Bytes wire;
    bool close_after;
    IoError::Kind kind;
    const char* text;
  };
  Bytes tampered = seal_frame(k.initiator->send, 0, Bytes{1, 2, 3});
  tampered.back() ^= 1;
  Bytes wrong_nonce = seal_frame(k.initiator->send, 1, Bytes{1, 2, 3});
  Bytes wrong_key = seal_frame(k.responder->send, 0, Bytes{1, 2, 3});
  Bytes cut = seal_frame(k.initiator->send, 0, Bytes(100, 7));
  cut.resize(50);
  Bytes len16{0x00, 0x10};
  len16.resize(2 + 16, 0);
  const Case cases[] = {
      {"length 16", len16, false, IoError::Kind::InvalidData, "encrypted frame too short"},
      {"length 0", {0x00, 0x00}, false, IoError::Kind::InvalidData, "encrypted frame too short"},
      {"tampered tag", tampered, false, IoError::Kind::InvalidData, "encrypted frame failed to decrypt"},
      {"replayed or skipped nonce", wrong_nonce, false, IoError::Kind::InvalidData,
       "encrypted frame failed to decrypt"},
      {"other direction's key", wrong_key, false, IoError::Kind::InvalidData, "encrypted frame failed to decrypt"},
      {"closed inside a frame", cut, true, IoError::Kind::UnexpectedEof, "failed to fill whole buffer"},
      {"closed after one length byte", {0x00}, true, IoError::Kind::UnexpectedEof, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReaderRig r = reader_rig(k.responder);
    send_all(r.feed, c.wire);
    if (c.close_after) {
      ASSERT_TRUE(r.feed.shutdown(ShutdownHow::Write).ok());
    }
    std::uint8_t out[128];
    auto n = read_encrypted(r.reader, out);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().kind(), c.kind);
    EXPECT_EQ(n.error().text(), c.text);
    EXPECT_TRUE(r.reader.failed());
    // Whatever follows, the reader refuses.
    if (!c.close_after) {
      send_all(r.feed, seal_frame(k.initiator->send, 0, Bytes{1}));
    }
    auto again = read_encrypted(r.reader, out);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), "the encrypted connection already failed");
  }
}

TEST(TransportFrames, ATimeOutBetweenFramesLeavesTheReaderUsable) {
  using namespace std::chrono;
  KeyPairs k = in_memory_keys();
  // Waiting for a frame under the handshake deadline.
  ReaderRig r = reader_rig(k.responder, MonotonicClock::now() + 50ms);
  std::uint8_t out[8];
  auto n = read_encrypted(r.reader, out);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind(), IoError::Kind::TimedOut);
  EXPECT_EQ(n.error().text(), "handshake deadline passed");
  EXPECT_FALSE(r.reader.failed());
  ASSERT_TRUE(clear_handshake_deadline(r.reader.socket()).ok());
  send_all(r.feed, seal_frame(k.initiator->send, 0, as_bytes("late")));
  ASSERT_EQ(read_encrypted(r.reader, out).value(), 4u);

  // The same time-out inside a frame fails the reader.
  ReaderRig r2 = reader_rig(k.responder, MonotonicClock::now() + 50ms);
  Bytes frame = seal_frame(k.initiator->send, 0, as_bytes("late"));
  send_all(r2.feed, ByteSpan(frame).first(5));
  auto m = read_encrypted(r2.reader, out);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "handshake deadline passed");
  EXPECT_TRUE(r2.reader.failed());
}

TEST(TransportFrames, CountersRunOutWithoutRekey) {
  KeyPairs k = in_memory_keys();
  // Writer: nonce 2^64 - 2 is the last one sent.
  TappedWriter w = tapped_writer(k.initiator);
  w.writer.set_counter_for_test(noise::MAX_NONCE - 1);
  ASSERT_TRUE(write_encrypted(w.writer, Bytes{1}).ok());
  EXPECT_EQ(open_raw_frame(w.tap, k.initiator->send, noise::MAX_NONCE - 1), Bytes{1});
  auto used = write_encrypted(w.writer, Bytes{2});
  ASSERT_FALSE(used.ok());
  EXPECT_EQ(used.error().text(), "connection used up");
  EXPECT_EQ(used.error().kind(), IoError::Kind::InvalidData);
  EXPECT_TRUE(w.writer.failed());
  EXPECT_EQ(write_encrypted(w.writer, Bytes{3}).error().text(), "the encrypted connection already failed");
  // Nothing was sent after the last good frame.
  ASSERT_TRUE(w.tap.set_read_timeout(Timeout(std::chrono::milliseconds(20))).ok());
  std::uint8_t b[1];
  EXPECT_FALSE(w.tap.recv(b).ok());

  // Reader: a frame under nonce 2^64 - 1 is refused.
  ReaderRig r = reader_rig(k.responder);
  r.reader.set_counter_for_test(noise::MAX_NONCE - 1);
  Bytes wire = seal_frame(k.initiator->send, noise::MAX_NONCE - 1, Bytes{1});
  Bytes last = seal_frame(k.initiator->send, noise::MAX_NONCE, Bytes{2});
  wire.insert(wire.end(), last.begin(), last.end());
  send_all(r.feed, wire);
  ASSERT_EQ(read_encrypted(r.reader, b).value(), 1u);
  auto n = read_encrypted(r.reader, b);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "connection used up");
  EXPECT_TRUE(r.reader.failed());
}

TEST(TransportFrames, ALongPayloadOpensEveryFrameStraightIntoTheBuffer) {
  KeyPairs k = in_memory_keys();
  ReaderRig r = reader_rig(k.responder);
  // Two full frames, then a short one that arrives when the buffer has only a few bytes
  // of spare room left: each gets room for itself rather than passing through the reader.
  Bytes sent, wire;
  for (std::uint64_t i = 0; i < 3; ++i) {
    Bytes part(i < 2 ? MAX_FRAME_PLAINTEXT : 500, static_cast<std::uint8_t>(i + 1));
    Bytes frame = seal_frame(k.initiator->send, i, part);
    sent.insert(sent.end(), part.begin(), part.end());
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  // The local pair holds less than this: it is fed while the payload is read.
  std::thread feed([&] {
    send_all(r.feed, wire);
    (void)r.feed.shutdown(ShutdownHow::Write);
  });
  Bytes buf;
  auto n = read_payload_encrypted(r.reader, buf, sent.size());
  feed.join();
  ASSERT_TRUE(n.ok()) << n.error().debug();
  EXPECT_EQ(buf, sent);
  // Room is made once a frame is here, so even the first, which met an empty buffer, opened
  // straight into it: none passed through the reader's own buffer.
  EXPECT_TRUE(r.reader.plaintext_for_test().empty());
}

TEST(TransportFrames, PayloadReadsGrowOnlyWithTheData) {
  KeyPairs k = in_memory_keys();
  ReaderRig r = reader_rig(k.responder);
  send_all(r.feed, seal_frame(k.initiator->send, 0, Bytes(100, 9)));
  ASSERT_TRUE(r.feed.shutdown(ShutdownHow::Write).ok());
  Bytes buf;
  // Ten million announced, a hundred sent: the buffer holds about what arrived.
  auto n = read_payload_encrypted(r.reader, buf, 10'000'000);
  ASSERT_TRUE(n.ok()) << n.error().debug();
  EXPECT_EQ(*n, 100u);
  EXPECT_EQ(buf, Bytes(100, 9));
  EXPECT_LE(buf.capacity(), 256u);

  // Exact reads stop at the length asked for, leaving the rest buffered.
  ReaderRig r2 = reader_rig(k.responder);
  send_all(r2.feed, seal_frame(k.initiator->send, 0, Bytes{1, 2, 3, 4, 5}));
  Bytes two;
  ASSERT_EQ(read_payload_encrypted(r2.reader, two, 2).value(), 2u);
  EXPECT_EQ(two, (Bytes{1, 2}));
  std::uint8_t three[3];
  ASSERT_TRUE(read_exact_encrypted(r2.reader, three).ok());
  EXPECT_EQ(three[2], 5);
  ASSERT_TRUE(r2.feed.shutdown(ShutdownHow::Write).ok());
  auto eof = read_exact_encrypted(r2.reader, three);
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().kind(), IoError::Kind::UnexpectedEof);
}

TEST(TransportFrames, HalvesWorkFromTwoThreadsAtOnce) {
  // Both ends send 8 MiB while reading: with one thread per half nothing blocks for good.
  auto pair = connected_pair();
  ASSERT_TRUE(pair.has_value());
  EncryptedConnection& a = pair->dialler;
  EncryptedConnection& b = pair->listener;
  constexpr std::size_t SIZE = 8u << 20;
  Bytes from_a(SIZE, 0xa1), from_b(SIZE, 0xb2);
  Bytes at_b(SIZE), at_a(SIZE);
  std::thread wa([&] { EXPECT_TRUE(write_encrypted(a.writer, from_a).ok()); });
  std::thread wb([&] { EXPECT_TRUE(write_encrypted(b.writer, from_b).ok()); });
  std::thread rb([&] { EXPECT_TRUE(read_exact_encrypted(b.reader, at_b).ok()); });
  EXPECT_TRUE(read_exact_encrypted(a.reader, at_a).ok());
  wa.join();
  wb.join();
  rb.join();
  EXPECT_EQ(at_a, from_b);
  EXPECT_EQ(at_b, from_a);
}

TEST(TransportFrames, AMessageDeadlineStopsAStuckWriter) {
  using namespace std::chrono;
  KeyPairs k = in_memory_keys();
  RawPair p = raw_pair();
  auto deadline = std::make_shared<WriteDeadline>();
  EncryptedWriter w(DeadlineSocket::for_sending(std::move(p.near), deadline), k.initiator);
  // The peer never reads: the socket buffers fill and the send blocks until the deadline.
  deadline->set(MonotonicClock::now() + 100ms);
  Bytes lots(64u << 20);
  auto start = MonotonicClock::now();
  auto r = write_encrypted(w, lots);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoError::Kind::TimedOut);
  EXPECT_EQ(r.error().text(), "message deadline passed");
  EXPECT_TRUE(w.failed());
  EXPECT_LT(MonotonicClock::now() - start, 5s);
}

TEST(TransportFrames, ADeadlineBroughtCloserStopsAStuckWriterInTime) {
  using namespace std::chrono;
  KeyPairs k = in_memory_keys();
  RawPair p = raw_pair();
  auto deadline = std::make_shared<WriteDeadline>(MonotonicClock::now() + 60s);
  EncryptedWriter w(DeadlineSocket::for_sending(std::move(p.near), deadline), k.initiator);
  // A write under the far deadline leaves the stream a send time-out of most of a
  // minute; a send that kept it would block that long past the near deadline below.
  Bytes one(100, 0x5a);
  ASSERT_TRUE(write_encrypted(w, one).ok());
  deadline->set(MonotonicClock::now() + 100ms);
  // The peer never reads: the socket buffers fill and the send blocks until the deadline.
  Bytes lots(64u << 20);
  auto start = MonotonicClock::now();
  auto r = write_encrypted(w, lots);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "message deadline passed");
  EXPECT_LT(MonotonicClock::now() - start, 20s);
}

}  // namespace
}  // namespace qmar
