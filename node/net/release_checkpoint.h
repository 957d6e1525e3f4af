// The release checkpoint: the block of the node's own active chain that the next release's
// assumed checkpoint should name, a voter period's start that is final or at least 100
// blocks deep. Read under the caller's chain lock; nothing changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/hash.h"
#include "common/result.h"
#include "common/uint256.h"
#include "consensus/stake_root.h"
#include "node/chain/chain.h"

namespace qmar {

inline constexpr std::uint64_t CHECKPOINT_MIN_DEPTH = 100;

struct ReleaseCheckpoint {
  U512 chain_work;
  Hash256 block_id;
  std::string network;
  std::uint64_t height = 0;
  std::uint64_t issued = 0;
  std::uint64_t tip_height = 0;
  std::uint64_t final_bound = 0;  // min(tip height, finalized height)
  StakeRoot stake_root;
  bool is_final = false;
};

struct CheckpointHeight {
  std::uint64_t height = 0;
  bool is_final = false;
  friend bool operator==(const CheckpointHeight&, const CheckpointHeight&) = default;
};

// The rules of the choice alone: a requested height must be a voter period's start at or
// below the tip, and final or at least 100 blocks deep.
Result<CheckpointHeight, std::string> choose_checkpoint_height(std::uint64_t tip, std::uint64_t final_height,
                                                               std::uint64_t period,
                                                               std::optional<std::uint64_t> requested);

// The height when given (tested against the rules), else the highest final voter-period
// start, else the highest one at least 100 blocks below the tip. The final height is the
// chain's finalized height (the tip's own finalized checkpoint counts). A refusal is its
// text.
Result<ReleaseCheckpoint, std::string> pick_release_checkpoint(chain::Chain& chain,
                                                               std::optional<std::uint64_t> height);

}  // namespace qmar
