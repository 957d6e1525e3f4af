// A peer's chat relay requests: status, post, fetch and removal, each charged to the peer's
// serving budget before the node's relay store is touched. A node without a store answers
// that it runs no relay.
#pragma once

#include <cstdint>

#include "common/hash.h"
#include "common/result.h"
#include "node/net/frame_io.h"
#include "node/net/limits.h"
#include "node/net/node.h"
#include "node/net/peer.h"
#include "platform/ip_address.h"
#include "wire/message.h"

namespace qmar {

inline constexpr std::uint64_t RELAY_REQUEST_BASE_COST = 1'024;
inline constexpr std::uint64_t RELAY_FETCH_COST_PER_ENTRY = 16'384;
inline constexpr std::uint64_t RELAY_REMOVE_COST_PER_HASH = 64;
inline constexpr std::uint64_t RELAY_REMOVE_BASE_COST = 17'408;

// Whether the session hands this kind to serve_relay_request.
bool is_relay_request(MessageKind kind);

// The IP address a relay counts a peer's deposits under.
IpAddress relay_sender(const SocketAddress& address);

// Serves one relay request of the peer on the connection whose handshake hash is given.
// Only a failed send is an error; refusals and relay failures are answers or silence.
Status<FrameError> serve_relay_request(Node& node, Peer& peer, PeerLimits& limits, const Message& message,
                                       const Hash256& handshake_hash);

}  // namespace qmar
