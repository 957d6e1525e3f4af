// What the RPC server asks of the node beyond plain chain reads: the operator's switch to
// the branch of a conflicting final checkpoint, the long-offline warning and the block-time
// clock check. Each takes the node's locks in their order, so callers never hold a pool
// or the peers map themselves. (The stop request is request_stop, beside the node.)
#pragma once

#include <cstdint>
#include <optional>

#include "common/hash.h"
#include "common/result.h"
#include "node/chain/chain_error.h"
#include "node/net/clock_check.h"
#include "node/net/node.h"

namespace qmar {

// choosefinal: moves the chain onto the branch of the conflicting final checkpoint that
// holds `id`, brings the mempool, the rejected set and the finality pools in step, and
// announces the new tip to every peer. The chain's refusal comes back unchanged and nothing
// else changes.
Status<chain::ChainError> choose_final(Node& node, const Hash256& id)
    EXCLUDES(node.chain_mutex, node.mempool_mutex, node.peers_mutex);

// Whether the best height known (the tip, or a peer's headers) lies further above the last
// final checkpoint than the stake could have turned over in: then this node may have been
// led onto another chain while it was away. Once true it stays true for the process.
bool offline_too_long(Node& node) EXCLUDES(node.chain_mutex);
// The rule itself: false without a final checkpoint (height 0).
bool offline_window_passed(std::uint64_t final_height, std::uint64_t window, std::uint64_t tip_height,
                           std::uint64_t best_header_height);

// The clock check of the current samples now: the smallest lag when block times trail.
ClockLag clock_lag_seconds(const Node& node);

}  // namespace qmar
