// Message frames over the encrypted stream: the writer half sends raw frame bytes built by
// hand, the reader half takes them apart with read_frame.
#include "node/net/frame_io.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "common/hash.h"
#include "testing/test_util.h"
#include "transport/tests/test_support.h"
#include "wire/tests/message_body.h"

namespace qmar {
namespace {

using namespace test_support;

// One direction of an encrypted connection. The writer is optional so that a test can destroy it
// with reset(), which ends the stream the reader sees; the reader lives as long as the Link.
struct Link {
  std::optional<EncryptedWriter> writer;
  EncryptedReader reader;
};

// Both halves come from one set of keys and one socket pair: the near end encrypts as the
// initiator, the far end decrypts as the responder. Each call gives a fresh stream, with no bytes
// left over from an earlier case.
Link link() {
  KeyPairs k = in_memory_keys();
  RawPair p = raw_pair();
  return {EncryptedWriter(DeadlineSocket::for_sending(std::move(p.near), std::make_shared<WriteDeadline>()),
                          k.initiator),
          EncryptedReader(DeadlineSocket::for_reading(std::move(p.far), std::nullopt), k.responder)};
}

// A frame header by hand: magic, code, length, checksum.
Bytes raw_header(std::uint32_t magic, std::uint8_t code, std::uint32_t length, ByteSpan checksum_of) {
  // Layout: 4 bytes of magic, 1 of code, 4 of length and 4 of checksum, 13 in all. Length and
  // checksum are separate arguments, so a test can declare a length or a checksum that does not
  // fit the bytes that follow.
  Encoder e;
  e.write_u32(magic);
  e.write_u8(code);
  e.write_u32(length);
  // The checksum is the first 4 bytes of the payload's double SHA-256.
  const Hash256 d = sha256d(checksum_of);
  e.write_raw(ByteSpan(d.bytes.data(), 4));
  return std::move(e).take();
}

// The consistent form: length and checksum are both taken from the payload, so a refusal must come
// from the code, the size limit or the decoder.
Bytes raw_frame(std::uint32_t magic, std::uint8_t code, ByteSpan payload) {
  Bytes f = raw_header(magic, code, static_cast<std::uint32_t>(payload.size()), payload);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Writes on another thread, so that large frames do not wait for a reader.
void write_async(Link& l, Bytes bytes, std::thread& t) {
  // The thread owns the bytes but holds the Link by reference, so the caller must join it before
  // the Link goes out of scope.
  t = std::thread([&l, b = std::move(bytes)] { ASSERT_TRUE(write_encrypted(*l.writer, b).ok()); });
}

TEST(FrameIo, SendThenReadAtEveryProtocol) {
  Link l = link();
  // All three rounds share one stream, so each read must consume exactly its own frame. The
  // protocol number doubles as the nonce and tells the rounds apart.
  for (std::uint32_t protocol : {29u, 30u, 31u}) {
    ASSERT_TRUE(send_frame(msg::Ping{protocol}, *l.writer, REGTEST_MAGIC, protocol).ok());
    auto m = read_frame(l.reader, REGTEST_MAGIC, 4'000'000, protocol);
    ASSERT_TRUE(m.ok()) << m.error().debug();
    EXPECT_EQ(test::body_as<msg::Ping>(*m).nonce, protocol);
  }
}

TEST(FrameIo, TheCallersMaximumCapsEvenABlock) {
  Link l = link();
  // One byte over the 64 passed to read_frame below, though far under the 1,102,024 that a block
  // may have by its type.
  Bytes payload(65, 0);
  ASSERT_TRUE(write_encrypted(*l.writer, raw_frame(REGTEST_MAGIC, 6, payload)).ok());
  auto r = read_frame(l.reader, REGTEST_MAGIC, 64, 31);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), WireError::too_large(65));
}

TEST(FrameIo, TypeMaximaByCode) {
  struct Case {
    std::uint8_t code;
    std::uint32_t length;
    bool too_large;
  };
  // Pairs sit on either side of a limit: code 6 passes at 1,102,024 and fails one byte later, code
  // 11 passes at 1,001,024 and fails at 1,001,025. The caller's maximum is 4,000,000 throughout,
  // so the smaller refusals come from the type's own limit.
  const Case cases[] = {
      {6, 1'102'024, false}, {6, 1'102'025, true},       // a block
      {12, 4'000'000, false}, {36, 4'000'000, false},    // proven headers
      {11, 1'001'025, true},  {11, 1'001'024, false},    // their request is ordinary
      {50, 1'001'025, true},                             // unknown codes are capped too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.code) << " " << c.length);
    Link l = link();
    // The 0xff filler does not decode as any of these messages, so a frame within its limit fails
    // too, but with a different error. That error shows the length was accepted.
    Bytes payload(c.length, 0xff);
    std::thread t;
    if (c.too_large) {
      // Only the header goes out: nothing of the payload may be read.
      ASSERT_TRUE(write_encrypted(*l.writer, raw_header(REGTEST_MAGIC, c.code, c.length, payload)).ok());
    } else {
      write_async(l, raw_frame(REGTEST_MAGIC, c.code, payload), t);
    }
    auto r = read_frame(l.reader, REGTEST_MAGIC, 4'000'000, 31);
    // Join before the assertions: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    if (t.joinable()) t.join();
    ASSERT_FALSE(r.ok());
    if (c.too_large) {
      EXPECT_EQ(r.error(), WireError::too_large(c.length));
    } else {
      // Read whole and checksummed, then refused by the decoder.
      EXPECT_EQ(r.error().wire_error().kind(), c.code == 50 ? WireError::Kind::UnknownType : WireError::Kind::Decode)
          << r.error().debug();
    }
  }
}

TEST(FrameIo, AnotherNetworksMagicIsRefusedBeforeTheLength) {
  Link l = link();
  // The header is wrong twice, in its magic and in its huge length. Getting wrong_magic rather
  // than too_large shows which is checked first.
  ASSERT_TRUE(write_encrypted(*l.writer, raw_header(MAINNET_MAGIC, 8, 0xffffffffu, {})).ok());
  auto r = read_frame(l.reader, REGTEST_MAGIC, 4'000'000, 31);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), WireError::wrong_magic());
}

