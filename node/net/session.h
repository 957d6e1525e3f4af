// A connection's session thread: the encrypted handshake, the hello exchange, admission,
// registration in the peers map, the session loop, and the teardown.
#pragma once

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "node/net/addr_gossip.h"
#include "node/net/frame_io.h"
#include "node/net/header_sync.h"
#include "node/net/node.h"
#include "node/net/peer_session.h"
#include "node/net/sync_state.h"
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

// The loop after registration: the session's opening, then frames until the connection
// ends. Ok for every orderly end (a ban, a second hello, a closed peer); otherwise the read or
// send error that ended it.
Status<FrameError> run_peer_session(Node& node, const std::shared_ptr<Peer>& peer, std::uint64_t peer_id,
                                    EncryptedReader& reader, const noise::HashValue& session_value);

// ---- The session's handling of one message, apart from the socket ----
//
// run_peer_session reads the frames and hands each message to handle_message; tests and the
// dispatch fuzz target call the same functions on a peer record without a connection.

using SessionResult = Result<SessionStep, FrameError>;

struct SessionEnv {
  Node& node;
  Peer& peer;
  std::uint64_t peer_id = 0;
  Hash256 session_value;  // the connection's handshake hash
  PeerSession& session;

  SyncSession sync() { return SyncSession{node, peer, *session.limits, session.sync}; }
};

// Steps 1.2 and 1.3 of a session: the opening (an outbound feeler test ends here), then the
// first header request.
SessionResult start_session(SessionEnv& env);
// Everything a message goes through: the per-message duties and timers, then its handler.
SessionResult handle_message(SessionEnv& env, const Message& message);
// The duties before a message is handled: last_heard, the sync timers and the re-asks of
// deferred blocks.
SessionResult before_message(SessionEnv& env, const Message& message, std::uint64_t now);
// The handler of the message's kind.
SessionResult dispatch_message(SessionEnv& env, const Message& message, std::uint64_t now);

// The handlers, one per family of messages.
SessionResult handle_block_ids(SessionEnv& env, const msg::BlockIds& m, std::uint64_t now);
SessionResult handle_block(SessionEnv& env, const msg::Block& m, std::uint64_t now);
SessionResult handle_transaction(SessionEnv& env, const msg::Transaction& m, std::uint64_t now);
SessionResult handle_vote_message(SessionEnv& env, const Message& message, std::uint64_t now);
SessionResult handle_header_message(SessionEnv& env, const Message& message, std::uint64_t now);
SessionResult handle_address_message(SessionEnv& env, const Message& message, std::uint64_t now);
SessionResult handle_seed_message(SessionEnv& env, const Message& message, std::uint64_t now);
SessionResult handle_request(SessionEnv& env, const Message& message, std::uint64_t now);

void remove_peer(Node& node, std::uint64_t peer_id);

}  // namespace qmar
