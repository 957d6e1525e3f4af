// The writer's gathered writes and the reader's buffered reads: a burst of frames costs one
// send and one receive, and the stream the other side sees is the one frame-by-frame
// writing would give. Frames are opened by hand with the AEAD, from outside the code.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "transport/encrypted_connection.h"
#include "transport/tests/test_support.h"

namespace qmar {
namespace {

using namespace test_support;

Bytes pattern(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return b;
}

struct WriterRig {
  TcpStream tap;
  EncryptedWriter writer;
  std::shared_ptr<WriteDeadline> deadline;
};

WriterRig writer_rig(std::shared_ptr<const noise::TransportKeys> keys) {
  RawPair p = raw_pair();
  auto deadline = std::make_shared<WriteDeadline>();
  return {std::move(p.far), EncryptedWriter(DeadlineSocket::for_sending(std::move(p.near), deadline), keys),
          deadline};
}

TEST(GatheredWrites, CarryTheConcatenationInFullFramesWhicheverPiecesTheyComeFrom) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"empty pieces among small ones", {0, 1, 0, 0, 7, 0}},
      {"seventy 1 KiB frames", std::vector<std::size_t>(70, 1'024)},
      {"a full frame, then one byte", {65'519, 1}},
      {"one byte, then a full frame", {1, 65'519}},
      {"large pieces straddling frames", {70'000, 3, 200'000, 65'518}},
      {"forty 16 KB frames", std::vector<std::size_t>(40, 16'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyPairs k = in_memory_keys();
    WriterRig w = writer_rig(k.initiator);
    std::vector<Bytes> pieces;
    Bytes whole;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      pieces.push_back(pattern(c.sizes[i], static_cast<std::uint8_t>(i)));
      whole.insert(whole.end(), pieces.back().begin(), pieces.back().end());
    }
    std::vector<ByteSpan> spans(pieces.begin(), pieces.end());
    std::thread writing([&] { EXPECT_TRUE(write_encrypted_gathered(w.writer, spans).ok()); });
    // Frame by frame from the wire: every frame but the last is full, nonces count up.
    Bytes opened;
    std::uint64_t nonce = 0;
    while (opened.size() < whole.size()) {
      Bytes len = recv_exact(w.tap, 2);
      const std::size_t n = (std::size_t{len[0]} << 8) | len[1];
      Bytes ct = recv_exact(w.tap, n);
      auto pt = chacha20poly1305_open(k.initiator->send, noise::chachapoly_nonce(nonce++), {}, ct);
      ASSERT_TRUE(pt.has_value());
      if (opened.size() + pt->size() < whole.size()) {
        EXPECT_EQ(pt->size(), MAX_FRAME_PLAINTEXT);
      }
      opened.insert(opened.end(), pt->begin(), pt->end());
    }
    writing.join();
    EXPECT_EQ(opened, whole);
    EXPECT_EQ(w.writer.send_counter(), nonce);
    EXPECT_FALSE(w.writer.failed());
  }
}

TEST(GatheredWrites, APartialSendResumesWhereItStopped) {
  // The reader drains slowly, so the write's sends time out with part of the buffer taken;
  // a thread keeps moving the deadline on, as the writer thread would for the next frame,
  // and every send resumes at the byte where the last one stopped.
  KeyPairs k = in_memory_keys();
  // A local pair's buffers are far smaller than the write, so the sends block.
  auto pair = TcpStream::local_pair().value();
  RawPair p{std::move(pair.first), std::move(pair.second)};
  // The window is short enough that sends time out part-way while the reader pauses, and
  // long enough that a loaded machine's late mover does not let it pass (a mover 150 ms late
  // was seen on a machine at load 50: the write then failed as it should, and a reader
  // without a deadline waited for the rest for ever).
  constexpr auto WINDOW = 400ms;
  auto deadline = std::make_shared<WriteDeadline>(MonotonicClock::now() + WINDOW);
  EncryptedWriter writer(DeadlineSocket::for_sending(std::move(p.near), deadline), k.initiator);
  // A failed write fails the test within a bounded time instead of leaving the reader waiting.
  EncryptedReader reader(DeadlineSocket::for_reading(std::move(p.far), MonotonicClock::now() + 120s),
                         k.responder);
  std::vector<Bytes> pieces;
  Bytes whole;
  for (std::size_t i = 0; i < 600; ++i) {
    pieces.push_back(pattern(1'000 + i * 17, static_cast<std::uint8_t>(i)));
    whole.insert(whole.end(), pieces.back().begin(), pieces.back().end());
  }
  std::vector<ByteSpan> spans(pieces.begin(), pieces.end());
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done) {
      deadline->set(MonotonicClock::now() + WINDOW);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread writing([&] {
    auto sent = write_encrypted_gathered(writer, spans);
    EXPECT_TRUE(sent.ok()) << sent.error().debug();
  });
  Bytes got(whole.size());
  for (std::size_t at = 0; at < got.size();) {
    auto n = read_encrypted(reader, std::span(got.data() + at, std::min<std::size_t>(4'096, got.size() - at)));
    ASSERT_TRUE(n.ok()) << n.error().debug();
    ASSERT_GT(*n, 0u);
    at += *n;
    if (at % 1'048'576 < 4'096) std::this_thread::sleep_for(WINDOW + 20ms);
  }
  writing.join();
  done = true;
  mover.join();
  EXPECT_EQ(got, whole);
}

TEST(GatheredWrites, ADeadlineStillEndsAStuckWrite) {
  KeyPairs k = in_memory_keys();
  WriterRig w = writer_rig(k.initiator);
  w.deadline->set(MonotonicClock::now() + 100ms);
  // The tap never reads: the buffers fill and the sends block until the deadline.
  std::vector<Bytes> pieces(8'192, Bytes(8'192, 0x11));
  std::vector<ByteSpan> spans(pieces.begin(), pieces.end());
  const auto start = MonotonicClock::now();
  auto r = write_encrypted_gathered(w.writer, spans);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoError::Kind::TimedOut);
  EXPECT_EQ(r.error().text(), "message deadline passed");
  EXPECT_TRUE(w.writer.failed());
  EXPECT_LT(MonotonicClock::now() - start, std::chrono::seconds(5));
  Bytes one{1};
  EXPECT_EQ(write_encrypted_gathered(w.writer, std::vector<ByteSpan>{one}).error().text(),
            "the encrypted connection already failed");
}

struct ReaderRig {
  TcpStream feed;
  EncryptedReader reader;
};

ReaderRig reader_rig(std::shared_ptr<const noise::TransportKeys> keys) {
  RawPair p = raw_pair();
  return {std::move(p.near), EncryptedReader(DeadlineSocket::for_reading(std::move(p.far), std::nullopt), keys)};
}

TEST(BufferedReads, FramesSentTogetherComeOutWholeAndInOrder) {
  // Small frames in one send, then enough full frames to wrap the reader's buffer, so a
  // frame starts near its end and is moved to the front to be completed.
  KeyPairs k = in_memory_keys();
  ReaderRig r = reader_rig(k.responder);
  std::vector<std::size_t> sizes(50, 300);
  for (int i = 0; i < 5; ++i) sizes.push_back(MAX_FRAME_PLAINTEXT);
  sizes.push_back(1);
  Bytes wire, whole;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Bytes pt = pattern(sizes[i], static_cast<std::uint8_t>(i));
    Bytes frame = seal_frame(k.initiator->send, i, pt);
    wire.insert(wire.end(), frame.begin(), frame.end());
    whole.insert(whole.end(), pt.begin(), pt.end());
  }
  std::thread feeding([&] {
    send_all(r.feed, wire);
    ASSERT_TRUE(r.feed.shutdown(ShutdownHow::Write).ok());
  });
  Bytes got;
  std::uint8_t buf[1'000];
  for (;;) {
    auto n = read_encrypted(r.reader, buf);
    ASSERT_TRUE(n.ok()) << n.error().debug();
    if (*n == 0) break;  // the clean close comes only after every buffered frame
    got.insert(got.end(), buf, buf + *n);
  }
  feeding.join();
  EXPECT_EQ(got, whole);
  EXPECT_EQ(r.reader.receive_counter(), sizes.size());
}

TEST(BufferedReads, AFrameTrickledByteByByteStillOpens) {
  KeyPairs k = in_memory_keys();
  ReaderRig r = reader_rig(k.responder);
  Bytes wire = seal_frame(k.initiator->send, 0, as_bytes("first"));
  Bytes second = seal_frame(k.initiator->send, 1, as_bytes("second"));
  wire.insert(wire.end(), second.begin(), second.end());
  ASSERT_TRUE(r.feed.set_nodelay(true).ok());
  std::thread feeding([&] {
    for (std::uint8_t b : wire) {
      send_all(r.feed, ByteSpan(&b, 1));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::uint8_t buf[16];
  ASSERT_EQ(read_encrypted(r.reader, buf).value(), 5u);
  EXPECT_EQ(std::string(buf, buf + 5), "first");
  ASSERT_EQ(read_encrypted(r.reader, buf).value(), 6u);
  EXPECT_EQ(std::string(buf, buf + 6), "second");
  feeding.join();
}

TEST(BufferedReads, AStreamCutInsideABufferedFrameFailsAfterTheWholeOnes) {
  KeyPairs k = in_memory_keys();
  ReaderRig r = reader_rig(k.responder);
  Bytes wire = seal_frame(k.initiator->send, 0, as_bytes("one"));
  Bytes cut = seal_frame(k.initiator->send, 1, as_bytes("two, cut short"));
  wire.insert(wire.end(), cut.begin(), cut.begin() + 9);
  send_all(r.feed, wire);
  ASSERT_TRUE(r.feed.shutdown(ShutdownHow::Write).ok());
  std::uint8_t buf[32];
  ASSERT_EQ(read_encrypted(r.reader, buf).value(), 3u);
  auto n = read_encrypted(r.reader, buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind(), IoError::Kind::UnexpectedEof);
  EXPECT_TRUE(r.reader.failed());
}

TEST(BufferedReads, AMoveAssignedReaderOpensWithTheKeyItTakesOver) {
  KeyPairs mine = in_memory_keys();
  KeyPairs theirs = in_memory_keys();
  ReaderRig a = reader_rig(mine.responder);
  ReaderRig b = reader_rig(theirs.responder);
  send_all(b.feed, seal_frame(theirs.initiator->send, 0, as_bytes("theirs")));
  a.reader = std::move(b.reader);
  std::uint8_t buf[16];
  auto n = read_encrypted(a.reader, buf);
  ASSERT_TRUE(n.ok()) << n.error().debug();
  EXPECT_EQ(std::string(buf, buf + *n), "theirs");
}

}  // namespace
}  // namespace qmar
