// Small fixtures of the node's connection tests.
#pragma once

#include <memory>

#include "consensus/genesis.h"
#include "consensus/params.h"
#include "node/chain/chain.h"
#include "node/chain/memory_store.h"

namespace qmar {

// A chain of the network's genesis block alone, over a store in memory.
inline chain::Chain genesis_chain(const NetworkParams& params = regtest_params()) {
  chain::Chain c(std::make_unique<chain::MemoryStore>(), params);
  c.active.push_back(genesis_block_id(params));
  return c;
}

}  // namespace qmar
