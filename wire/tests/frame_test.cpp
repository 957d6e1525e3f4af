#include "wire/frame.h"

#include <gtest/gtest.h>

#include <set>

#include "common/hash.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

TEST(MessageKind, TypeCodesAreABijectionOnOneTo49) {
  std::set<std::uint8_t> codes;
  for (std::size_t v = 0; v < MESSAGE_KIND_COUNT; ++v) {
    auto kind = static_cast<MessageKind>(v);
    std::uint8_t code = type_code(kind);
    EXPECT_GE(code, 1);
    EXPECT_LE(code, 49);
    EXPECT_TRUE(codes.insert(code).second) << int(code);
    EXPECT_EQ(kind_of_type_code(code), kind);
  }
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
  EXPECT_EQ(test::hex(frame), "514d5252" "02" "00000000" "5df6e0e2");
  ByteArray<13> header;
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
  EXPECT_EQ(frame.capacity(), 18u);
  EXPECT_EQ(Bytes(frame.begin() + 13, frame.end()), payload);
  const Hash256 digest = sha256d(payload);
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
  for (const Case& c : cases) EXPECT_EQ(frame_payload_cap(c.code, c.caller), c.cap) << int(c.code);
}

}  // namespace
}  // namespace qmar
