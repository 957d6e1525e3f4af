// A peer of ours that speaks the real protocol and can break it on purpose: tests drive it
// to open sessions with a node and then send bad frames, go silent, stop reading or flood.
// It dials from a loopback address of its own choosing (127.0.0.2, ...), so that a ban it
// earns hits only it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.h"
#include "common/socket_address.h"
#include "node/net/frame_io.h"
#include "platform/socket.h"
#include "transport/encrypted_connection.h"
#include "wire/message.h"

namespace qmar {

// The hello of a full node of protocol 31: field 29, our mark and 31 in the nonce.
msg::Hello node_hello(std::uint64_t tip_height = 0, std::uint32_t random_low = 0x7e57);

class TestPeer {
 public:
  // A TCP connection to `target`, from `local` when given.
  static IoResult<TestPeer> dial(const SocketAddress& target, const std::optional<SocketAddress>& local,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The node's dial to us: the next connection `listener` takes within `timeout`.
  static IoResult<TestPeer> accept(TcpListener& listener, std::chrono::milliseconds timeout);

  // The initiator's side of the encrypted handshake, with a fresh key unless one is given.
  Status<HandshakeError> handshake(std::uint32_t magic, const std::optional<StaticKeypair>& key = std::nullopt);
  // The answering side, on a connection the node dialled, with a fresh key.
  Status<HandshakeError> answer_handshake(std::uint32_t magic);
  // The handshake, our hello, the node's hello and its HelloAck: the peer is then registered.
  // Fails with the frame error of whatever came instead.
  Status<FrameError> open_session(std::uint32_t magic, const msg::Hello& hello = node_hello());
  // The same on a connection the node dialled: we answer its handshake.
  Status<FrameError> answer_session(std::uint32_t magic, const msg::Hello& hello = node_hello());

  // A ping and its pong: the node answers only once the session loop runs, that is once
  // the peer is registered.
  Status<FrameError> confirm_registered(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  Status<FrameError> send(const Message& message, std::uint32_t protocol = 31);
  // Bytes into the encrypted stream as they are (a frame of our own making, or garbage).
  Status<IoError> send_encrypted(ByteSpan bytes);
  // Bytes on the TCP connection itself, outside the encryption.
  Status<IoError> send_plain(ByteSpan bytes);
  // The next message, waiting at most `timeout` (TimedOut after it).
  Result<Message, FrameError> read(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                   std::uint64_t maximum = 4'000'000);
  // The next message that is not one of the requests a node sends a new peer unasked (its
  // header requests and tip notices), waiting at most `timeout` in all.
  Result<Message, FrameError> read_answer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Up to buffer.size() decrypted bytes of the stream, without taking frames apart (for a
  // peer that only counts what it gets); 0 at the end of the stream.
  IoResult<std::size_t> read_bytes(std::span<std::uint8_t> buffer,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads and drops messages, answering pings when asked, until the node ends the
  // connection (true) or `timeout` passes (false).
  bool wait_for_close(std::chrono::milliseconds timeout, bool answer_pings = true);
  // Whether the raw connection ends within `timeout` without our sending anything.
  bool closed_within(std::chrono::milliseconds timeout);

  std::uint32_t magic() const { return m_magic; }
  const msg::Hello& their_hello() const { return m_their_hello; }
  const std::optional<X25519Public>& their_key() const { return m_their_key; }
  TcpStream& socket() { return m_control; }
  // The handshake hash of the encrypted connection (both ends hold the same); zero before
  // the handshake.
  Hash256 handshake_hash() const;
  void close();

 private:
  Status<HandshakeError> run_handshake(std::uint32_t magic, const StaticKeypair& key, bool answering);
  Status<FrameError> exchange_hellos(const msg::Hello& hello);

  TcpStream m_raw;      // before the handshake: the connection itself
  TcpStream m_control;  // a handle for time-outs and shutdown
  std::optional<std::chrono::milliseconds> m_read_timeout;  // as last set on the socket
  std::unique_ptr<EncryptedConnection> m_connection;
  std::uint32_t m_magic = 0;
  msg::Hello m_their_hello;
  std::optional<X25519Public> m_their_key;
};

}  // namespace qmar
