// A node over a chain in memory on the fixture's network, fed with blocks a ChainFixture
// mines on a chain of its own: the two chains hold the same blocks, so the fixture's wallet
// can pay from coins the node knows. Peers are records without connections: what relay
// queues for them stays queued.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "node/chain/chain_load.h"
#include "node/chain/memory_store.h"
#include "node/net/block_intake.h"
#include "node/net/node.h"
#include "platform/clock.h"
#include "testing/chain/chain_fixture.h"
#include "transport/encrypted_connection.h"
#include "wire/frame.h"

namespace qmar::test {

struct IntakeRig {
  ChainFixture source{FixtureStore::memory};
  ManualClock clock{0};
  std::shared_ptr<Node> node;
  std::vector<std::string> log;
  std::mutex log_mutex;

  IntakeRig() {
    auto chain = chain::load_chain_state(std::make_unique<chain::MemoryStore>(), fixture_params());
    StaticKeypair key = derive_static_keypair(X25519Secret{7});
    NodeOptions options;
    options.clock = &clock;
    options.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    };
    node = new_node(std::move(chain).value(), key, options).value();
  }

  std::shared_ptr<Peer> add_peer(std::uint64_t id, bool client = false, std::uint32_t protocol = 31) {
    PeerInit init;
    init.address = SocketAddress::ipv4({10, 0, 0, static_cast<std::uint8_t>(id)}, 1);
    init.client = client;
    init.protocol = protocol;
    auto peer = std::make_shared<Peer>(std::move(init));
    MutexLock lock(node->peers_mutex);
    node->peers.emplace(id, peer);
    return peer;
  }

  // Mines a block on the fixture and sets the clock to its time.
  Block mine(const BlockContents& contents = {}) {
    Block block = source.mine(contents);
    clock.set_unix_seconds(block.header.time);
    return block;
  }
  // Mines `n` blocks on the fixture and gives each to the node.
  void feed(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      auto accepted = accept_block(*node, mine(), std::nullopt);
      if (!accepted.ok()) throw std::runtime_error(accepted.error().text());
    }
  }

  std::size_t pool_size() {
    MutexLock lock(node->mempool_mutex);
    return node->mempool.size();
  }
  bool pooled(const Hash256& txid) {
    MutexLock lock(node->mempool_mutex);
    return node->mempool.entry(txid) != nullptr;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(log_mutex);
    return log;
  }
};

// The kinds of the frames queued for a peer, oldest first; the queue is emptied.
inline std::vector<MessageKind> drain_kinds(Peer& peer) {
  std::vector<MessageKind> out;
  while (peer.send_queue.queued_frames() > 0) {
    auto frame = peer.send_queue.next();
    if (!frame || frame->size() < FrameHeader::SIZE) break;
    if (auto kind = kind_of_type_code((*frame)[4])) out.push_back(*kind);
  }
  return out;
}

}  // namespace qmar::test
