/*
 * Binds the listener's call table to the P2Pool functions, with the shared state captured by the
 * calls that need it.
 */
#include "node/rpc/merge_mining_methods.h"

#include <memory>

#include "node/merge_mining/p2pool.h"

namespace qmar::rpc {

MergeMiningCalls p2pool_merge_mining_calls() {
  // Each table gets a fresh state, freed with the last lambda holding it. A solution is checked
  // against the same state that get_aux_block was given.
  auto state = std::make_shared<mining::P2PoolState>();
  MergeMiningCalls calls;
  calls.get_chain_id = [](Node& node) -> Result<Json, std::string> { return mining::p2pool_chain_id(node.params); };
  calls.get_aux_block = [state](Node& node, const Json& params) {
    return mining::p2pool_aux_block(node, *state, params);
  };
  calls.submit_solution = [state](Node& node, const Json& params, const IpAddress& client, bool local_exempt) {
    return mining::p2pool_submit_solution(node, *state, params, client, local_exempt);
  };
  calls.aux_blob_is_cached = [state](Node&, const Json& params) {
    return mining::p2pool_aux_blob_is_cached(*state, params);
  };
  return calls;
}

}  // namespace qmar::rpc
