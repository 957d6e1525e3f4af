/*
 * Checks how a list is hashed in chunks of 1024 items and how the result is written and read back.
 * Each push adds an item to the open chunk; the push that fills it returns the chunk's root, and
 * finishing closes a part-filled one. The item count and chunk roots then give the list root and
 * the encoding, whose reader requires the two counts to agree.
 */
#include "consensus/chunked_list.h"

#include <gtest/gtest.h>

#include "common/tags.h"
#include "testing/test_util.h"

// Expected hashes come from testdata/block_vectors.py (Python hashlib).

namespace qmar {
namespace {

// The parse result is dereferenced unchecked, so `text` has to be valid hash hex.
Hash256 H(std::string_view text) { return *parse_hash_hex(text); }

// Item i is its index as a u32 little-endian.
ChunkedListFinish build(std::uint32_t count, std::vector<std::optional<Hash256>>* pushed = nullptr) {
  ChunkedListBuilder b(tags::STAKE_REST_CHUNK_V1());
  for (std::uint32_t i = 0; i < count; ++i) {
    Encoder e;
    e.write_u32(i);
    auto r = push_chunked_item(b, e.bytes());
    if (pushed) pushed->push_back(r);
  }
  return finish_chunked_list(std::move(b));
}

// Root of one full chunk, items 0 to 1023, which the lists of 1024 and 1025 items share.
const Hash256 FULL = H("76b2bdf538963ef52d076147f6b92aa7ad612a138baba7a23e5e7cdb19c99bfb");

TEST(ChunkedList, RootsAndListRoot) {
  struct Case {
    std::uint32_t count;
    std::vector<Hash256> roots;
    std::optional<Hash256> last;
    Hash256 list_root;
  };
  const Case cases[] = {
      {0, {}, std::nullopt, H("64b6766f45e3f52c58bcab276c100e88844cc08bcc7db6ebcf953df5d01ead59")},
      {1,
       {H("9d70bbf26209473460bb1ffb8713f37278bd4db012d6a41bb754b87983f2dd73")},
       H("9d70bbf26209473460bb1ffb8713f37278bd4db012d6a41bb754b87983f2dd73"),
       H("10e1e9e14d2e2655decb9f2cd7af1e0fd8b0a1dcb6f332ae8de59fdb0ce4b727")},
      // The 1024th push closes the chunk, so finishing adds nothing.
      {1024, {FULL}, std::nullopt,
       H("d0d57f8512deb3fdc47dba5387ce8be7df716d15ace9c97bde8109d4c40670d6")},
      {1025,
       {FULL, H("2c4d35cf06136bd9858af88aed24ad12d9ff1e7915c8007fe2eb68238fd096b6")},
       H("2c4d35cf06136bd9858af88aed24ad12d9ff1e7915c8007fe2eb68238fd096b6"),
       H("fd38cb0e6e37905900ca13d3f66bb0c0bd3c886c9b5f599c7a7872a429b7cd4c")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    ChunkedListFinish f = build(c.count);
    EXPECT_EQ(f.list.item_count, c.count);
    EXPECT_EQ(f.list.chunk_roots, c.roots);
    EXPECT_EQ(f.last_root, c.last);
    // The list root is taken under a tag of its own, not the one the builder gets for chunks.
    EXPECT_EQ(chunked_list_root(f.list, tags::STAKE_REST_V2()), c.list_root);
  }
}

TEST(ChunkedList, PushReturnsEachClosedChunk) {
  std::vector<std::optional<Hash256>> pushed;
  build(1025, &pushed);
  ASSERT_EQ(pushed.size(), 1025u);
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    // Index 1023 is the 1024th push. Item 1024 opens a second chunk, whose root comes from
    // finishing and so isn't in `pushed`.
    if (i == 1023)
      EXPECT_EQ(pushed[i], FULL);
    else
      EXPECT_FALSE(pushed[i].has_value()) << i;
  }
}

TEST(ChunkedList, Codec) {
  ChunkedList list = build(1025).list;
  Encoder e;
  write_chunked_list(list, e);
  // Two u32 counts, then two roots of 32 bytes.
  EXPECT_EQ(e.size(), 8u + 64u);
  auto back = decode_exact(e.bytes(), read_chunked_list);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, list);

  struct Bad {
    const char* hex_prefix;  // followed by 32 zero bytes per claimed root where needed
    std::size_t roots;
    DecodeError want;
  };
  // Each prefix is the item count and then the chunk count, little-endian: 01040000 is 1025, which
  // needs two roots. The claim of 8193 roots is refused as too long with none following, so the
  // limit is checked before the roots are read.
  const Bad bad[] = {
      {"00000000" "01000000", 1, DecodeError::invalid_value("chunk count")},   // 0 items, 1 root
      {"01040000" "01000000", 1, DecodeError::invalid_value("chunk count")},   // 1025 items, 1 root
      {"00000000" "01200000", 0, DecodeError::too_long(8193, 8192)},
      {"01000000" "01000000", 0, DecodeError::unexpected_end()},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.hex_prefix);
    Bytes in = test::unhex(b.hex_prefix);
    in.resize(in.size() + 32 * b.roots);
    auto r = decode_exact(in, read_chunked_list);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), b.want);
  }
  // The largest opening: 8,388,608 items in 8,192 roots.
  Bytes max = test::unhex("00008000" "00200000");
  // Both counts are at their limit: 8192 roots x 1024 items = 8,388,608.
  max.resize(max.size() + 32 * 8192);
  EXPECT_TRUE(decode_exact(max, read_chunked_list).ok());
}

}  // namespace
}  // namespace qmar
