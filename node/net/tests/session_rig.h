// A node and one registered peer without a connection, for the session loop's and the
// serving tests: what the session sends stays in the peer's send queue, where the test
// reads it back as messages.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "node/chain/chain_load.h"
#include "node/chain/memory_store.h"
#include "node/net/node.h"
#include "node/net/peer.h"
#include "node/net/tests/net_fixture.h"
#include "platform/clock.h"
#include "wire/frame.h"
#include "wire/message.h"

namespace qmar::test {

// The messages queued for the peer, oldest first; the queue is left empty.
inline std::vector<Message> drain_messages(Peer& peer) {
  std::vector<Message> out;
  while (peer.send_queue.queued_frames() > 0) {
    std::optional<Bytes> frame = peer.send_queue.next();
    if (!frame || frame->size() < FrameHeader::SIZE) break;
    ByteArray<FrameHeader::SIZE> head{};
    std::copy(frame->begin(), frame->begin() + FrameHeader::SIZE, head.begin());
    const FrameHeader header = FrameHeader::decode(head);
    Result<Message, WireError> m =
        decode_message(header.type_code, ByteSpan(*frame).subspan(FrameHeader::SIZE), peer.protocol);
    if (m.ok()) out.push_back(std::move(m).value());
  }
  return out;
}

// The queued messages of kind T.
template <class T>
std::vector<T> messages_of(const std::vector<Message>& messages) {
  std::vector<T> out;
  for (const Message& m : messages)
    if (const T* body = m.get_if<T>()) out.push_back(*body);
  return out;
}

inline std::shared_ptr<Peer> make_peer(const SocketAddress& address, bool inbound = true, std::uint32_t protocol = 31,
                                       bool client = false) {
  PeerInit init;
  init.address = address;
  init.inbound = inbound;
  init.protocol = protocol;
  init.client = client;
  return std::make_shared<Peer>(std::move(init));
}

// A regtest chain of the genesis block alone, loaded as the node loads its store (the block
// index holds genesis).
inline chain::Chain loaded_genesis_chain(const NetworkParams& params = regtest_params()) {
  return chain::load_chain_state(std::make_unique<chain::MemoryStore>(), params).value();
}

struct NodeRig {
  ManualClock clock{1'800'000'000};
  std::shared_ptr<Node> node;

  explicit NodeRig(chain::Chain chain) {
    NodeOptions options;
    options.clock = &clock;
    options.log = [this](std::string_view line) { log.emplace_back(line); };
    StaticKeypair key = derive_static_keypair(X25519Secret{7});
    node = new_node(std::move(chain), key, options).value();
  }
  NodeRig() : NodeRig(loaded_genesis_chain()) {}

  // Registers a peer record under `id`.
  std::shared_ptr<Peer> add_peer(std::uint64_t id, std::uint8_t last_byte = 2, bool inbound = true,
                                 std::uint32_t protocol = 31, bool client = false) {
    auto peer = make_peer(SocketAddress::ipv4({10, 0, 0, last_byte}, 4000), inbound, protocol, client);
    MutexLock lock(node->peers_mutex);
    node->peers.emplace(id, peer);
    return peer;
  }

  std::vector<std::string> log;
};

}  // namespace qmar::test
