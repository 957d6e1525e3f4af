// Not built: scripts/check-thread-safety --self-test compiles this file and expects both
// faults below to be reported, which shows that the check can fail.
#include "node/net/node.h"

namespace qmar {

// A read of the peers map without the peers lock.
std::size_t count_without_lock(Node& node) { return node.peers.size(); }

// The chain lock taken while the peers lock is held.
void chain_inside_peers(Node& node) {
  MutexLock peers(node.peers_mutex);
  MutexLock chain(node.chain_mutex);
}

}  // namespace qmar
