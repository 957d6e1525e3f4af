// The merkle tree over 32-byte items. Leaves are always hashed ("QMAR/merkle/leaf"), so an
// item is never taken for an inner node; an odd last node moves up unchanged instead of being
// paired with itself, so no two item lists of different lengths share a root the way a
// duplicated last node allows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/hash.h"

namespace qmar {

Hash256 merkle_leaf_hash(const Hash256& item);
Hash256 merkle_node_hash(const Hash256& left, const Hash256& right);

// Replaces a level of the tree by the next one up: node i from nodes 2i and 2i + 1, an odd
// last node moved up unchanged. One node stays as it is.
void merkle_level_up(std::vector<Hash256>& level);

// Root of a list of items; 32 zero bytes for none.
Hash256 merkle_root(std::span<const Hash256> items);

// The path proving item `index`: at every level with more than one node, the sibling at
// i XOR 1 when it exists, then i /= 2. Absent when `index` is not below the item count.
std::optional<std::vector<Hash256>> merkle_branch(std::span<const Hash256> items,
                                                  std::size_t index);

// The left siblings of item `index`'s node at every level where that node has an odd index,
// bottom first. With the nodes to its right this is enough to rebuild the root. Empty when
// `index` is not below the item count.
std::vector<Hash256> merkle_left_path(std::span<const Hash256> items, std::size_t index);

}  // namespace qmar
