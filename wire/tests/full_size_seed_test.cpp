// The decode_message corpus's full-size seed: a block message around the largest valid
// block. To write it after a codec change: QMAR_WRITE_SEEDS=1 ctest -R Seeds
#include <gtest/gtest.h>

#include "consensus/tests/full_size_fixtures.h"
#include "testing/test_util.h"
#include "wire/message.h"

namespace qmar {
namespace {

TEST(FullSizeSeeds, BlockMessageDecodesToTheFullSizeBlock) {
  const Message block(msg::Block{test::full_size_block()});
  Bytes made = {type_code(MessageKind::Block), static_cast<std::uint8_t>(PROTOCOL_VERSION - 29)};
  Bytes payload = encode_message(block, PROTOCOL_VERSION);
  made.insert(made.end(), payload.begin(), payload.end());
  Bytes seed = test::checked_in_seed("wire/fuzz/corpus/decode_message/full-size-block", made);
  EXPECT_EQ(seed, made) << "out of date: QMAR_WRITE_SEEDS=1 ctest -R Seeds writes it";
  ASSERT_GT(seed.size(), 2u);
  auto m = decode_message(seed[0], ByteSpan(seed).subspan(2), 29 + seed[1] % 3);
  ASSERT_TRUE(m.ok()) << m.error().debug();
  EXPECT_TRUE(*m == block);
  EXPECT_GT(payload.size(), MAX_BLOCK_SIZE - 1000);
}

}  // namespace
}  // namespace qmar
