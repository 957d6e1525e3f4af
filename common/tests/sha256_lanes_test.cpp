#include "common/sha256_lanes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/hash.h"

namespace qmar {
namespace {

// n messages of `size` bytes, every byte different from its neighbours and from the same
// byte of the other messages, so that a lane taking another lane's words or a word out of
// order changes a digest.
Bytes messages(std::size_t n, std::size_t size) {
  Bytes out(n * size);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 131 + i / 251 + 7);
  return out;
}

// A prefix of `blocks` whole blocks and the state after it, through the library.
struct Prefix {
  Bytes bytes;
  Sha256State state;
};

Prefix prefix_of(std::size_t blocks) {
  Prefix p{messages(1, 64 * blocks), SHA256_INITIAL_STATE};
  for (std::size_t b = 0; b < blocks; ++b) p.state = sha256_state_after(p.state, p.bytes.data() + 64 * b);
  return p;
}

Hash256 library_digest(const Bytes& prefix, const std::uint8_t* message, std::size_t size) {
  return Sha256().update(prefix).update(ByteSpan(message, size)).finalize();
}

Hash256 digest_at(const Bytes& out, std::size_t i) {
  Hash256 h;
  std::memcpy(h.data(), out.data() + 32 * i, 32);
  return h;
}

#define SKIP_WITHOUT_LANES() \
  if (!sha256_lanes_on()) GTEST_SKIP() << "no SHA instructions on this processor"

// Messages of 64 and of 32 bytes after prefixes of none, one and two blocks (each length
// has its own padding), counts that leave no lane, one lane and both lanes of the last
// step, into a buffer of their own and over their own input.
TEST(Sha256Lanes, ShortMessagesAfterAPrefixHashAsTheLibraryDoes) {
  SKIP_WITHOUT_LANES();
  for (std::size_t blocks : {0u, 1u, 2u}) {
    const Prefix prefix = prefix_of(blocks);
    for (std::size_t size : {32u, 64u}) {
      for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 7u, 64u}) {
        SCOPED_TRACE(testing::Message() << blocks << " blocks, " << size << " bytes, " << n << " messages");
        const Bytes in = messages(n, size);
        Bytes out(32 * n), in_place = in;
        if (size == 64) {
          sha256_after_64s(prefix.state, blocks, in.data(), out.data(), n);
          sha256_after_64s(prefix.state, blocks, in_place.data(), in_place.data(), n);
        } else {
          sha256_after_32s(prefix.state, blocks, in.data(), out.data(), n);
          sha256_after_32s(prefix.state, blocks, in_place.data(), in_place.data(), n);
        }
        for (std::size_t i = 0; i < n; ++i) {
          const Hash256 want = library_digest(prefix.bytes, in.data() + size * i, size);
          EXPECT_EQ(digest_at(out, i), want) << i;
          EXPECT_EQ(digest_at(in_place, i), want) << i;
        }
      }
    }
  }
}

// Last blocks that carry their own padding: single-block messages of 0 to 55 bytes from the
// initial state, two at a time and one at a time.
TEST(Sha256Lanes, LastBlocksHashAsTheLibraryDoes) {
  SKIP_WITHOUT_LANES();
  const Bytes bytes = messages(2, 55);
  for (std::size_t size = 0; size <= 55; ++size) {
    SCOPED_TRACE(size);
    std::uint8_t block[2][64] = {};
    for (int l = 0; l < 2; ++l) {
      std::memcpy(block[l], bytes.data() + 55 * l, size);
      block[l][size] = 0x80;
      block[l][62] = static_cast<std::uint8_t>((size * 8) >> 8);
      block[l][63] = static_cast<std::uint8_t>(size * 8);
    }
    Hash256 pair[2], one;
    sha256_last_block_pair(SHA256_INITIAL_STATE, block[0], block[1], pair[0].data(), pair[1].data());
    sha256_last_block(SHA256_INITIAL_STATE, block[1], one.data());
    EXPECT_EQ(pair[0], sha256(ByteSpan(bytes.data(), size)));
    EXPECT_EQ(pair[1], sha256(ByteSpan(bytes.data() + 55, size)));
    EXPECT_EQ(one, pair[1]);
  }
}

TEST(Sha256Lanes, PortableHashingNestsAndEnds) {
  const bool on = sha256_lanes_on();
  {
    PortableHashingOnThisThread outer;
    EXPECT_FALSE(sha256_lanes_on());
    {
      PortableHashingOnThisThread inner;
      EXPECT_FALSE(sha256_lanes_on());
    }
    EXPECT_FALSE(sha256_lanes_on());
  }
  EXPECT_EQ(sha256_lanes_on(), on);
}

}  // namespace
}  // namespace qmar
