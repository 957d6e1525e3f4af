// A connection's socket handles with their deadline rules.
//
// A connection has two handles to one TCP socket: the read form, used by the reader half,
// honours the handshake deadline (absent once the session runs); the send form, used by
// the writer half, honours the connection's WriteDeadline, which the writer thread moves
// before every queued frame.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "platform/clock.h"
#include "platform/socket.h"

namespace qmar {

// The per-connection send deadline, shared by the writer half and the writer thread. The
// mutex is held only to copy or replace the value, never across socket I/O.
class WriteDeadline {
 public:
  explicit WriteDeadline(std::optional<MonotonicTime> value = std::nullopt) : m_value(value) {}
  std::optional<MonotonicTime> get() const {
    std::lock_guard lock(m_mutex);
    return m_value;
  }
  void set(std::optional<MonotonicTime> value) {
    std::lock_guard lock(m_mutex);
    m_value = value;
  }

 private:
  mutable std::mutex m_mutex;
  std::optional<MonotonicTime> m_value;
};

class DeadlineSocket {
 public:
  DeadlineSocket() = default;
  // The read form: `handshake_deadline` absent means no limit.
  static DeadlineSocket for_reading(TcpStream stream, std::optional<MonotonicTime> handshake_deadline);
  // The send form over a share of the connection's WriteDeadline.
  static DeadlineSocket for_sending(TcpStream stream, std::shared_ptr<WriteDeadline> deadline);

  TcpStream& stream() { return m_stream; }
  const std::optional<MonotonicTime>& handshake_deadline() const { return m_handshake_deadline; }
  const std::shared_ptr<WriteDeadline>& write_deadline() const { return m_write_deadline; }

 private:
  friend Status<IoError> clear_handshake_deadline(DeadlineSocket& socket);
  friend void set_read_deadline(DeadlineSocket& socket, MonotonicTime deadline);
  friend void close_deadline_socket(DeadlineSocket& socket);
  TcpStream m_stream;
  std::optional<MonotonicTime> m_handshake_deadline;
  std::shared_ptr<WriteDeadline> m_write_deadline;
  // The stream's send time-out as last set (nothing: off), so that a send whose time-out
  // would be the same makes no system call to set it again.
  std::optional<Timeout> m_send_timeout;
  friend IoResult<std::size_t> send_with_deadline(DeadlineSocket& socket, ByteSpan bytes);
};

// One receive honouring the handshake deadline: with no time left, a TimedOut error
// "handshake deadline passed". Returns 0 at the end of the stream.
IoResult<std::size_t> read_before_handshake_deadline(DeadlineSocket& socket,
                                                     std::span<std::uint8_t> buffer);
// Fills `buffer`; an interrupted receive is retried; the end of the stream first is an
// UnexpectedEof error.
Status<IoError> read_exact_with_deadline(DeadlineSocket& socket, std::span<std::uint8_t> buffer);
// One send honouring the WriteDeadline: with no time left, a TimedOut error
// "message deadline passed".
IoResult<std::size_t> send_with_deadline(DeadlineSocket& socket, ByteSpan bytes);
// Sends all of `bytes`; an interrupted send is retried; a send that takes nothing fails.
Status<IoError> write_all_with_deadline(DeadlineSocket& socket, ByteSpan bytes);
// Removes the handshake deadline and the socket's receive time-out.
Status<IoError> clear_handshake_deadline(DeadlineSocket& socket);
// Bounds the read form's reads again, as the handshake deadline does, until
// clear_handshake_deadline (for a session's hello exchange after the handshake).
void set_read_deadline(DeadlineSocket& socket, MonotonicTime deadline);
// Closes this form's handle and gives up its WriteDeadline share.
void close_deadline_socket(DeadlineSocket& socket);

}  // namespace qmar
