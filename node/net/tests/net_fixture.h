// Small fixtures of the node's connection tests.
#pragma once

#include <memory>

#include "consensus/genesis.h"
#include "consensus/params.h"
#include "node/chain/chain.h"
#include "node/chain/memory_store.h"
#include "node/net/node.h"
#include "node/net/peer.h"

namespace qmar {

// A chain of the network's genesis block alone, over a store in memory.
inline chain::Chain genesis_chain(const NetworkParams& params = regtest_params()) {
  chain::Chain c(std::make_unique<chain::MemoryStore>(), params);
  c.active.push_back(genesis_block_id(params));
  return c;
}

// A peer at 10.0.0.`id`:1 on protocol 31, in the node's table as a finished opening leaves
// it, with no session or writer behind it.
inline std::shared_ptr<Peer> add_registered_peer(Node& node, std::uint64_t id, bool client = false) {
  PeerInit init;
  init.address = SocketAddress::ipv4({10, 0, 0, static_cast<std::uint8_t>(id)}, 1);
  init.client = client;
  init.protocol = 31;
  auto peer = std::make_shared<Peer>(std::move(init));
  MutexLock lock(node.peers_mutex);
  node.peers.emplace(id, peer);
  return peer;
}

}  // namespace qmar
