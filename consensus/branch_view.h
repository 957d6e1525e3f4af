// The chain's view of one branch, as the finality rules read it: the id and the stored
// work hash of the branch's block at a height. The chain implements it over its block
// index; tests implement it over a plain list.
#pragma once

#include <cstdint>
#include <optional>

#include "common/hash.h"

namespace qmar {

class BranchView {
 public:
  virtual ~BranchView() = default;
  // The id of the branch's block at `height`; nothing above the tip or when not indexed.
  virtual std::optional<Hash256> branch_ancestor_id(std::uint64_t height) const = 0;
  // The work hash stored for the branch's block at `height`; nothing when there is none.
  virtual std::optional<Hash256> branch_work_hash_at(std::uint64_t height) const = 0;
};

}  // namespace qmar
