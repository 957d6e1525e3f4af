#include "consensus/merkle.h"

#include <gtest/gtest.h>

#include <vector>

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
  for (const Case& c : cases) EXPECT_EQ(merkle_root(items(c.n)), c.root) << c.n;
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
