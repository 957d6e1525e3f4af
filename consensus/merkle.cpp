#include "consensus/merkle.h"

#include <cstring>

#include "common/tags.h"

namespace qmar {

Hash256 merkle_leaf_hash(const Hash256& item) {
  return tagged_hash(tags::MERKLE_LEAF(), item.span());
}

Hash256 merkle_node_hash(const Hash256& left, const Hash256& right) {
  std::uint8_t pair[64];
  std::memcpy(pair, left.data(), 32);
  std::memcpy(pair + 32, right.data(), 32);
  return tagged_hash(tags::MERKLE_NODE(), ByteSpan(pair, 64));
}

namespace {

std::vector<Hash256> leaf_level(std::span<const Hash256> items) {
  std::vector<Hash256> level;
  level.reserve(items.size());
  for (const Hash256& item : items) level.push_back(merkle_leaf_hash(item));
  return level;
}

// Replaces `level` by the next level up, in place: node i of the next level is built from
// nodes 2i and 2i+1, which are never read again after it is written.
void reduce_level(std::vector<Hash256>& level) {
  const std::size_t n = level.size();
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; i += 2, ++out)
    level[out] = (i + 1 < n) ? merkle_node_hash(level[i], level[i + 1]) : level[i];
  level.resize(out);
}

}  // namespace

Hash256 merkle_root(std::span<const Hash256> items) {
  if (items.empty()) return Hash256::zero();
  std::vector<Hash256> level = leaf_level(items);
  while (level.size() > 1) reduce_level(level);
  return level[0];
}

std::optional<std::vector<Hash256>> merkle_branch(std::span<const Hash256> items,
                                                  std::size_t index) {
  if (index >= items.size()) return std::nullopt;
  std::vector<Hash256> path;
  std::vector<Hash256> level = leaf_level(items);
  std::size_t i = index;
  while (level.size() > 1) {
    const std::size_t sibling = i ^ 1;
    if (sibling < level.size()) path.push_back(level[sibling]);
    reduce_level(level);
    i /= 2;
  }
  return path;
}

std::vector<Hash256> merkle_left_path(std::span<const Hash256> items, std::size_t index) {
  std::vector<Hash256> path;
  if (index >= items.size()) return path;
  std::vector<Hash256> level = leaf_level(items);
  std::size_t i = index;
  while (level.size() > 1) {
    if (i % 2 == 1) path.push_back(level[i - 1]);
    reduce_level(level);
    i /= 2;
  }
  return path;
}

}  // namespace qmar
