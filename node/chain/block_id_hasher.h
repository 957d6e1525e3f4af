// The hash of block ids for the chain's hashed containers.
#pragma once

#include <cstddef>

#include "common/hash.h"

namespace qmar::chain {

// Block ids hashed with a key drawn once per process, so that nobody can choose ids that
// crowd one bucket of the index.
struct BlockIdHasher {
  std::size_t operator()(const Hash256& id) const noexcept;
};

}  // namespace qmar::chain
