// TCP sockets behind our own small types. The header names no system type, so that a
// Windows form of socket_posix.cpp can sit beside it; everything above this layer sees
// SocketAddress, TcpStream, TcpListener and IoError only.
//
// Rules every form keeps:
//  - a write never raises SIGPIPE (a closed peer is an IoError::Kind::BrokenPipe);
//  - handles are created close-on-exec;
//  - a stream is blocking, with optional receive and send time-outs; a time-out is
//    IoError::Kind::TimedOut;
//  - a listener is non-blocking: accept() with nothing waiting is IoError::Kind::WouldBlock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/bytes.h"
#include "common/result.h"
#include "common/socket_address.h"
#include "platform/io_error.h"

namespace qmar {

using Timeout = std::chrono::microseconds;

enum class ShutdownHow : std::uint8_t { Read, Write, Both };

// A connected TCP socket. Move-only; the destructor closes the handle. try_clone() gives
// a second handle to the same connection, so that one thread may read while another
// writes or shuts the connection down.
class TcpStream {
 public:
  TcpStream() = default;
  ~TcpStream();
  TcpStream(TcpStream&& other) noexcept : m_handle(std::exchange(other.m_handle, INVALID)) {}
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Connects within `timeout` (TimedOut after it), or with the system's own limit when
  // `timeout` is absent.
  static IoResult<TcpStream> connect(const SocketAddress& address, std::optional<Timeout> timeout);
  // The same, given up as soon as `abandon` says so (Interrupted): it is asked at least every
  // CONNECT_ABANDON_CHECK while the connection is being made, so that a dial to an address
  // that never answers does not hold its caller past a stop.
  static IoResult<TcpStream> connect(const SocketAddress& address, std::optional<Timeout> timeout,
                                     const std::function<bool()>& abandon);
  static constexpr std::chrono::milliseconds CONNECT_ABANDON_CHECK{50};
  // The same from a chosen local address (port 0: any port), e.g. a second loopback address
  // for a test peer.
  static IoResult<TcpStream> connect_from(const SocketAddress& local, const SocketAddress& address,
                                          std::optional<Timeout> timeout);

  // Two connected ends of a stream that stays inside this machine (a local socket pair):
  // what fuzz targets and tests run the transport over in place of a TCP connection. It has
  // no addresses and takes no TCP options; everything else behaves as on a TCP stream.
  static IoResult<std::pair<TcpStream, TcpStream>> local_pair();

  bool is_open() const { return m_handle != INVALID; }

  // One receive: the number of bytes placed in `buffer`, 0 when the peer closed the
  // stream (or `buffer` is empty).
  IoResult<std::size_t> recv(std::span<std::uint8_t> buffer);
  // One send: the number of bytes the system took.
  IoResult<std::size_t> send(ByteSpan bytes);

  // The same without waiting, whatever the stream's time-outs: WouldBlock when nothing is
  // there (or the system takes nothing). With `peek` the bytes stay in the stream for the
  // next read.
  IoResult<std::size_t> recv_now(std::span<std::uint8_t> buffer, bool peek = false);
  IoResult<std::size_t> send_now(ByteSpan bytes);

  // Absent: block without limit. A time-out below one microsecond counts as one.
  Status<IoError> set_read_timeout(std::optional<Timeout> timeout);
  Status<IoError> set_write_timeout(std::optional<Timeout> timeout);
  Status<IoError> set_nodelay(bool on);
  // Ends reading, writing or both for every handle of this connection; a blocked recv
  // on another thread returns.
  Status<IoError> shutdown(ShutdownHow how);
  IoResult<TcpStream> try_clone() const;
  void close();

  IoResult<SocketAddress> peer_address() const;
  IoResult<SocketAddress> local_address() const;

 private:
  friend class TcpListener;
  static constexpr std::intptr_t INVALID = -1;
  static IoResult<TcpStream> connect_from_impl(const SocketAddress* local, const SocketAddress& address,
                                               std::optional<Timeout> timeout,
                                               const std::function<bool()>* abandon = nullptr);
  explicit TcpStream(std::intptr_t handle) : m_handle(handle) {}
  std::intptr_t m_handle = INVALID;
};

struct ListenOptions {
  // For an IPv6 address: accept IPv6 only, so that an IPv4 listener may share the port.
  bool ipv6_only = true;
  int backlog = 128;
};

struct Accepted {
  TcpStream stream;
  SocketAddress peer;
};

// A listening TCP socket with a non-blocking accept.
class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& other) noexcept : m_handle(std::exchange(other.m_handle, INVALID)) {}
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds (with address reuse, so a restarted node gets its port back) and listens.
  static IoResult<TcpListener> bind(const SocketAddress& address, const ListenOptions& options = {});

  // The next waiting connection as a blocking stream, or WouldBlock when none waits.
  IoResult<Accepted> accept();
  // Waits at most `timeout` for a connection to wait; whether one does (an error counts as
  // none). A loop that must also see a flag uses this in place of a fixed sleep.
  bool wait_for_connection(Timeout timeout);
  IoResult<SocketAddress> local_address() const;
  // Whether an IPv6 listener refuses IPv4 (false for an IPv4 listener).
  IoResult<bool> is_ipv6_only() const;

 private:
  static constexpr std::intptr_t INVALID = -1;
  std::intptr_t m_handle = INVALID;
};

}  // namespace qmar
