/*
 * Pins the byte layout of a frame and the size limits around it. A frame is a 13-byte header
 * (magic, type code, payload length, checksum) followed by the payload, with integers written low
 * byte first. The tests start with type codes and payload maxima, go on to build_frame, which
 * takes a raw payload, and end with frame_message and frame_message_current, which encode a
 * Message themselves and can refuse it. The tests share no state beyond a constant magic and the
 * sample builders, so they can run in any order.
 */
#include "wire/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/hash.h"
#include "testing/test_util.h"
#include "wire/tests/message_samples.h"

namespace qmar {
namespace {

TEST(MessageKind, TypeCodesAreABijectionOnOneTo49) {
  std::set<std::uint8_t> codes;
  for (std::size_t v = 0; v < MESSAGE_KIND_COUNT; ++v) {
    // The cast reaches each kind only while the enumerators run from 0 without gaps. The
    // enumerator's value is not its wire code: value 0 must already have a code of at least 1.
    auto kind = static_cast<MessageKind>(v);
    std::uint8_t code = type_code(kind);
    EXPECT_GE(code, 1);
    EXPECT_LE(code, 49);
    // insert reports false in second when the code is already in the set, so two kinds sharing a
    // code fail here.
    EXPECT_TRUE(codes.insert(code).second) << int(code);
    EXPECT_EQ(kind_of_type_code(code), kind);
  }
  // The codes just outside the range on either side, and the largest a byte can hold, must give no
  // kind instead of a cast to a bad enumerator.
  EXPECT_EQ(kind_of_type_code(0), std::nullopt);
  EXPECT_EQ(kind_of_type_code(50), std::nullopt);
  EXPECT_EQ(kind_of_type_code(255), std::nullopt);
}

TEST(MessageKind, SelectedCodesAndMaxima) {
  struct Case {
    MessageKind kind;
    std::uint8_t code;
    std::uint32_t max;
  };
  // Three limits occur: the ordinary one, a larger one for blocks and the largest for the two
  // proven-header replies. The requests for proven headers (codes 11 and 33) stay at the ordinary
  // limit.
  const Case cases[] = {
      {MessageKind::Hello, 1, 1'001'024},
      {MessageKind::Block, 6, 1'102'024},
      {MessageKind::ProvenHeaders, 12, 4'000'000},
      {MessageKind::GetProvenHeaders, 11, 1'001'024},
      {MessageKind::GetHeaders, 33, 1'001'024},
      {MessageKind::ProvenHeadersNumbered, 36, 4'000'000},
      {MessageKind::FinalityVote, 38, 1'001'024},
      {MessageKind::Evidence, 41, 1'001'024},
      {MessageKind::GetBlockFinality, 39, 1'001'024},
      {MessageKind::GetFilters, 13, 1'001'024},
      {MessageKind::GetSnapshotHead, 42, 1'001'024},
      {MessageKind::GetMempool, 17, 1'001'024},
      {MessageKind::RelayRemove, 28, 1'001'024},
      {MessageKind::ReachabilityResult, 49, 1'001'024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(message_kind_name(c.kind));
    EXPECT_EQ(type_code(c.kind), c.code);
    EXPECT_EQ(payload_maximum(c.kind), c.max);
  }
  // Unknown codes are capped like ordinary ones.
  EXPECT_EQ(payload_maximum_for_code(50), 1'001'024u);
  EXPECT_EQ(payload_maximum_for_code(0), 1'001'024u);
}

TEST(Frame, EmptyPayloadFrame) {
  Bytes frame = build_frame(0x52524d51, type_code(MessageKind::HelloAck), {});
  // The literals are split by field: magic, type code, length, checksum. The magic 0x52524d51
  // comes out as 51 4d 52 52, and the checksum is that of zero bytes of payload.
  EXPECT_EQ(test::hex(frame), "514d5252" "02" "00000000" "5df6e0e2");
  ByteArray<13> header;
  // Copying the whole frame fits the 13-byte array only because this frame has no payload.
  std::copy(frame.begin(), frame.end(), header.begin());
  FrameHeader h = FrameHeader::decode(header);
  EXPECT_EQ(h.magic, 0x52524d51u);
  EXPECT_EQ(h.type_code, 2);
  EXPECT_EQ(h.payload_length, 0u);
  EXPECT_EQ(h.encode(), header);
}

TEST(Frame, PayloadFollowsHeaderInOneBuffer) {
  Bytes payload = test::unhex("0102030405");
  Bytes frame = build_frame(1, 8, payload);
  ASSERT_EQ(frame.size(), 18u);
  // Capacity equal to size shows the buffer was allocated once for 13 + 5 = 18 bytes; growing it
  // while appending could leave spare room.
  EXPECT_EQ(frame.capacity(), 18u);
  EXPECT_EQ(Bytes(frame.begin() + 13, frame.end()), payload);
  const Hash256 digest = sha256d(payload);
  // The checksum sits at offsets 9 to 12, after 4 bytes of magic, 1 of type code and 4 of length,
  // and is the first four bytes of the payload's double SHA-256.
  EXPECT_EQ(Bytes(frame.begin() + 9, frame.begin() + 13), Bytes(digest.bytes.begin(), digest.bytes.begin() + 4));
}

TEST(Frame, PayloadCap) {
  struct Case {
    std::uint8_t code;
    std::uint64_t caller;
    std::uint64_t cap;
  };
  const Case cases[] = {
      {6, 64, 64},                   // the caller's maximum wins when smaller
      {6, 4'000'000, 1'102'024},     // a block frame
      {12, 4'000'000, 4'000'000},    // proven headers
      {36, 4'000'000, 4'000'000},
      {11, 4'000'000, 1'001'024},    // their request is an ordinary message
      {50, 4'000'000, 1'001'024},
  };
  // The cap is the smaller of the caller's maximum and the one for the code, so a generous caller
  // cannot raise a kind's limit: code 6 with 4,000,000 still gives 1,102,024.
  for (const Case& c : cases) EXPECT_EQ(frame_payload_cap(c.code, c.caller), c.cap) << int(c.code);
}

constexpr std::uint32_t REGTEST_MAGIC = 0x52524d51;  // "QMRR"

TEST(FrameMessage, HelloAckIsABareHeader) {
  auto frame = frame_message(msg::HelloAck{}, REGTEST_MAGIC, 31);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(test::hex(*frame), "514d5252" "02" "00000000" "5df6e0e2");
  EXPECT_EQ(measure_message(msg::HelloAck{}), 0u);
}

TEST(FrameMessage, HeaderAndPayloadInOneExactBuffer) {
  const Message ping = msg::Ping{0x0102030405060708ull};
  auto frame = frame_message_current(ping, REGTEST_MAGIC);
  ASSERT_TRUE(frame.ok());
  const Bytes payload = test::unhex("0807060504030201");
  const Hash256 digest = sha256d(payload);
  // The length 8 appears as 08000000, and the ping's number is reversed in the same way, from
  // 0x01..08 to 08..01.
  EXPECT_EQ(test::hex(*frame), "514d5252" "08" "08000000" + test::hex(Bytes(digest.bytes.begin(), digest.bytes.begin() + 4)) +
                                   "0807060504030201");
  EXPECT_EQ(frame->capacity(), frame->size());
  EXPECT_EQ(measure_message(ping), 8u);
}

TEST(FrameMessage, FormatFiveHeadersAreNotForProtocol29) {
  // The format is the low byte of the version, so 0x304 counts as format 4 just as 4 does, and
  // protocol 29 accepts both.
  msg::Headers headers{1, {HeaderWithProofDigest{test::sample_header(4, 1), test::hash_of(2)},
                           HeaderWithProofDigest{test::sample_header(0x304, 3), test::hash_of(4)}}};
  auto old = frame_message(headers, REGTEST_MAGIC, 29);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->size(), 13 + 8 + 2 * 217u);  // bare headers
  // A single format-5 header after two acceptable ones is enough to refuse the whole message.
  headers.headers.push_back(HeaderWithProofDigest{test::sample_header(5, 5), test::hash_of(6)});
  auto refused = frame_message(headers, REGTEST_MAGIC, 29);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), WireError::not_for_protocol(29, "a format-5 header"));
  EXPECT_EQ(refused.error().what().size(), 17u);
  for (std::uint32_t protocol : {30u, 31u}) {
    auto framed = frame_message(headers, REGTEST_MAGIC, protocol);
    ASSERT_TRUE(framed.ok()) << protocol;
    // From protocol 30 on each header carries its 32-byte proof digest: 217 + 32 = 249 bytes, so
    // three headers make a frame of 13 + 8 + 747 = 768 bytes.
    EXPECT_EQ(framed->size(), 13 + 8 + 3 * 249u);
  }
  // No other message is refused for its protocol.
  EXPECT_TRUE(frame_message(msg::ProvenHeaders{{HeaderWithProof{test::sample_header(5, 1), {}}}}, REGTEST_MAGIC, 29).ok());
}

