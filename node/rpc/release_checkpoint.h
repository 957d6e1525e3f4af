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
#include "node/net/release_checkpoint.h"
#include "node/rpc/dispatch.h"

namespace qmar {
class Node;
namespace chain {
struct Chain;
}
}  // namespace qmar

namespace qmar::rpc {

// The pick itself is the node's (node/net/release_checkpoint.h); this file writes it out.
using qmar::CHECKPOINT_MIN_DEPTH;
using qmar::CheckpointHeight;
using qmar::ReleaseCheckpoint;
using qmar::choose_checkpoint_height;
using qmar::pick_release_checkpoint;

// Eight "0x" + 16 hex digits, least significant limb first.
std::array<std::string, 8> format_work_limbs(const U512& work);
// The nineteen lines of the two parameter-record fields.
std::string release_checkpoint_text(const ReleaseCheckpoint& c);

CallResult get_release_checkpoint(Node& node, std::optional<std::uint64_t> height);

}  // namespace qmar::rpc
