#include "node/net/listen.h"

#include <thread>
#include <utility>

#include "node/net/session.h"

namespace qmar {

namespace {

// How long the loop waits for a connection before it looks at the stop flag again.
constexpr std::chrono::milliseconds NOTHING_WAITING_PAUSE(50);
constexpr std::chrono::milliseconds ACCEPT_ERROR_PAUSE(200);

IoError other(const char* text) { return IoError(IoError::Kind::Other, text); }

}  // namespace

Status<IoError> spawn_accept_loop(const std::shared_ptr<Node>& node, TcpListener listener) {
  auto box = std::make_shared<TcpListener>(std::move(listener));
  Status<IoError> started =
      node->threads.start("P2P accept", [node, box]() { p2p_accept_thread(node, std::move(*box)); });
  if (!started) return Err{spawn_failure(started.error())};
  return {};
}

IoResult<SocketAddress> listen_on(const std::shared_ptr<Node>& node, const SocketAddress& address) {
  ListenOptions options;
  options.ipv6_only = false;  // the system's own rule for a plain bind
  TcpListener listener = QMAR_TRY(TcpListener::bind(address, options));
  const SocketAddress local = QMAR_TRY(listener.local_address());
  QMAR_CHECK(spawn_accept_loop(node, std::move(listener)));
  if (is_real_ipv6(local)) node->ipv6_port.store(local.port());
  return local;
}

IoResult<SocketAddress> listen_on_ipv6(const std::shared_ptr<Node>& node, const SocketAddress& address) {
  if (!is_real_ipv6(address)) return Err{IoError(IoError::Kind::InvalidInput, "not an IPv6 address")};
  ListenOptions options;
  options.ipv6_only = true;
  TcpListener listener = QMAR_TRY(TcpListener::bind(address, options));
  const SocketAddress local = QMAR_TRY(listener.local_address());
  QMAR_CHECK(spawn_accept_loop(node, std::move(listener)));
  node->ipv6_port.store(local.port());
  return local;
}

void p2p_accept_thread(std::shared_ptr<Node> node, TcpListener listener) {
  while (!node->is_stopping()) {
    IoResult<Accepted> accepted = listener.accept();
    if (!accepted) {
      // A dial that arrives while nothing waits is taken at once, not up to a pause later:
      // every inbound peer would otherwise wait 25 ms on average before its handshake.
      if (accepted.error().kind() == IoError::Kind::WouldBlock)
        (void)listener.wait_for_connection(NOTHING_WAITING_PAUSE);
      else
        std::this_thread::sleep_for(ACCEPT_ERROR_PAUSE);
      continue;
    }
    TcpStream stream = std::move(accepted->stream);
    const SocketAddress peer = normalize_address(accepted->peer);
    if (is_banned(*node, inbound_peer_key(peer))) continue;  // closed as `stream` goes
    if (is_real_ipv6(accepted->peer)) node->ipv6_usable.store(true);
    std::optional<SlotReservation> reservation = node->slot_table->reserve_inbound(peer, stream);
    if (!reservation) continue;
    // A refused start drops the socket and the reservation with the thread's body.
    (void)start_session_thread(node, std::move(stream), true, std::move(*reservation));
  }
}

Status<IoError> connect_peer(const std::shared_ptr<Node>& node, const SocketAddress& target,
                             std::function<void()> settled) {
  // Without a reservation to carry it, the hook runs as the call returns.
  struct RunUnlessHanded {
    std::function<void()> hook;
    ~RunUnlessHanded() {
      if (hook) hook();
    }
  } unsettled{std::move(settled)};
  if (node->is_stopping()) return Err{other("the node is stopping")};
  if (is_banned(*node, outbound_peer_key(target))) return Err{other("that peer is banned")};
  std::optional<SlotReservation> reservation = node->slot_table->reserve_outbound();
  if (!reservation) return Err{other("connection limit reached")};
  reservation->when_settled(std::exchange(unsettled.hook, {}));
  // Given up at the stop: a dial to an address that never answers would otherwise hold the
  // stop for the whole connect time-out.
  IoResult<TcpStream> stream = TcpStream::connect(target, CONNECT_TIMEOUT, [&node] { return node->is_stopping(); });
  if (!stream) {
    if (is_real_ipv6(target) && is_unreachable_error(stream.error())) node->ipv6_usable.store(false);
    return Err{std::move(stream).error()};  // the reservation ends as it goes
  }
  if (is_real_ipv6(target)) node->ipv6_usable.store(true);
  if (Status<IoError> started = start_session_thread(node, std::move(stream).value(), false, std::move(*reservation));
      !started)
    return Err{spawn_failure(started.error())};
  return {};
}

void dial_thread(std::shared_ptr<Node> node, SocketAddress target) {
  // The hook holds the node only weakly: a session that outlives the node's other holders
  // must not keep it alive through its reservation.
  std::weak_ptr<Node> weak = node;
  (void)connect_peer(node, target, [weak, target] {
    if (std::shared_ptr<Node> n = weak.lock()) {
      MutexLock lock(n->dial_mutex);
      n->dialling.erase(target);
    }
  });
}

}  // namespace qmar
