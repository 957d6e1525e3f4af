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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/bytes.h"
#include "common/result.h"

namespace qmar {

// An I/O failure: its kind, the operating system's error code when there is one, and
// the text shown for it.
class IoError {
 public:
  enum class Kind : std::uint8_t {
    TimedOut,
    WouldBlock,
    Interrupted,
    UnexpectedEof,
    InvalidData,
    InvalidInput,
    ConnectionRefused,
    ConnectionReset,
    BrokenPipe,
    NotConnected,
    AddressInUse,
    AddressNotAvailable,
    Other,
  };

  IoError() = default;
  // An error with a fixed text of ours ("handshake deadline passed"); `os_code` is the
  // system's error code when the system reported it.
  IoError(Kind kind, std::string message, int os_code = 0)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}
  // The error the system reported through errno `code`: the system's sentence, then
  // " (os error N)", as OsError shows it.
  static IoError from_os(int code);

  Kind kind() const { return kind_; }
  int os_code() const { return os_code_; }
  // The text shown to people: ours, or the system's.
  const std::string& text() const { return message_; }
  // The kind's name and the text, e.g. "TimedOut: handshake deadline passed".
  std::string debug() const;

  friend bool operator==(const IoError& a, const IoError& b) {
    return a.kind_ == b.kind_ && a.os_code_ == b.os_code_ && a.message_ == b.message_;
  }

 private:
  Kind kind_ = Kind::Other;
  int os_code_ = 0;
  std::string message_;
};

template <class T>
using IoResult = Result<T, IoError>;

// An IPv4 or IPv6 address with a port. IPv4 addresses are kept as such, not mapped.
class SocketAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  SocketAddress() = default;
  static SocketAddress ipv4(const ByteArray<4>& ip, std::uint16_t port);
  static SocketAddress ipv6(const ByteArray<16>& ip, std::uint16_t port, std::uint32_t scope_id = 0);
  static SocketAddress ipv4_loopback(std::uint16_t port) { return ipv4({127, 0, 0, 1}, port); }
  static SocketAddress ipv6_loopback(std::uint16_t port);

  // "1.2.3.4:5" or "[::1]:5"; nothing for anything else (no names are resolved).
  static std::optional<SocketAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_ipv4() const { return family_ == Family::V4; }
  std::uint16_t port() const { return port_; }
  std::uint32_t scope_id() const { return scope_id_; }
  // IPv4: the first four bytes; IPv6: all sixteen.
  const ByteArray<16>& ip_bytes() const { return ip_; }
  SocketAddress with_port(std::uint16_t port) const {
    SocketAddress a = *this;
    a.port_ = port;
    return a;
  }

  // The same form parse() reads.
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  Family family_ = Family::V4;
  ByteArray<16> ip_{};
  std::uint16_t port_ = 0;
  std::uint32_t scope_id_ = 0;
};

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

  bool is_open() const { return m_handle != INVALID; }

  // One receive: the number of bytes placed in `buffer`, 0 when the peer closed the
  // stream (or `buffer` is empty).
  IoResult<std::size_t> recv(std::span<std::uint8_t> buffer);
  // One send: the number of bytes the system took.
  IoResult<std::size_t> send(ByteSpan bytes);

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
  IoResult<SocketAddress> local_address() const;
  // Whether an IPv6 listener refuses IPv4 (false for an IPv4 listener).
  IoResult<bool> is_ipv6_only() const;

 private:
  static constexpr std::intptr_t INVALID = -1;
  std::intptr_t m_handle = INVALID;
};

}  // namespace qmar
