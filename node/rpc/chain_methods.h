// The block and chain queries of the main listener, each read under the node's chain lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/uint256.h"
#include "node/chain/meta_records.h"

#include "node/rpc/dispatch.h"

namespace qmar {
class Node;
}

namespace qmar::rpc {

CallResult get_block_count(Node& node);
CallResult get_best_block_hash(Node& node);
CallResult get_block_hash(Node& node, std::uint64_t height);
CallResult get_blockchain_info(Node& node);

// The warning of a stored conflicting-final-checkpoint record.
std::string format_conflicting_finality_warning(const chain::FinalityConflict& conflict);

// One warning per upgrade bit that recent blocks signal and no deployment this node knows
// claims, in the order the bits come.
std::vector<std::string> upgrade_warnings(const std::vector<std::uint8_t>& bits);

// The warning texts of getblockchaininfo.
inline constexpr const char* LONG_OFFLINE_WARNING =
    "This wallet was offline a long time: make sure you're on the real Quillmar network. A newer release "
    "carries a recent checkpoint that settles it.";

// 128 lower-case hex digits, most significant first.
std::string chain_work_hex(const U512& work);

}  // namespace qmar::rpc
