// The fixed-width hex forms of the block and chain answers.
#include "node/rpc/block_methods.h"

#include <gtest/gtest.h>

#include "node/rpc/chain_methods.h"

namespace qmar::rpc {
namespace {

TEST(BitsHex, EightDigitsZeroPadded) {
  EXPECT_EQ(bits_hex(1), "00000001");
  EXPECT_EQ(bits_hex(0x1d00ffff), "1d00ffff");
  EXPECT_EQ(bits_hex(0xFFFFFFFF), "ffffffff");
  EXPECT_EQ(bits_hex(0), "00000000");
}

TEST(ChainWorkHex, MostSignificantFirst) {
  U512 w(0x0123456789abcdefULL);
  EXPECT_EQ(chain_work_hex(w), std::string(112, '0') + "0123456789abcdef");
  U512 top;
  top.limbs[7] = 0xF000000000000000ULL;
  EXPECT_EQ(chain_work_hex(top), "f" + std::string(127, '0'));
}

}  // namespace
}  // namespace qmar::rpc
