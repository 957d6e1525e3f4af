// A connection's session thread: the encrypted handshake, the hello exchange, admission,
// registration in the peers map, the session loop, and the teardown.
#pragma once

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "node/net/addr_gossip.h"
#include "node/net/frame_io.h"
#include "node/net/node.h"
#include "node/net/slots.h"
#include "platform/socket.h"

namespace qmar {

inline constexpr std::chrono::seconds HANDSHAKE_TIME = std::chrono::seconds(10);
inline constexpr std::uint64_t HELLO_MAX_PAYLOAD = 64;
inline constexpr std::uint64_t SESSION_MAX_PAYLOAD = 4'000'000;

// Ok for every quiet end; otherwise the error that ended the connection.
Status<FrameError> serve_connection(const std::shared_ptr<Node>& node, TcpStream socket, bool inbound,
                                    SlotReservation& reservation);
// The session thread's body: serve_connection, its error dropped, then the reservation ends.
void session_thread(std::shared_ptr<Node> node, TcpStream socket, bool inbound, SlotReservation reservation);
// Starts a session thread; on failure the reservation ends and the socket closes.
Status<IoError> start_session_thread(const std::shared_ptr<Node>& node, TcpStream socket, bool inbound,
                                     SlotReservation reservation);

// The loop after registration: reads frames until the connection ends.
Status<FrameError> run_peer_session(Node& node, const std::shared_ptr<Peer>& peer, std::uint64_t peer_id,
                                    EncryptedReader& reader, const noise::HashValue& session_value,
                                    AddressExchange& exchange);

void remove_peer(Node& node, std::uint64_t peer_id);

}  // namespace qmar
