/*
 * Two kinds of function work here: selectors that turn the peer map into a list, and senders that
 * queue one frame to that list. The senders hold peers_mutex just while selecting and push after
 * it is released; the shared pointers in the list keep a peer alive if it leaves the map
 * meanwhile. A refused push is logged and doesn't stop the pushes to the peers after it.
 */
#include "node/net/relay.h"

#include "wire/frame.h"

namespace qmar {

std::vector<std::shared_ptr<Peer>> select_relay_peers(const PeersMap& peers, std::optional<std::uint64_t> origin,
                                                      bool block_ids) {
  std::vector<std::shared_ptr<Peer>> out;
  // Every relay goes to nearly every peer: one allocation rather than the vector's growth.
  out.reserve(peers.size());
  for (const auto& [id, peer] : peers) {
    // With no origin nobody is skipped for it; with one, the peer that sent the message doesn't
    // get it back.
    if (origin && *origin == id) continue;
    if (peer->client && !block_ids) continue;
    out.push_back(peer);
  }
  return out;
}

std::vector<std::shared_ptr<Peer>> select_gossip_peers(const PeersMap& peers, std::uint64_t sender) {
  std::vector<std::shared_ptr<Peer>> out;
  for (const auto& [id, peer] : peers)
    if (id != sender && !peer->client) out.push_back(peer);
  return out;
}

std::vector<std::shared_ptr<Peer>> peers_with_ids(const PeersMap& peers, const std::vector<std::uint64_t>& ids) {
  std::vector<std::shared_ptr<Peer>> out;
  // An id with no registered peer is skipped; the result keeps the order of ids, repeats included.
  for (std::uint64_t id : ids)
    if (auto it = peers.find(id); it != peers.end()) out.push_back(it->second);
  return out;
}

PushOutcome relay_to_peer(Node& node, Peer& peer, SharedFrame frame) {
  const PushOutcome outcome = queue_frame(peer, std::move(frame));
  if (outcome == PushOutcome::Refused)
    node.log("closing the connection to " + node.peer_for_log(peer.address) +
             ": its send queue would pass 12 MiB\n");
  return outcome;
}

void relay_frame(Node& node, ByteSpan frame, bool block_ids, std::optional<std::uint64_t> origin) {
  // The span is copied once into an owned buffer, since queues may hold the frame after the
  // caller's bytes are gone.
  relay_frame(node, std::make_shared<const Bytes>(frame.begin(), frame.end()), block_ids, origin);
}

void relay_frame(Node& node, SharedFrame frame, bool block_ids, std::optional<std::uint64_t> origin) {
  std::vector<std::shared_ptr<Peer>> chosen;
  {
    MutexLock lock(node.peers_mutex);
    chosen = select_relay_peers(node.peers, origin, block_ids);
  }
  // Pushes never wait; a refused one closes that peer.
  for (const std::shared_ptr<Peer>& peer : chosen) (void)relay_to_peer(node, *peer, frame);
}

Status<WireError> relay_message(Node& node, const Message& message, std::optional<std::uint64_t> origin) {
  const bool block_ids = message.kind() == MessageKind::BlockIds;
  std::vector<std::shared_ptr<Peer>> chosen;
  {
    MutexLock lock(node.peers_mutex);
    chosen = select_relay_peers(node.peers, origin, block_ids);
  }
  // A node catching up from its only peer announces every block it connects to nobody:
  // no frame is built for that.
  if (chosen.empty()) return {};
  // A framing error returns here, before any peer has been sent anything.
  const SharedFrame frame = std::make_shared<const Bytes>(QMAR_TRY(frame_message_current(message, node.magic())));
  for (const std::shared_ptr<Peer>& peer : chosen) (void)relay_to_peer(node, *peer, frame);
  return {};
}

}  // namespace qmar
