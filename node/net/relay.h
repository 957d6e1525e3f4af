// Relay to peers: a message is framed once and the same bytes are queued to every peer that
// should get it. Relay never waits: a peer whose queue cannot take the frame is closed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "node/net/node.h"
#include "wire/message.h"
#include "wire/wire_error.h"

namespace qmar {

// Queues the message to every registered peer but the origin; clients get only BlockIds.
Status<WireError> relay_message(Node& node, const Message& message, std::optional<std::uint64_t> origin)
    EXCLUDES(node.chain_mutex, node.peers_mutex);
// The same with a frame already built (for callers that frame once for several relays).
void relay_frame(Node& node, ByteSpan frame, bool block_ids, std::optional<std::uint64_t> origin)
    EXCLUDES(node.chain_mutex, node.peers_mutex);
// The same with the frame's one buffer, which every chosen peer's queue shares.
void relay_frame(Node& node, SharedFrame frame, bool block_ids, std::optional<std::uint64_t> origin)
    EXCLUDES(node.chain_mutex, node.peers_mutex);

// queue_frame for relay: a peer whose queue refuses the frame is closed, and the log says
// why (an operator otherwise sees a peer vanish without a reason).
PushOutcome relay_to_peer(Node& node, Peer& peer, SharedFrame frame);

using PeersMap = std::map<std::uint64_t, std::shared_ptr<Peer>>;
std::vector<std::shared_ptr<Peer>> select_relay_peers(const PeersMap& peers, std::optional<std::uint64_t> origin,
                                                      bool block_ids);
// Every peer but the sender and the clients.
std::vector<std::shared_ptr<Peer>> select_gossip_peers(const PeersMap& peers, std::uint64_t sender);
std::vector<std::shared_ptr<Peer>> peers_with_ids(const PeersMap& peers, const std::vector<std::uint64_t>& ids);

}  // namespace qmar
