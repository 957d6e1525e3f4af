// The decode_message corpus's full-size seed is a block message around the largest valid
// block, as testing/make_full_size_seeds.cpp writes it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "consensus/tests/full_size_fixtures.h"
#include "testing/test_util.h"
#include "wire/message.h"

namespace qmar {
namespace {

TEST(FullSizeSeeds, BlockMessageDecodesToTheFullSizeBlock) {
  std::string path = test::source_path("wire/fuzz/corpus/decode_message/full-size-block");
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path;
  Bytes seed(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
  ASSERT_GT(seed.size(), 2u);
  EXPECT_EQ(seed[0], type_code(MessageKind::Block));
  const std::uint32_t protocol = 29 + seed[1] % 3;
  auto m = decode_message(seed[0], ByteSpan(seed).subspan(2), protocol);
  ASSERT_TRUE(m.ok()) << m.error().debug();
  EXPECT_TRUE(*m == Message(msg::Block{test::full_size_block()}))
      << "regenerate with build/qmar_make_full_size_seeds <project root>";
}

}  // namespace
}  // namespace qmar
