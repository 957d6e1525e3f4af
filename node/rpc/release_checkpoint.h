// The release checkpoint: a voter period's start of the active chain that is final, or deep
// enough, written as the two parameter-record fields a later release carries
// (assumed_checkpoint and min_chain_work) so that a node starting fresh cannot be talked
// onto another chain below it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/hash.h"
#include "common/result.h"
#include "common/uint256.h"
#include "consensus/stake_root.h"
#include "node/rpc/dispatch.h"

namespace qmar {
class Node;
namespace chain {
struct Chain;
}
}  // namespace qmar

namespace qmar::rpc {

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
// start, else the highest one at least 100 blocks below the tip. The caller holds the chain
// lock. A refusal is its text.
Result<ReleaseCheckpoint, std::string> pick_release_checkpoint(const chain::Chain& chain,
                                                               std::optional<std::uint64_t> height);

// Eight "0x" + 16 hex digits, least significant limb first.
std::array<std::string, 8> format_work_limbs(const U512& work);
// The nineteen lines of the two parameter-record fields.
std::string release_checkpoint_text(const ReleaseCheckpoint& c);

CallResult get_release_checkpoint(Node& node, std::optional<std::uint64_t> height);

}  // namespace qmar::rpc
