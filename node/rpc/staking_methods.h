// The staking and helper-node queries of the main listener: the node's identity key, the
// staking figures, a voter period's stake root, the helper-node registry with what each
// node holds and claims, this node's own helper-node signer, and the votes pooled for the
// tip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "consensus/delegation_records.h"
#include "consensus/stake.h"
#include "node/net/helper_node_slot.h"
#include "node/rpc/dispatch.h"

namespace qmar {
class Node;
}

namespace qmar::rpc {

CallResult get_node_key(Node& node);
CallResult get_stake_info(Node& node);
CallResult get_stake_root(Node& node, std::uint64_t height);
CallResult get_service_nodes(Node& node);
CallResult get_service_info(Node& node);
// The block votes pooled for the tip, in the pool's order: what this node would relay and
// put into its next block, whatever the template takes of them.
CallResult get_pooled_votes(Node& node);

// What the stakes hold and claim of one registered node.
struct ServiceNodeTotals {
  std::uint64_t self_units = 0;
  std::uint64_t claimed_units = 0;
  std::uint64_t delegated_stakes = 0;
  std::uint64_t pending_stakes = 0;
  friend bool operator==(const ServiceNodeTotals&, const ServiceNodeTotals&) = default;
};

// The "nodes" array over the registry (in key order) and every stake, with the stakes'
// delegation entries.
Json service_nodes_array(const std::vector<std::pair<PublicKey33, HelperNodeRecord>>& nodes,
                         const std::vector<std::pair<OutPoint, DelegationEntry>>& entries,
                         const std::vector<StakeEntry>& stakes, std::string_view address_prefix);

// The object of getserviceinfo from the signer's counters at Unix time `now`.
Json service_info_object(const HelperNodeCounters& counters, std::uint64_t now);

// Bytes as text, each invalid UTF-8 sequence (its longest start that could still have been
// valid, or one byte) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qmar::rpc