TEST(FrameMessage, PayloadsAboveTheirKindsMaximumAreTooLarge) {
  msg::Filters filters;
  // Each entry takes 400,040 bytes, so three of them and the 12 bytes in front make 1,200,132,
  // above the ordinary maximum of 1,001,024.
  filters.entries.assign(3, FilterEntry{test::hash_of(1), BlockFilter{1, Bytes(400'000, 0x01)}});
  auto framed = frame_message(filters, REGTEST_MAGIC, 31);
  ASSERT_FALSE(framed.ok());
  const std::uint64_t length = measure_message(filters);
  EXPECT_EQ(length, 8 + 4 + 3 * (32 + 4 + 4 + 400'000u));
  EXPECT_EQ(framed.error(), WireError::too_large(length));

  // Exactly at the maximum is accepted: a relay post grown to 1,001,024 bytes cannot be built
  // (its envelope is capped), so use a block-finality message's attestation bits.
  msg::BlockFinality finality;
  finality.block_id = test::hash_of(1);
  finality.attestations.push_back(test::sample_attestation(1));
  // The size of everything but the bits. Each byte of bits adds one byte to the payload, so
  // filling with the maximum minus this base lands exactly on the limit.
  const std::uint64_t base = measure_message(finality) - finality.attestations[0].participation_bits.size();
  finality.attestations[0].participation_bits.assign(1'001'024 - base, 0x01);
  ASSERT_EQ(measure_message(finality), 1'001'024u);
  EXPECT_TRUE(frame_message(finality, REGTEST_MAGIC, 31).ok());
  finality.attestations[0].participation_bits.push_back(0x01);
  EXPECT_EQ(frame_message(finality, REGTEST_MAGIC, 31).error(), WireError::too_large(1'001'025));
}

// Every kind's frame is its 13-byte header (magic, type code, payload length, checksum) and
// then the payload as encode_message writes it, in a buffer of exactly that size: from a
// block of a few hundred bytes to one whose payload is the most a block message may carry.
TEST(FrameMessage, EveryKindIsItsHeaderThenItsPayloadInAnExactBuffer) {
  struct Case {
    std::string name;
    Message message;
  };
  std::vector<Case> cases;
  for (std::size_t v = 0; v < MESSAGE_KIND_COUNT; ++v) {
    const auto kind = static_cast<MessageKind>(v);
    cases.push_back({message_kind_name(kind), test::sample_message(kind)});
  }
  msg::Block full{test::sample_block(3)};
  // Sized as in the block-finality case above: measure without the bits, then fill up to the
  // maximum.
  const std::uint64_t base = measure_message(full) - full.block.attestations[0].participation_bits.size();
  full.block.attestations[0].participation_bits.assign(BLOCK_PAYLOAD_MAX - base, 0x5a);
  ASSERT_EQ(measure_message(full), BLOCK_PAYLOAD_MAX);
  cases.push_back({"a block at its kind's maximum", full});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = encode_message(c.message, PROTOCOL_VERSION);
    auto frame = frame_message_current(c.message, REGTEST_MAGIC);
    ASSERT_TRUE(frame.ok());
    // This must be an ASSERT: the header copy and the three-iterator std::equal below do no bounds
    // checks of their own and rely on the sizes matching.
    ASSERT_EQ(frame->size(), FrameHeader::SIZE + payload.size());
    EXPECT_EQ(frame->capacity(), frame->size());
    ByteArray<FrameHeader::SIZE> header_bytes;
    std::copy_n(frame->begin(), FrameHeader::SIZE, header_bytes.begin());
    const FrameHeader header = FrameHeader::decode(header_bytes);
    EXPECT_EQ(header.magic, REGTEST_MAGIC);
    EXPECT_EQ(header.type_code, type_code(c.message.kind()));
    EXPECT_EQ(header.payload_length, payload.size());
    EXPECT_EQ(header.checksum, payload_checksum(payload));
    EXPECT_TRUE(std::equal(frame->begin() + FrameHeader::SIZE, frame->end(), payload.begin()));
  }
  // One byte more and the block is refused with its length.
  full.block.attestations[0].participation_bits.push_back(0x5a);
  EXPECT_EQ(frame_message_current(full, REGTEST_MAGIC).error(), WireError::too_large(BLOCK_PAYLOAD_MAX + 1u));
}

TEST(WireErrorDebug, NamesTheVariant) {
  EXPECT_EQ(WireError::too_large(65).debug(), "TooLarge(65)");
  EXPECT_EQ(WireError::unknown_type(50).debug(), "UnknownType(50)");
  EXPECT_EQ(WireError::decode(DecodeError::too_long(65, 64)).debug(), "Decode(TooLong(65, 64))");
  // Text arguments are printed in quotes, numbers bare, and a wrapped decode error prints its own
  // variant inside the outer one.
  EXPECT_EQ(WireError::not_for_protocol(29, FORMAT_5_HEADER).debug(), "NotForProtocol(29, \"a format-5 header\")");
}

}  // namespace
}  // namespace qmar
