#include "consensus/merkle.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/sha256_lanes.h"

// Expected hashes come from testdata/block_vectors.py (Python hashlib).

namespace qmar {
namespace {

Hash256 H(std::string_view text) { return *parse_hash_hex(text); }

// Item i (from 1) is 32 bytes of the value i.
std::vector<Hash256> items(std::size_t n) {
  std::vector<Hash256> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i].bytes.fill(static_cast<std::uint8_t>(i + 1));
  return out;
}

const Hash256 L0 = H("9b42f734776ad75686bc4004a62816ef972c580643420f80760e815eca882438");
const Hash256 L3 = H("71d31de93acc6873dd2d0829e75f5a0f662ef8663102442cd4f0f1ebf12aec49");
const Hash256 L4 = H("947c40f4da8f729e22e408f0382a00de22075d5918016eafd3b33a74fd908207");
const Hash256 N01 = H("20ac715832d192d979bd7e45fe1ba662b0de3763ec50bd4e626d2d431cf5f457");
const Hash256 N0123 = H("0e4bde3724ccf19bd3f9479ff8d8d75eff50a46e292cba997bc3ffc84cda574a");

TEST(Merkle, Roots) {
  struct Case {
    std::size_t n;
    Hash256 root;
  };
  const Case cases[] = {
      {0, Hash256::zero()},
      {1, L0},  // the leaf hash, never the bare item
      {2, N01},
      // node(node(leaf0, leaf1), leaf2): the odd last node moves up unpaired.
      {3, H("3b4ad7775f07723da75eee391de1f5c2e41837a807fadd6ae9e71721e461ef65")},
      {5, H("bc094bbb584e47581ecaa441ae096c7cfe9121dde694b105e7c12e3964344f76")},
      {7, H("f77fd5e77bab47b2d2c477c99b370f267213cbac8ec3b7587fabc0cbced2b8ef")},
  };
  // Both forms: the processor's SHA lanes where it has them, and the portable one.
  for (const bool portable : {false, true}) {
    std::optional<PortableHashingOnThisThread> keep;
    if (portable) keep.emplace();
    for (const Case& c : cases) EXPECT_EQ(merkle_root(items(c.n)), c.root) << c.n << (portable ? " portable" : "");
  }
}

// The tree one node at a time through tagged_hash, as written down: the reference the
// forms that hash a level's nodes side by side must equal for every input.
Hash256 root_one_node_at_a_time(const std::vector<Hash256>& items) {
  if (items.empty()) return Hash256::zero();
  std::vector<Hash256> level;
  for (const Hash256& item : items) level.push_back(merkle_leaf_hash(item));
  while (level.size() > 1) {
    std::vector<Hash256> up;
    for (std::size_t i = 0; i < level.size(); i += 2)
      up.push_back(i + 1 < level.size() ? merkle_node_hash(level[i], level[i + 1]) : level[i]);
    level = std::move(up);
  }
  return level[0];
}

// Distinct items (hashes of their index), so that two nodes swapped within a pair of lanes,
// a lane's node written over one not yet read, or a level cut one node short or long changes
// the root: tree sizes from none through a few thousand, odd and even, powers of two and
// either side of them. Branches and left paths go through the same levels.
TEST(Merkle, BothFormsEqualOneNodeAtATime) {
  const std::size_t sizes[] = {0,  1,  2,  3,   4,   5,   6,   7,   8,    9,    15,   16,   17,   31,  32,
                               33, 63, 64, 65,  100, 127, 128, 129, 255,  256,  257,  511,  512,  513, 1000,
                               1023, 1024, 1025, 2047, 2048, 2049, 3001, 4095, 4096, 4097};
  for (const std::size_t n : sizes) {
    std::vector<Hash256> list(n);
    for (std::size_t i = 0; i < n; ++i) list[i] = sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(&i), sizeof i));
    const Hash256 want = root_one_node_at_a_time(list);
    const std::size_t last = n == 0 ? 0 : n - 1;
    const auto branch = merkle_branch(list, last);
    const auto left = merkle_left_path(list, last);
    for (const bool portable : {false, true}) {
      SCOPED_TRACE(testing::Message() << n << " items" << (portable ? ", portable" : ""));
      std::optional<PortableHashingOnThisThread> keep;
      if (portable) keep.emplace();
      EXPECT_EQ(merkle_root(list), want);
      if (portable) {
        EXPECT_EQ(merkle_branch(list, last), branch);
        EXPECT_EQ(merkle_left_path(list, last), left);
      }
    }
  }
}

// A level up by itself: nothing to do for none or one node, an odd last node moved up.
TEST(Merkle, LevelUp) {
  for (const bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable" : "lanes");
    std::optional<PortableHashingOnThisThread> keep;
    if (portable) keep.emplace();
    std::vector<Hash256> none;
    merkle_level_up(none);
    EXPECT_TRUE(none.empty());
    std::vector<Hash256> one = {L0};
    merkle_level_up(one);
    EXPECT_EQ(one, std::vector<Hash256>{L0});
    std::vector<Hash256> five = {L0, L3, L4, N01, N0123};
    merkle_level_up(five);
    EXPECT_EQ(five, (std::vector<Hash256>{merkle_node_hash(L0, L3), merkle_node_hash(L4, N01), N0123}));
  }
}

TEST(Merkle, DuplicatedLastItemChangesTheRoot) {
  auto three = items(3);
  auto four = three;
  four.push_back(three[2]);
  EXPECT_NE(merkle_root(three), merkle_root(four));
}

TEST(Merkle, Branches) {
  struct Case {
    std::size_t n, index;
    std::optional<std::vector<Hash256>> branch;
  };
  const Case cases[] = {
      {1, 0, std::vector<Hash256>{}},
      {5, 2, std::vector<Hash256>{L3, N01, L4}},
      {5, 4, std::vector<Hash256>{N0123}},  // no sibling on the two lower levels
      {5, 5, std::nullopt},
      {0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << "/" << c.index);
    EXPECT_EQ(merkle_branch(items(c.n), c.index), c.branch);
  }
}

TEST(Merkle, LeftPaths) {
  struct Case {
    std::size_t n, index;
    std::vector<Hash256> path;
  };
  const Case cases[] = {
      {5, 1, {L0}},     // one transaction, no extensions: the coinbase's leaf hash
      {7, 2, {N01}},    // two transactions with extensions: the node over leaves 0 and 1
      {5, 4, {N0123}},
      {5, 0, {}},
      {3, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << "/" << c.index);
    EXPECT_EQ(merkle_left_path(items(c.n), c.index), c.path);
  }
}

}  // namespace
}  // namespace qmar
