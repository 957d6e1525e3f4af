#include "node/net/session.h"

#include "node/net/addr_gossip.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/net/block_intake.h"
#include "node/net/serve_requests.h"
#include "node/net/tx_intake.h"
#include "node/net/vote_intake.h"

namespace qmar {

namespace {

IoError handshake_io_error(const HandshakeError& e) { return IoError(IoError::Kind::Other, e.text()); }

std::vector<PeerSummary> summaries_locked(const Node& node) REQUIRES(node.peers_mutex) {
  std::vector<PeerSummary> out;
  out.reserve(node.peers.size());
  for (const auto& [id, p] : node.peers)
    out.push_back(make_summary(p->address, p->inbound, p->client, p->chat, id, p->last_useful.load()));
  return out;
}

Admission admit_locked(const Node& node, const Peer& candidate) REQUIRES(node.peers_mutex) {
  return admit_by_group(make_summary(candidate.address, candidate.inbound, candidate.client, candidate.chat),
                        summaries_locked(node), node.eviction_key);
}

// Closes the peer, so that its writer ends, on every way out after it was built.
struct PeerCloser {
  std::shared_ptr<Peer> peer;
  ~PeerCloser() {
    if (peer) (void)close_peer(*peer);
  }
};

}  // namespace

void remove_peer(Node& node, std::uint64_t peer_id) {
  std::shared_ptr<Peer> removed;  // released after the lock
  MutexLock lock(node.peers_mutex);
  if (auto it = node.peers.find(peer_id); it != node.peers.end()) {
    removed = std::move(it->second);
    node.peers.erase(it);
  }
}

Status<FrameError> serve_connection(const std::shared_ptr<Node>& node_handle, TcpStream socket, bool inbound,
                                    SlotReservation& reservation) {
  Node& node = *node_handle;
  const std::uint32_t magic = node.magic();

  const SocketAddress address = QMAR_TRY(socket.peer_address());
  // Without this a frame's last segment waits for the acknowledgement of the one before.
  QMAR_CHECK(socket.set_nodelay(true));
  TcpStream peer_socket = QMAR_TRY(socket.try_clone());
  // On the monotonic clock the socket layer enforces deadlines on.
  const MonotonicTime handshake_deadline = system_clock().monotonic() + HANDSHAKE_TIME;
  TcpStream read_socket = QMAR_TRY(socket.try_clone());

  auto write_deadline = std::make_shared<WriteDeadline>(handshake_deadline);
  DeadlineSocket read_form = DeadlineSocket::for_reading(std::move(read_socket), handshake_deadline);
  DeadlineSocket send_form = DeadlineSocket::for_sending(std::move(socket), write_deadline);

  Result<EncryptedConnection, HandshakeError> handshake = [&]() -> Result<EncryptedConnection, HandshakeError> {
    if (inbound)
      return respond_handshake(std::move(read_form), std::move(send_form), node.node_key(), magic,
                               NOISE_BASE_PROTOCOL_VERSION);
    StaticKeypair dial_key = QMAR_TRY(generate_static_keypair());
    return initiate_handshake(std::move(read_form), std::move(send_form), dial_key, magic,
                              NOISE_BASE_PROTOCOL_VERSION);
  }();
  if (!handshake) return Err{FrameError(handshake_io_error(handshake.error()))};
  EncryptedConnection connection = std::move(handshake).value();
  use_frame_workers(connection, node.frame_workers);

  if (connection.peer_static_key == node.node_key().public_key) return {};  // a connection to ourselves

  const std::uint64_t length = node.active_length();
  const msg::Hello ours{NOISE_BASE_PROTOCOL_VERSION, length == 0 ? 0 : length - 1, node.hello_nonce, false, false};
  QMAR_CHECK(send_frame(Message(ours), connection.writer, magic, OUR_PROTOCOL_VERSION));
  Message first = QMAR_TRY(read_frame(connection.reader, magic, HELLO_MAX_PAYLOAD, OUR_PROTOCOL_VERSION));
  const msg::Hello* hello = first.get_if<msg::Hello>();
  if (!hello || hello->nonce == node.hello_nonce) return {};

  const std::uint32_t protocol = effective_protocol(hello->protocol, hello->nonce);
  if (protocol < 29 || protocol > 31) return {};
  if (protocol == 29 && length >= node.params.version5_height) return {};
  if (!inbound && hello->client) return {};  // outbound connections are only to full nodes

  PeerInit init;
  init.address = address;
  init.socket = std::move(peer_socket);
  init.node_key = connection.peer_static_key;
  init.last_heard = node.unix_now();
  init.height_at_connect = hello->tip_height;
  init.protocol = protocol;
  init.inbound = inbound;
  init.client = hello->client;
  init.chat = hello->client && hello->chat;
  auto peer = std::make_shared<Peer>(std::move(init));
  PeerCloser closer{peer};

  {
    MutexLock lock(node.peers_mutex);
    if (admit_locked(node, *peer).kind == Admission::Kind::Refuse) return {};
  }

  if (Status<IoError> started = spawn_connection_writer(node.connection_threads, peer, std::move(connection.writer),
                                                        write_deadline, node.long_writes);
      !started)
    return Err{FrameError(spawn_failure(started.error()))};
  QMAR_CHECK(send_message(*peer, Message(msg::HelloAck{}), magic));
  QMAR_CHECK(clear_handshake_deadline(connection.reader.socket()));

  const std::uint64_t peer_id = node.next_peer_id.fetch_add(1);
  {
    std::shared_ptr<Peer> evicted;  // released after the lock
    MutexLock lock(node.peers_mutex);
    if (node.is_stopping()) return {};
    const Admission admission = admit_locked(node, *peer);
    if (admission.kind == Admission::Kind::Refuse) return {};
    if (admission.kind == Admission::Kind::Evict) {
      if (auto it = node.peers.find(admission.evict); it != node.peers.end()) {
        evicted = std::move(it->second);
        node.peers.erase(it);
        node.log("dropping peer " + node.peer_for_log(evicted->address) + " to make room for " +
                 node.peer_for_log(peer->address) + "\n");
        (void)close_peer(*evicted);
      }
    }
    node.peers.emplace(peer_id, peer);
  }
  reservation.release();

  Status<FrameError> result =
      run_peer_session(node, peer, peer_id, connection.reader, connection.handshake_hash);
  remove_peer(node, peer_id);
  return result;
}

Status<FrameError> run_peer_session(Node& node, const std::shared_ptr<Peer>& peer, std::uint64_t peer_id,
                                    EncryptedReader& reader, const noise::HashValue& session_value) {
  const std::uint32_t magic = node.magic();
  PeerSession session;
  // The meters of the peer's key, kept across reconnects.
  session.limits = limits_for_peer(node, *peer);
  // Mailbox owner proofs are bound to this value, so a proof is worth nothing on another
  // connection.
  Hash256 handshake_hash;
  handshake_hash.bytes = session_value;
  SessionEnv env{node, *peer, peer_id, handshake_hash, session};
  env.read_next = [&]() { return read_frame(reader, magic, SESSION_MAX_PAYLOAD, peer->protocol); };
  if (node.session_opened) node.session_opened(*peer);
  if (QMAR_TRY(start_session(env)) == SessionStep::End) return {};
  // What a message's handling queued is all it sends (and so the opening's): the writer
  // need not linger for more.
  peer->send_queue.end_burst();
  for (;;) {
    Message message = QMAR_TRY(read_frame(reader, magic, SESSION_MAX_PAYLOAD, peer->protocol));
    // A peer closed by someone else (eviction, keep-alive, stop) ends here; what it just
    // sent is dropped.
    if (peer->send_queue.is_closed()) return {};
    if (QMAR_TRY(handle_message(env, message)) == SessionStep::End) return {};
    peer->send_queue.end_burst();
  }
}

// ---- The session's handling of messages ----

namespace {

SessionResult send_to_peer(SessionEnv& env, const Message& message) {
  QMAR_CHECK(send_message(env.peer, message, env.node.magic()));
  return SessionStep::Continue;
}

SessionResult ask_for_blocks(SessionEnv& env, std::vector<Hash256> ids, std::uint64_t now) {
  SyncSession sync = env.sync();
  return request_blocks(sync, std::move(ids), now);
}

// The opening of a session (after the hello): an outbound session with a node records the
// good address, ends a feeler test, asks for addresses and tells the peer our port.
SessionResult open_session(SessionEnv& env) {
  Node& node = env.node;
  Peer& peer = env.peer;
  QMAR_CHECK(send_opening_tip_notice(node, peer));
  if (peer.inbound || peer.client) return SessionStep::Continue;
  return open_outbound_node_session(node, peer, env.session.seed, env.session.exchange, env.read_next);
}

// Blocks whose proof could not be checked a minute ago are asked for again, unless the
// node has them by now or they are already on their way. Only as many are taken as the
// in-flight cap leaves room for; the others stay due and are asked for once blocks arrive.
SessionResult ask_again_for_deferred(SessionEnv& env, std::uint64_t now) {
  const std::size_t room = IN_FLIGHT_BLOCKS_MAX - std::min(env.session.sync.in_flight_blocks.size(), IN_FLIGHT_BLOCKS_MAX);
  if (room == 0) return SessionStep::Continue;
  std::vector<Hash256> due = env.session.deferred.purge(env.node.clock.monotonic(), room);
  if (due.empty()) return SessionStep::Continue;
  std::vector<Hash256> wanted;
  {
    MutexLock lock(env.node.chain_mutex);
    for (const Hash256& id : due)
      if (env.node.chain.entry(id) == nullptr && !env.session.sync.in_flight_blocks.contains(id))
        wanted.push_back(id);
  }
  if (wanted.empty()) return SessionStep::Continue;
  std::set<Hash256>& asked = env.session.deferred_asked;
  if (asked.size() + wanted.size() > DEFERRED_ASKED_MAX) asked.clear();
  asked.insert(wanted.begin(), wanted.end());
  return ask_for_blocks(env, std::move(wanted), now);
}

NewSeedAllowance& seed_allowance(SessionEnv& env) {
  return env.peer.inbound ? env.node.randomx_allowance : env.session.own_seed_allowance;
}

}  // namespace

SessionResult start_session(SessionEnv& env) {
  if (QMAR_TRY(open_session(env)) == SessionStep::End) return SessionStep::End;
  SyncSession sync = env.sync();
  return request_headers_from_tip(sync, env.node.unix_now());
}

SessionResult handle_message(SessionEnv& env, const Message& message) {
  const std::uint64_t now = env.node.unix_now();
  if (QMAR_TRY(before_message(env, message, now)) == SessionStep::End) return SessionStep::End;
  return dispatch_message(env, message, now);
}

SessionResult before_message(SessionEnv& env, const Message& message, std::uint64_t now) {
  env.peer.last_heard.store(now);
  // A session with a recognised seed server: the daily note when it is due, then the
  // reachability follow-up.
  QMAR_CHECK(before_seed_peer_message(env.node, env.peer, env.session.seed));
  SyncSession sync = env.sync();
  if (QMAR_TRY(sync_timers(sync, message, now)) == SessionStep::End) return SessionStep::End;
  return ask_again_for_deferred(env, now);
}

SessionResult dispatch_message(SessionEnv& env, const Message& message, std::uint64_t now) {
  switch (message.kind()) {
    case MessageKind::Hello:
      return SessionStep::End;  // a second hello ends the session
    case MessageKind::Ping:
      return send_to_peer(env, Message(msg::Pong{message.get_if<msg::Ping>()->nonce}));
    case MessageKind::BlockIds:
      return handle_block_ids(env, *message.get_if<msg::BlockIds>(), now);
    case MessageKind::Block:
      return handle_block(env, *message.get_if<msg::Block>(), now);
    case MessageKind::Transaction:
      return handle_transaction(env, *message.get_if<msg::Transaction>(), now);
    case MessageKind::BlockVote:
    case MessageKind::FinalityVote:
    case MessageKind::Evidence:
      return handle_vote_message(env, message, now);
    case MessageKind::Pong: {
      SyncSession sync = env.sync();
      return on_pong(sync, *message.get_if<msg::Pong>(), now);
    }
    case MessageKind::Headers:
    case MessageKind::ProvenHeadersNumbered:
    case MessageKind::TipNotice:
      return handle_header_message(env, message, now);
    case MessageKind::GetAddresses:
    case MessageKind::Addresses:
    case MessageKind::ListenPort:
      return handle_address_message(env, message, now);
    case MessageKind::StatsNote:
    case MessageKind::CheckReachability:
    case MessageKind::ReachabilityResult:
      return handle_seed_message(env, message, now);
    case MessageKind::GetBlockIds:
    case MessageKind::GetBlocks:
    case MessageKind::GetProvenHeaders:
    case MessageKind::GetHeaders:
    case MessageKind::GetProvenHeadersNumbered:
    case MessageKind::GetBlockFinality:
    case MessageKind::GetFilters:
    case MessageKind::GetBlockVotesRecord:
    case MessageKind::GetBlockTxPage:
    case MessageKind::GetSnapshotPage:
    case MessageKind::GetSnapshotHead:
    case MessageKind::GetMempool:
    case MessageKind::GetTransactions:
    case MessageKind::GetStakingInfo:
    case MessageKind::GetRelayStatus:
    case MessageKind::RelayPost:
    case MessageKind::RelayFetch:
    case MessageKind::RelayRemove:
      return handle_request(env, message, now);
    // Answers the node never asks for, or takes no action on: dropped.
    case MessageKind::HelloAck:
    case MessageKind::ProvenHeaders:
    case MessageKind::BlockFinality:
    case MessageKind::Filters:
    case MessageKind::BlockVotesRecord:
    case MessageKind::BlockTxPage:
    case MessageKind::SnapshotPage:
    case MessageKind::SnapshotHead:
    case MessageKind::MempoolIds:
    case MessageKind::StakingInfo:
    case MessageKind::RelayStatus:
    case MessageKind::RelayPostResult:
    case MessageKind::RelayItems:
      return SessionStep::Continue;
  }
  return SessionStep::Continue;
}

SessionResult handle_block_ids(SessionEnv& env, const msg::BlockIds& m, std::uint64_t now) {
  PeerSession& s = env.session;
  s.sync.headers_paused = false;
  std::vector<Hash256> wanted;
  {
    MutexLock lock(env.node.chain_mutex);
    for (const Hash256& id : m.ids) {
      if (env.node.chain.entry(id) != nullptr || s.sync.in_flight_blocks.contains(id) ||
          s.refused_blocks.contains(id) || s.deferred.contains(id))
        continue;
      // Named twice in one message, still asked for once.
      if (std::find(wanted.begin(), wanted.end(), id) != wanted.end()) continue;
      wanted.push_back(id);
    }
  }
  if (wanted.empty()) return SessionStep::Continue;
  // A peer that announces more than a session may have in flight is not worth following.
  if (s.sync.in_flight_blocks.size() + wanted.size() > IN_FLIGHT_BLOCKS_MAX) return SessionStep::End;
  return ask_for_blocks(env, std::move(wanted), now);
}

SessionResult handle_block(SessionEnv& env, const msg::Block& m, std::uint64_t now) {
  Node& node = env.node;
  PeerSession& s = env.session;
  SyncSession sync = env.sync();
  const Block& block = m.block;
  const Hash256 id = block_id(block);

  const bool asked_after_deferral = s.deferred_asked.erase(id) > 0;
  bool last_in_flight = false;
  if (s.sync.in_flight_blocks.erase(id) > 0) {
    s.sync.download_progress = now;
    last_in_flight = s.sync.in_flight_blocks.empty();
  } else {
    s.sync.headers_paused = false;  // something new that was not asked for
  }

  bool intake = true;
  // A block of the branch the pre-sync chose to fetch skips the first look.
  if (!block_in_proof_batch(sync, id, now)) {
    const Hash256& parent = block.header.parent;
    bool parent_indexed = false;
    bool worth_checking = false;
    {
      MutexLock lock(node.chain_mutex);
      parent_indexed = node.chain.entry(parent) != nullptr;
      worth_checking = parent_indexed && joins_active_near_tip(node.chain, parent);
    }
    if (parent_indexed && !worth_checking) {
      // A block far off the tip: nothing new for now; header sync finds out what the peer has.
      intake = false;
      if (!s.sync.presync && !last_in_flight)
        if (QMAR_TRY(request_headers_from_tip(sync, now)) == SessionStep::End) return SessionStep::End;
    }
  }

  if (intake) {
    const SessionProofCheck check = check_block_proof_in_session(node, block, seed_allowance(env));
    switch (check.kind) {
      case SessionProofCheck::Kind::Intake:
        break;
      case SessionProofCheck::Kind::Deferred:
        s.deferred.remember(id, node.clock.monotonic());
        intake = false;
        break;
      case SessionProofCheck::Kind::BadWork:
        ban_for_bad_work(node, env.peer);
        return SessionStep::End;
    }
  }

  if (intake) {
    Result<chain::AddBlockOutcome, chain::ChainError> added = accept_block(node, block, id, env.peer_id);
    if (added.ok()) {
      if (added->kind == chain::AddBlockOutcome::Kind::TipChanged) env.peer.last_useful.store(now);
      // The sync that stopped at this block goes on from the tip once it is in.
      if (asked_after_deferral) s.sync.headers_paused = false;
    } else {
      switch (block_refusal_action(added.error())) {
        case BlockRefusalAction::Orphan:
          if (s.refused_blocks.contains(block.header.parent)) {
            s.refuse_block(id);
          } else if (QMAR_TRY(after_orphan(sync, now)) == SessionStep::End) {
            return SessionStep::End;
          }
          break;
        case BlockRefusalAction::EndQuietly:
          return SessionStep::End;
        case BlockRefusalAction::BanBadWork:
          ban_for_bad_work(node, env.peer);
          return SessionStep::End;
        case BlockRefusalAction::BanInvalid:
          ban_peer(node, env.peer, "it sent an invalid block");
          return SessionStep::End;
        case BlockRefusalAction::Refuse:
          s.refuse_block(id);
          break;
        case BlockRefusalAction::StoreFailure:
          // Not the sender's fault: the session goes on, without the pre-sync it had, and
          // starts header sync again a while later: when this was the last block in flight
          // nothing else would, and the peer may have nothing new to announce.
          node.log("could not store block from peer " + std::to_string(env.peer_id) + ": " +
                   added.error().text() + "\n");
          s.sync.presync.reset();
          s.sync.headers_paused = false;
          s.sync.headers_retry_at = now + STORE_FAILURE_RETRY_SECONDS;
          return SessionStep::Continue;
      }
    }
  }
  return after_block(sync, last_in_flight, now);
}

SessionResult handle_transaction(SessionEnv& env, const msg::Transaction& m, std::uint64_t now) {
  (void)now;
  return take_peer_transaction(env.node, env.peer, env.peer_id, *env.session.limits, m.transaction);
}

SessionResult handle_vote_message(SessionEnv& env, const Message& message, std::uint64_t now) {
  (void)now;  // the meters read the node's monotonic clock
  return take_vote_message(env.node, env.peer, env.peer_id, *env.session.limits, message);
}

SessionResult handle_header_message(SessionEnv& env, const Message& message, std::uint64_t now) {
  SyncSession sync = env.sync();
  if (const auto* m = message.get_if<msg::Headers>()) return on_headers(sync, *m, now);
  if (const auto* m = message.get_if<msg::ProvenHeadersNumbered>()) return on_proven_headers(sync, *m, now);
  if (const auto* m = message.get_if<msg::TipNotice>()) on_tip_notice(sync, *m);
  return SessionStep::Continue;
}

SessionResult handle_address_message(SessionEnv& env, const Message& message, std::uint64_t now) {
  (void)now;
  Node& node = env.node;
  PeerSession& s = env.session;
  if (message.get_if<msg::GetAddresses>()) {
    if (auto answer = answer_get_addresses(node, env.peer, s.exchange, *s.limits, random_u64(node)))
      return send_to_peer(env, Message(std::move(*answer)));
  } else if (const auto* m = message.get_if<msg::Addresses>()) {
    (void)take_addresses(node, env.peer, env.peer_id, s.exchange, *s.limits, *m);
  } else if (const auto* m = message.get_if<msg::ListenPort>()) {
    (void)take_listen_port(node, env.peer, env.peer_id, s.exchange, *m);
  }
  return SessionStep::Continue;
}

SessionResult handle_seed_message(SessionEnv& env, const Message& message, std::uint64_t now) {
  (void)now;  // each handler reads the clock itself: a dial-back check can take seconds
  SeedSessionFields& seed = env.session.seed;
  if (const auto* note = message.get_if<msg::StatsNote>()) {
    take_stats_note(env.node, env.peer, seed, *note);
  } else if (const auto* check = message.get_if<msg::CheckReachability>()) {
    QMAR_CHECK(answer_check_reachability(env.node, env.peer, seed, *check));
  } else if (const auto* result = message.get_if<msg::ReachabilityResult>()) {
    QMAR_CHECK(take_reachability_result(env.node, env.peer, seed, *result));
  }
  return SessionStep::Continue;
}

SessionResult handle_request(SessionEnv& env, const Message& message, std::uint64_t now) {
  const ServeContext ctx{env.node, env.peer, *env.session.limits, now, env.session_value};
  QMAR_CHECK(serve_request(ctx, message));
  return SessionStep::Continue;
}

void session_thread(std::shared_ptr<Node> node, TcpStream socket, bool inbound, SlotReservation reservation) {
  // Cut at stop, so that a handshake under way (no peer yet for the stop to close) ends
  // with the stop rather than at its deadline. None once the stop has come.
  if (std::optional<CutAtStop> cut = node->stop_cuts->hold(socket, ShutdownHow::Both))
    (void)serve_connection(node, std::move(socket), inbound, reservation);
  reservation.end();
}

Status<IoError> start_session_thread(const std::shared_ptr<Node>& node, TcpStream socket, bool inbound,
                                     SlotReservation reservation) {
  // The body owns the socket and the reservation; a refused start drops both, which closes
  // the socket and ends the reservation.
  struct Owned {
    TcpStream socket;
    SlotReservation reservation;
  };
  auto owned = std::make_shared<Owned>(Owned{std::move(socket), std::move(reservation)});
  return node->connection_threads.start("session", [node, owned, inbound]() {
    session_thread(node, std::move(owned->socket), inbound, std::move(owned->reservation));
  });
}

}  // namespace qmar