TEST(FrameIo, AnUnknownTypeIsReadWholeBeforeItIsRefused) {
  Link l = link();
  // If read_frame stopped at the unknown code, the bytes 01 02 03 would stay in the stream and the
  // next read would take them for the start of a header.
  Bytes wire = raw_frame(REGTEST_MAGIC, 50, test::unhex("010203"));
  Bytes ping = frame_message(msg::Ping{7}, REGTEST_MAGIC, 31).value();
  wire.insert(wire.end(), ping.begin(), ping.end());
  ASSERT_TRUE(write_encrypted(*l.writer, wire).ok());
  auto r = read_frame(l.reader, REGTEST_MAGIC, 4'000'000, 31);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), WireError::unknown_type(50));
  // The stream stands at the next frame.
  auto next = read_frame(l.reader, REGTEST_MAGIC, 4'000'000, 31);
  ASSERT_TRUE(next.ok()) << next.error().debug();
  EXPECT_EQ(test::body_as<msg::Ping>(*next).nonce, 7u);
}

TEST(FrameIo, ChecksumIsCheckedBeforeTheTypeAndPayload) {
  Link l = link();
  Bytes payload = test::unhex("0807060504030201");
  // Code 50 is unknown as well, so bad_checksum instead of unknown_type proves the order of the
  // two checks.
  Bytes wire = raw_header(REGTEST_MAGIC, 50, 8, test::unhex("00"));  // another payload's checksum
  wire.insert(wire.end(), payload.begin(), payload.end());
  ASSERT_TRUE(write_encrypted(*l.writer, wire).ok());
  auto r = read_frame(l.reader, REGTEST_MAGIC, 4'000'000, 31);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), WireError::bad_checksum());
}

TEST(FrameIo, AStreamEndingInsideThePayloadIsAnUnexpectedEnd) {
  Link l = link();
  Bytes payload(100, 0x01);
  Bytes wire = raw_header(REGTEST_MAGIC, 4, 100, payload);
  // The header promises 100 bytes and only 10 follow.
  wire.insert(wire.end(), payload.begin(), payload.begin() + 10);
  ASSERT_TRUE(write_encrypted(*l.writer, wire).ok());
  // Destroying the writer ends the stream; while it is open, the missing 90 bytes could still
  // arrive.
  l.writer.reset();
  auto r = read_frame(l.reader, REGTEST_MAGIC, 4'000'000, 31);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), FrameError::Kind::Io) << r.error().debug();
  EXPECT_EQ(r.error().io_error().kind(), IoError::Kind::UnexpectedEof);
}

