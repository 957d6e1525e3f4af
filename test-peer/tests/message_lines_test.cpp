// The lines a functional test hands the test peer: each becomes exactly the frame of its type
// code and payload, and a line that is not one is refused with its number.
#include "test-peer/message_lines.h"

#include <gtest/gtest.h>

#include <sstream>

#include "wire/frame.h"

namespace qmar {
namespace {

constexpr std::uint32_t MAGIC = 0x51525252;

TEST(MessageLines, EachLineIsTheFrameOfItsCodeAndPayload) {
  std::istringstream in("10 00ff\n\n  \r\n38 \n7 0102030405060708\r\n");
  std::string error;
  auto frames = read_message_lines(in, MAGIC, error);
  ASSERT_TRUE(frames.has_value()) << error;
  const std::vector<Bytes> want = {build_frame(MAGIC, 10, Bytes{0x00, 0xff}), build_frame(MAGIC, 38, Bytes{}),
                                   build_frame(MAGIC, 7, Bytes{1, 2, 3, 4, 5, 6, 7, 8})};
  EXPECT_EQ(*frames, want);
}

TEST(MessageLines, ALineThatIsNoMessageIsRefusedByNumber) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"10 00\nten 00\n", "line 2 is not TYPE_CODE PAYLOAD_HEX"},
      {"0 00\n", "line 1 is not TYPE_CODE PAYLOAD_HEX"},
      {"256 00\n", "line 1 is not TYPE_CODE PAYLOAD_HEX"},
      {"10 0\n", "line 1 is not TYPE_CODE PAYLOAD_HEX"},
      {"\n10 zz\n", "line 2 is not TYPE_CODE PAYLOAD_HEX"},
      {"10x 00\n", "line 1 is not TYPE_CODE PAYLOAD_HEX"},
      {"10 00 11\n", "line 1 is not TYPE_CODE PAYLOAD_HEX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    std::string error;
    EXPECT_FALSE(read_message_lines(in, MAGIC, error).has_value());
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace qmar
