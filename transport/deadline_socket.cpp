#include "transport/deadline_socket.h"

namespace qmar {

namespace {

// The time left until `deadline`, or nothing when none is left (passed, or exactly now).
std::optional<Timeout> time_left(MonotonicTime deadline) {
  auto now = MonotonicClock::now();
  if (deadline <= now) return std::nullopt;
  // Round up, so that a deadline less than a microsecond away is still waited for.
  auto left = std::chrono::ceil<Timeout>(deadline - now);
  return left;
}

// The send time-out for a send with `left` to go before the deadline, given the one the
// stream has (nothing: off). A writer moves its deadline before every burst of frames, a
// little later each time and further for a longer burst, and each send would set the
// stream's time-out anew: a system call a send. The stream keeps its time-out while that is
// no longer than the time left, so that a send still cannot block past the deadline, and at
// least half of it, so that a blocked send wakes a few times at most; a send that times out
// early goes round and gets the time left. A new time-out is the time left, cut down to
// whole seconds when over a second, so that the sends of the next bursts find it can stay.
Timeout send_timeout_within(Timeout left, const std::optional<Timeout>& now_set) {
  if (now_set && *now_set <= left && *now_set >= left / 2) return *now_set;
  if (left <= std::chrono::seconds(1)) return left;
  return std::chrono::floor<std::chrono::seconds>(left);
}

}  // namespace

DeadlineSocket DeadlineSocket::for_reading(TcpStream stream,
                                           std::optional<MonotonicTime> handshake_deadline) {
  DeadlineSocket s;
  s.m_stream = std::move(stream);
  s.m_handshake_deadline = handshake_deadline;
  return s;
}

DeadlineSocket DeadlineSocket::for_sending(TcpStream stream, std::shared_ptr<WriteDeadline> deadline) {
  DeadlineSocket s;
  s.m_stream = std::move(stream);
  s.m_write_deadline = std::move(deadline);
  return s;
}

IoResult<std::size_t> read_before_handshake_deadline(DeadlineSocket& socket,
                                                     std::span<std::uint8_t> buffer) {
  if (const auto& deadline = socket.handshake_deadline()) {
    auto left = time_left(*deadline);
    if (!left) return Err{IoError(IoError::Kind::TimedOut, "handshake deadline passed")};
    QMAR_CHECK(socket.stream().set_read_timeout(*left));
  }
  return socket.stream().recv(buffer);
}

Status<IoError> read_exact_with_deadline(DeadlineSocket& socket, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = read_before_handshake_deadline(socket, buffer.subspan(done));
    if (!n) {
      const IoError& e = n.error();
      if (e.kind() == IoError::Kind::Interrupted) continue;
      // The receive time-out was the time left: go round, and the deadline check above
      // reports the passed deadline in its own words (or waits out a time-out that the
      // system ended a little early).
      if (e.kind() == IoError::Kind::TimedOut && e.os_code() != 0 && socket.handshake_deadline())
        continue;
      return Err{n.error()};
    }
    if (*n == 0) return Err{IoError(IoError::Kind::UnexpectedEof, "failed to fill whole buffer")};
    done += *n;
  }
  return {};
}

IoResult<std::size_t> send_with_deadline(DeadlineSocket& socket, ByteSpan bytes) {
  std::optional<MonotonicTime> deadline;
  if (socket.write_deadline()) deadline = socket.write_deadline()->get();
  std::optional<Timeout> timeout;
  if (deadline) {
    auto left = time_left(*deadline);
    if (!left) return Err{IoError(IoError::Kind::TimedOut, "message deadline passed")};
    timeout = send_timeout_within(*left, socket.m_send_timeout);
  }
  if (timeout != socket.m_send_timeout) {
    QMAR_CHECK(socket.stream().set_write_timeout(timeout));
    socket.m_send_timeout = timeout;
  }
  return socket.stream().send(bytes);
}

Status<IoError> write_all_with_deadline(DeadlineSocket& socket, ByteSpan bytes) {
  while (!bytes.empty()) {
    auto n = send_with_deadline(socket, bytes);
    if (!n) {
      const IoError& e = n.error();
      if (e.kind() == IoError::Kind::Interrupted) continue;
      // As for reads: a send time-out is the deadline passing, reported by the next check.
      if (e.kind() == IoError::Kind::TimedOut && e.os_code() != 0 && socket.write_deadline() &&
          socket.write_deadline()->get())
        continue;
      return Err{n.error()};
    }
    if (*n == 0) return Err{IoError(IoError::Kind::Other, "failed to write whole buffer")};
    bytes = bytes.subspan(*n);
  }
  return {};
}

Status<IoError> clear_handshake_deadline(DeadlineSocket& socket) {
  socket.m_handshake_deadline.reset();
  return socket.stream().set_read_timeout(std::nullopt);
}

void set_read_deadline(DeadlineSocket& socket, MonotonicTime deadline) {
  socket.m_handshake_deadline = deadline;
}

void close_deadline_socket(DeadlineSocket& socket) {
  socket.m_stream.close();
  socket.m_write_deadline.reset();
}

}  // namespace qmar
