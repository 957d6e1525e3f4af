#include "node/net/session.h"

#include "node/net/addr_gossip.h"

#include <optional>
#include <utility>
#include <vector>

#include "node/net/relay_requests.h"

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

  if (Status<IoError> started = spawn_connection_writer(node.threads, peer, std::move(connection.writer),
                                                        write_deadline);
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

  AddressExchange exchange;
  if (!inbound && !peer->client) {
    if (open_outbound_session(node, *peer)) {
      remove_peer(node, peer_id);
      return {};
    }
    QMAR_CHECK(send_message(*peer, Message(msg::GetAddresses{}), magic));
    exchange.asked = true;
    const std::uint16_t port = port_for_family(node, address);
    if (port != 0 && should_advertise_address(node, is_true_ipv6(address)))
      QMAR_CHECK(send_message(*peer, Message(msg::ListenPort{port}), magic));
  }

  Status<FrameError> result =
      run_peer_session(node, peer, peer_id, connection.reader, connection.handshake_hash, exchange);
  remove_peer(node, peer_id);
  return result;
}

Status<FrameError> run_peer_session(Node& node, const std::shared_ptr<Peer>& peer, std::uint64_t peer_id,
                                    EncryptedReader& reader, const noise::HashValue& session_value,
                                    AddressExchange& exchange) {
  const std::uint32_t magic = node.magic();
  // Mailbox owner proofs are bound to this value, so a proof is worth nothing on another
  // connection.
  Hash256 handshake_hash;
  handshake_hash.bytes = session_value;
  // The meters of the peer's key, kept across reconnects; the handlers that spend them
  // read this record.
  const std::shared_ptr<PeerLimits> limits = limits_for_peer(node, *peer);
  for (;;) {
    Message message = QMAR_TRY(read_frame(reader, magic, SESSION_MAX_PAYLOAD, peer->protocol));
    if (peer->send_queue.is_closed()) return {};
    peer->last_heard.store(node.unix_now());
    switch (message.kind()) {
      case MessageKind::Hello:
        return {};  // a second hello ends the session
      case MessageKind::Ping:
        QMAR_CHECK(send_message(*peer, Message(msg::Pong{message.get_if<msg::Ping>()->nonce}), magic));
        break;
      case MessageKind::GetRelayStatus:
      case MessageKind::RelayPost:
      case MessageKind::RelayFetch:
      case MessageKind::RelayRemove:
        QMAR_CHECK(serve_relay_request(node, *peer, *limits, message, handshake_hash));
        break;
      case MessageKind::GetAddresses:
        if (auto answer = answer_get_addresses(node, *peer, exchange, *limits, random_u64(node)))
          QMAR_CHECK(send_message(*peer, Message(std::move(*answer)), magic));
        break;
      case MessageKind::Addresses:
        (void)take_addresses(node, *peer, peer_id, exchange, *limits, *message.get_if<msg::Addresses>());
        break;
      case MessageKind::ListenPort:
        (void)take_listen_port(node, *peer, peer_id, exchange, *message.get_if<msg::ListenPort>());
        break;
      default:
        break;  // answers we never asked for, and kinds this node does not handle yet
    }
  }
}

void session_thread(std::shared_ptr<Node> node, TcpStream socket, bool inbound, SlotReservation reservation) {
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
  return node->threads.start([node, owned, inbound]() {
    session_thread(node, std::move(owned->socket), inbound, std::move(owned->reservation));
  });
}

}  // namespace qmar
