// The methods that make the node act: offer a transaction, hand in a mined block, give out
// a template, mine on regtest, switch to the branch of a conflicting final checkpoint, dial
// a peer; and the merge-mining calls of SHA-256d and Scrypt pools. Each reads its already
// parsed parameters, calls the node's services (which take the locks) and builds the answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/hash.h"
#include "node/rpc/dispatch.h"

namespace qmar::rpc {

CallResult send_raw_transaction(Node& node, std::string_view hex);
CallResult submit_block(Node& node, std::string_view hex);
CallResult get_block_template(Node& node, const Hash256& payout_lock, std::uint8_t algo);
CallResult generate_to_address(Node& node, std::uint64_t count, const Hash256& payout_lock);
CallResult choose_final_branch(Node& node, const Hash256& id);
CallResult add_node(const std::shared_ptr<Node>& node, std::string_view address);

// getauxblock (no parameters) and createauxblock.
CallResult rpc_create_aux_block(Node& node, const Hash256& payout_lock, std::uint8_t algo);
// submitauxblock, and getauxblock with a hash and an auxpow: the whole parameter array.
CallResult rpc_submit_aux_block(Node& node, const Params& params);

}  // namespace qmar::rpc
