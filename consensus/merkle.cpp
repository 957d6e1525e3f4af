#include "consensus/merkle.h"

#include <cstring>

#include "common/sha256_lanes.h"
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

static_assert(sizeof(Hash256) == 32, "a level's nodes lie back to back, two of them a 64-byte pair");

// Where the processor has SHA instructions (common/sha256_lanes.h) a level's hashes go two
// at a time from the tags' midstates: every node of a level is independent of the others.
// The roots are the same bit for bit as hashing each node through tagged_hash.
struct TagStates {
  Sha256State leaf, node;
};

Sha256State tag_state(const HashTag& tag) {
  const Hash256 t = sha256(as_bytes(tag.name()));
  std::uint8_t prefix[64];
  std::memcpy(prefix, t.data(), 32);
  std::memcpy(prefix + 32, t.data(), 32);
  return sha256_state_after(SHA256_INITIAL_STATE, prefix);
}

const TagStates& tag_states() {
  static const TagStates states{tag_state(tags::MERKLE_LEAF()), tag_state(tags::MERKLE_NODE())};
  return states;
}

std::vector<Hash256> leaf_level(std::span<const Hash256> items) {
  std::vector<Hash256> level;
  if (sha256_lanes_on()) {
    level.resize(items.size());
    sha256_after_32s(tag_states().leaf, 1, reinterpret_cast<const std::uint8_t*>(items.data()),
                     reinterpret_cast<std::uint8_t*>(level.data()), items.size());
    return level;
  }
  level.reserve(items.size());
  for (const Hash256& item : items) level.push_back(merkle_leaf_hash(item));
  return level;
}

}  // namespace

void merkle_level_up(std::vector<Hash256>& level) {
  const std::size_t n = level.size();
  if (n < 2) return;
  const std::size_t pairs = n / 2;
  if (sha256_lanes_on()) {
    // The new node i lands on the old node i, already read as half of pair i / 2.
    std::uint8_t* const nodes = reinterpret_cast<std::uint8_t*>(level.data());
    sha256_after_64s(tag_states().node, 1, nodes, nodes, pairs);
  } else {
    for (std::size_t i = 0; i < pairs; ++i) level[i] = merkle_node_hash(level[2 * i], level[2 * i + 1]);
  }
  if (n % 2 == 1) level[pairs] = level[n - 1];
  level.resize(pairs + n % 2);
}

Hash256 merkle_root(std::span<const Hash256> items) {
  if (items.empty()) return Hash256::zero();
  std::vector<Hash256> level = leaf_level(items);
  while (level.size() > 1) merkle_level_up(level);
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
    merkle_level_up(level);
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
    merkle_level_up(level);
    i /= 2;
  }
  return path;
}

}  // namespace qmar
