/*
 * Plays one end of a connection to a node, on either side of the dial, from TCP through the
 * encrypted handshake to framed messages. The connection is held through several cloned handles:
 * the encrypted reader and writer own one each, while m_control sets time-outs, shuts down and
 * carries bytes outside the encryption. A dial or accept comes first, then a handshake, which
 * creates m_connection; until then sending and reading messages fails with NotConnected.
 * open_session and answer_session run the handshake and the exchange of hellos in one go.
 */
#include "test-peer/test_peer.h"

#include "node/net/node.h"
#include "wire/frame.h"

namespace qmar {

msg::Hello node_hello(std::uint64_t tip_height, std::uint32_t random_low) {
  return msg::Hello{29, tip_height, make_hello_nonce(random_low), false, false};
}

IoResult<TestPeer> TestPeer::dial(const SocketAddress& target, const std::optional<SocketAddress>& local,
                                  std::chrono::milliseconds timeout) {
  TestPeer peer;
  if (local)
    peer.m_raw = QMAR_TRY(TcpStream::connect_from(*local, target, Timeout(timeout)));
  else
    peer.m_raw = QMAR_TRY(TcpStream::connect(target, Timeout(timeout)));
  (void)peer.m_raw.set_nodelay(true);
  peer.m_control = QMAR_TRY(peer.m_raw.try_clone());
  return peer;
}

IoResult<TestPeer> TestPeer::accept(TcpListener& listener, std::chrono::milliseconds timeout) {
  // Waiting here first is what bounds the call by the timeout; the accept below takes none.
  if (!listener.wait_for_connection(Timeout(timeout)))
    return Err{IoError(IoError::Kind::TimedOut, "the node did not dial in time")};
  TestPeer peer;
  peer.m_raw = QMAR_TRY(listener.accept()).stream;
  (void)peer.m_raw.set_nodelay(true);
  peer.m_control = QMAR_TRY(peer.m_raw.try_clone());
  return peer;
}

Status<HandshakeError> TestPeer::handshake(std::uint32_t magic, const std::optional<StaticKeypair>& key) {
  return run_handshake(magic, key ? *key : QMAR_TRY(generate_static_keypair()), false);
}

Status<HandshakeError> TestPeer::answer_handshake(std::uint32_t magic) {
  return run_handshake(magic, QMAR_TRY(generate_static_keypair()), true);
}

Status<HandshakeError> TestPeer::run_handshake(std::uint32_t magic, const StaticKeypair& key, bool answering) {
  m_magic = magic;
  IoResult<TcpStream> read_handle = m_raw.try_clone();
  if (!read_handle) return Err{HandshakeError::io(read_handle.error())};
  IoResult<TcpStream> send_handle = m_raw.try_clone();
  if (!send_handle) return Err{HandshakeError::io(send_handle.error())};
  // One fixed point in time for both directions, so the whole handshake has 10 seconds, not each
  // read or write.
  const MonotonicTime deadline = MonotonicClock::now() + std::chrono::seconds(10);
  // Shared with the sending socket, so that the deadline can still be lifted below after that
  // socket has been moved into the connection.
  auto write_deadline = std::make_shared<WriteDeadline>(deadline);
  DeadlineSocket read_form = DeadlineSocket::for_reading(std::move(read_handle).value(), deadline);
  DeadlineSocket send_form = DeadlineSocket::for_sending(std::move(send_handle).value(), write_deadline);
  EncryptedConnection connection =
      QMAR_TRY(answering ? respond_handshake(std::move(read_form), std::move(send_form), key, magic,
                                             NOISE_BASE_PROTOCOL_VERSION)
                         : initiate_handshake(std::move(read_form), std::move(send_form), key, magic,
                                              NOISE_BASE_PROTOCOL_VERSION));
  m_their_key = connection.peer_static_key;
  // Both deadlines must go once the handshake is done, or the session would start failing 10
  // seconds after it began. Reads then follow the time-out set through m_control.
  if (!clear_handshake_deadline(connection.reader.socket()).ok())
    return Err{HandshakeError::handshake("the deadline could not be cleared")};
  write_deadline->set(std::nullopt);
  // Stored last, so a first handshake that fails at any step leaves no connection behind.
  m_connection = std::make_unique<EncryptedConnection>(std::move(connection));
  return {};
}

Status<FrameError> TestPeer::open_session(std::uint32_t magic, const msg::Hello& hello) {
  // The handshake's error survives only as text: callers see an Io frame error of kind Other.
  if (Status<HandshakeError> h = handshake(magic); !h)
    return Err{FrameError(IoError(IoError::Kind::Other, h.error().text()))};
  return exchange_hellos(hello);
}

Status<FrameError> TestPeer::answer_session(std::uint32_t magic, const msg::Hello& hello) {
  if (Status<HandshakeError> h = answer_handshake(magic); !h)
    return Err{FrameError(IoError(IoError::Kind::Other, h.error().text()))};
  return exchange_hellos(hello);
}

// Strict about order: the node's next two messages must be its hello and then its HelloAck, and
// anything else, even a ping, fails with InvalidData.
Status<FrameError> TestPeer::exchange_hellos(const msg::Hello& hello) {
  QMAR_CHECK(send(Message(hello)));
  Message theirs = QMAR_TRY(read());
  if (const msg::Hello* h = theirs.get_if<msg::Hello>()) m_their_hello = *h;
  else return Err{FrameError(IoError(IoError::Kind::InvalidData, "the node's first message was not a hello"))};
  Message ack = QMAR_TRY(read());
  if (!ack.get_if<msg::HelloAck>())
    return Err{FrameError(IoError(IoError::Kind::InvalidData, "the node did not acknowledge the hello"))};
  return {};
}

Status<FrameError> TestPeer::confirm_registered(std::chrono::milliseconds timeout) {
  // The low half carries the time-out: 10 s is 10000 ms, or 0x2710, which gives
  // 0x5e55'1011'0000'2710.
  const std::uint64_t nonce = 0x5e55'1011'0000'0000ull | static_cast<std::uint32_t>(timeout.count());
  QMAR_CHECK(send(Message(msg::Ping{nonce})));
  // Whatever else the node sends meanwhile is dropped, and each read gets the full timeout anew.
  for (;;) {
    Message m = QMAR_TRY(read(timeout));
    if (const msg::Pong* pong = m.get_if<msg::Pong>(); pong && pong->nonce == nonce) return {};
  }
}

Status<FrameError> TestPeer::send(const Message& message, std::uint32_t protocol) {
  if (!m_connection) return Err{FrameError(IoError(IoError::Kind::NotConnected, "no encrypted connection"))};
  return send_frame(message, m_connection->writer, m_magic, protocol);
}

Status<IoError> TestPeer::send_encrypted(ByteSpan bytes) {
  if (!m_connection) return Err{IoError(IoError::Kind::NotConnected, "no encrypted connection")};
  return write_encrypted(m_connection->writer, bytes);
}

// Goes through m_control, so it works before the handshake too. A send may take only part: if 4 of
// 10 bytes go out, the loop continues with the other 6.
Status<IoError> TestPeer::send_plain(ByteSpan bytes) {
  while (!bytes.empty()) {
    std::size_t n = QMAR_TRY(m_control.send(bytes));
    if (n == 0) return Err{IoError(IoError::Kind::BrokenPipe, "the connection took nothing")};
    bytes = bytes.subspan(n);
  }
  return {};
}

Result<Message, FrameError> TestPeer::read(std::chrono::milliseconds timeout, std::uint64_t maximum) {
  if (!m_connection) return Err{FrameError(IoError(IoError::Kind::NotConnected, "no encrypted connection"))};
  // m_read_timeout mirrors the socket's setting and saves a call when nothing changes; it is
  // updated only after the socket took the new value.
  if (m_read_timeout != timeout) {
    QMAR_CHECK(m_control.set_read_timeout(Timeout(timeout)));
    m_read_timeout = timeout;
  }
  return read_frame(m_connection->reader, m_magic, maximum, 31);
}

Result<Message, FrameError> TestPeer::read_answer(std::chrono::milliseconds timeout) {
  const MonotonicTime until = MonotonicClock::now() + timeout;
  for (;;) {
    // The time is a budget for all reads together: after 3 of 10 seconds spent on skipped
    // messages, the next read gets 7. Less than a millisecond left rounds down to 0 and counts as
    // timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - MonotonicClock::now());
    if (left.count() <= 0) return Err{FrameError(IoError(IoError::Kind::TimedOut, "no answer in time"))};
    Message m = QMAR_TRY(read(left));
    const MessageKind k = m.kind();
    if (k != MessageKind::GetHeaders && k != MessageKind::GetProvenHeadersNumbered && k != MessageKind::TipNotice)
      return m;
  }
}

// Draws on the same reader as read(), so read() can follow only where a frame begins.
IoResult<std::size_t> TestPeer::read_bytes(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
  if (!m_connection) return Err{IoError(IoError::Kind::NotConnected, "no encrypted connection")};
  if (m_read_timeout != timeout) {
    QMAR_CHECK(m_control.set_read_timeout(Timeout(timeout)));
    m_read_timeout = timeout;
  }
  return read_encrypted(m_connection->reader, buffer);
}

bool TestPeer::wait_for_close(std::chrono::milliseconds timeout, bool answer_pings) {
  const MonotonicTime until = MonotonicClock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - MonotonicClock::now());
    if (left.count() <= 0) return false;
    Result<Message, FrameError> m = read(left);
    if (!m) {
      const FrameError& e = m.error();
      // Only a time-out means the connection is still open.
      if (e.kind() == FrameError::Kind::Io && e.io_error().kind() == IoError::Kind::TimedOut) return false;
      return true;  // the end of the stream, a reset, or a frame cut off by the close
    }
    // A pong that cannot be sent counts as the end of the connection too.
    if (const msg::Ping* ping = m->get_if<msg::Ping>(); ping && answer_pings)
      if (!send(Message(msg::Pong{ping->nonce})).ok()) return true;
  }
}

bool TestPeer::closed_within(std::chrono::milliseconds timeout) {
  // The time-out below is set without being recorded, so the remembered one is dropped and the
  // next read sets its own.
  m_read_timeout.reset();
  if (!m_control.set_read_timeout(Timeout(timeout)).ok()) return true;
  std::uint8_t byte;
  IoResult<std::size_t> n = m_control.recv(std::span(&byte, 1));
  // Zero bytes is the orderly end of the stream. A byte received means the node is still sending,
  // and that byte is gone from the stream.
  if (n) return *n == 0;
  // An expired read time-out can show up as either kind, depending on the platform; other errors,
  // such as a reset, count as closed.
  return n.error().kind() != IoError::Kind::TimedOut && n.error().kind() != IoError::Kind::WouldBlock;
}

// The shutdown comes first because it acts on the connection itself, whichever clones are still
// open; closing one handle would not end it while others remain.
void TestPeer::close() {
  (void)m_control.shutdown(ShutdownHow::Both);
  m_connection.reset();
  m_control.close();
  m_raw.close();
}

Hash256 TestPeer::handshake_hash() const {
  Hash256 h;
  if (m_connection) h.bytes = m_connection->handshake_hash;
  return h;
}

}  // namespace qmar