TEST(FrameIo, AStreamEndingInsideTheHeaderIsAnIoError) {
  Link l = link();
  // Five of the 13 header bytes, so the stream ends where the length field would begin.
  ASSERT_TRUE(write_encrypted(*l.writer, test::unhex("514d525208")).ok());
  l.writer.reset();
  auto r = read_frame(l.reader, REGTEST_MAGIC, 4'000'000, 31);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), FrameError::Kind::Io);
  EXPECT_EQ(r.error().io_error().kind(), IoError::Kind::UnexpectedEof);
}

// A close between frames is an orderly goodbye, told apart from every cut inside a frame.
TEST(FrameIo, ACleanCloseBetweenFramesIsItsOwnKind) {
  Link l = link();
  ASSERT_TRUE(send_frame(msg::Ping{1}, *l.writer, REGTEST_MAGIC, 31).ok());
  // The writer is gone before the first read, yet the Ping already sent must still arrive whole.
  // Only the second read, which finds no byte at all, reports Closed.
  l.writer.reset();
  ASSERT_TRUE(read_frame(l.reader, REGTEST_MAGIC, 4'000'000, 31).ok());
  auto r = read_frame(l.reader, REGTEST_MAGIC, 4'000'000, 31);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), FrameError::Kind::Closed) << r.error().debug();
  EXPECT_EQ(r.error().debug(), "Closed");

  // Cut after 1 and after 12 of the 13 header bytes: a broken peer, not a goodbye.
  for (std::size_t cut : {std::size_t{1}, std::size_t{12}}) {
    SCOPED_TRACE(cut);
    Link c = link();
    Bytes frame = frame_message(msg::Ping{2}, REGTEST_MAGIC, 31).value();
    // One byte is the least that counts as a started frame, and 12 is one short of a full header;
    // both must give UnexpectedEof, not Closed.
    ASSERT_TRUE(write_encrypted(*c.writer, ByteSpan(frame).first(cut)).ok());
    c.writer.reset();
    auto cut_short = read_frame(c.reader, REGTEST_MAGIC, 4'000'000, 31);
    ASSERT_FALSE(cut_short.ok());
    ASSERT_EQ(cut_short.error().kind(), FrameError::Kind::Io) << cut_short.error().debug();
    EXPECT_EQ(cut_short.error().io_error().kind(), IoError::Kind::UnexpectedEof);
  }
}

TEST(FrameIo, AFrameRefusedForItsProtocolSendsNothing) {
  Link l = link();
  BlockHeader five;
  five.version = 5;
  auto refused = send_frame(msg::Headers{1, {HeaderWithProofDigest{five, {}}}}, *l.writer, REGTEST_MAGIC, 29);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), WireError::not_for_protocol(29, FORMAT_5_HEADER));
  // The Pong goes out on the same writer. Had the refused Headers left even part of a frame
  // behind, the read below would meet those bytes first and not return a Pong.
  ASSERT_TRUE(send_frame(msg::Pong{3}, *l.writer, REGTEST_MAGIC, 29).ok());
  auto r = read_frame(l.reader, REGTEST_MAGIC, 64, 29);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ(r->kind(), MessageKind::Pong);
}

TEST(FrameIo, AFormatFiveHeaderFromProtocol29IsADecodeError) {
  Link l = link();
  BlockHeader five;
  five.version = 5;
  // A bare format-5 header in the form a protocol-29 sender uses.
  Encoder bare;
  // Built by hand because send_frame refuses a version 5 header at protocol 29, as the test above
  // shows. Since raw_frame gives it a matching length and checksum, the refusal has to come from
  // decoding.
  bare.write_u32(1);
  bare.write_u32(1);
  encode_header(five, bare);
  ASSERT_TRUE(write_encrypted(*l.writer, raw_frame(REGTEST_MAGIC, 34, bare.bytes())).ok());
  auto r = read_frame(l.reader, REGTEST_MAGIC, 4'000'000, 29);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), WireError::decode(DecodeError::invalid_value(FORMAT_5_HEADER_FROM_29)));
}

}  // namespace
}  // namespace qmar
