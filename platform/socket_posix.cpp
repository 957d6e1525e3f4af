// The POSIX (Linux) form of the socket layer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "platform/socket.h"

namespace qmar {

namespace {

// Call it straight after the failing call, before anything else can overwrite errno.
IoError last_error() { return IoError::from_os(errno); }

// An address as the socket calls take it: room for either family and the length in use. ptr()
// points into the object itself, so the object must outlive the call that uses it.
struct SockAddrStorage {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* ptr() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The port is converted to network byte order, so 8080 (0x1F90) is stored as the bytes 1F 90; the
// address bytes are copied as they stand. Fields not set here stay zero.
SockAddrStorage to_sockaddr(const SocketAddress& a) {
  SockAddrStorage s;
  if (a.is_ipv4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(a.port());
    std::memcpy(&in->sin_addr, a.ip_bytes().data(), 4);
    s.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(a.port());
    std::memcpy(&in6->sin6_addr, a.ip_bytes().data(), 16);
    in6->sin6_scope_id = a.scope_id();
    s.length = sizeof(sockaddr_in6);
  }
  return s;
}

// The reverse of to_sockaddr. The ends of a local_pair have neither family, so asking for their
// addresses ends in InvalidData.
IoResult<SocketAddress> from_sockaddr(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
    ByteArray<4> ip;
    std::memcpy(ip.data(), &in->sin_addr, 4);
    return SocketAddress::ipv4(ip, ntohs(in->sin_port));
  }
  if (s.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
    ByteArray<16> ip;
    std::memcpy(ip.data(), &in6->sin6_addr, 16);
    return SocketAddress::ipv6(ip, ntohs(in6->sin6_port), in6->sin6_scope_id);
  }
  return Err{IoError(IoError::Kind::InvalidData, "unknown address family")};
}

int fd_of(std::intptr_t h) { return static_cast<int>(h); }

// Changes O_NONBLOCK alone and keeps the other status flags. The flag belongs to the open socket,
// not to the descriptor, so duplicates made by try_clone share it.
Status<IoError> set_blocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return Err{last_error()};
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(fd, F_SETFL, flags) < 0) return Err{last_error()};
  return {};
}

// An absent timeout leaves the timeval at zero, which lifts any limit set earlier.
Status<IoError> set_timeout(int fd, int option, std::optional<Timeout> timeout) {
  timeval tv{};
  if (timeout) {
    // A zero timeval would mean "no limit": the shortest real limit is one microsecond.
    auto us = std::max<std::int64_t>(timeout->count(), 1);
    // tv_usec must stay below one million, hence the split: 2,500,000 microseconds become 2
    // seconds and 500,000 microseconds.
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  }
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return Err{last_error()};
  return {};
}

IoResult<SocketAddress> name_of(int fd, bool peer) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  if (rc != 0) return Err{last_error()};
  return from_sockaddr(s);
}

// A blocking stream reports its receive or send time-out as EAGAIN.
IoError transfer_error() {
  // Copied at once, because building the error could change errno.
  int code = errno;
  if (code == EAGAIN || code == EWOULDBLOCK)
    return IoError(IoError::Kind::TimedOut, "the operation timed out", code);
  return IoError::from_os(code);
}

// The answer for a default-constructed, moved-from or closed object, given before any system call
// sees the handle -1.
IoError closed_handle() { return IoError(IoError::Kind::NotConnected, "the socket is closed"); }

}  // namespace

// ---- TcpStream ----

TcpStream::~TcpStream() { close(); }

// Closes the connection handle held so far before taking over the other. Without the self test, a
// self-move would close the handle it is meant to keep.
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    m_handle = std::exchange(other.m_handle, INVALID);
  }
  return *this;
}

// May be called repeatedly. Without the reset to INVALID, the destructor would close the same
// number again, which by then may belong to another open file. Handles from try_clone are not
// affected and keep the connection up.
void TcpStream::close() {
  if (m_handle != INVALID) {
    ::close(fd_of(m_handle));
    m_handle = INVALID;
  }
}

IoResult<TcpStream> TcpStream::connect(const SocketAddress& address, std::optional<Timeout> timeout) {
  return connect_from_impl(nullptr, address, timeout);
}

IoResult<TcpStream> TcpStream::connect(const SocketAddress& address, std::optional<Timeout> timeout,
                                       const std::function<bool()>& abandon) {
  // Calling an empty std::function throws, so an empty one is passed on as null, which means there
  // is nothing to ask.
  return connect_from_impl(nullptr, address, timeout, abandon ? &abandon : nullptr);
}

IoResult<TcpStream> TcpStream::connect_from(const SocketAddress& local, const SocketAddress& address,
                                            std::optional<Timeout> timeout) {
  return connect_from_impl(&local, address, timeout);
}

// The shared path of every public connect form: create the socket, bind it if a local address is
// given, connect without blocking, wait for the outcome, then make the socket blocking again.
IoResult<TcpStream> TcpStream::connect_from_impl(const SocketAddress* local, const SocketAddress& address,
                                                 std::optional<Timeout> timeout,
                                                 const std::function<bool()>* abandon) {
  SockAddrStorage sa = to_sockaddr(address);
  int fd = ::socket(sa.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Err{last_error()};
  // The stream owns the descriptor from here on, so every early return below closes it.
  TcpStream stream(fd);
  if (local) {
    SockAddrStorage la = to_sockaddr(*local);
    if (::bind(fd, la.ptr(), la.length) != 0) return Err{last_error()};
  }
  // Connect without blocking and wait for the outcome with poll: that bounds the wait, and
  // an interrupted wait can simply be resumed (a second connect call could not).
  QMAR_CHECK(set_blocking(fd, false));
  // Zero means the connection was made at once and the wait is skipped. EINPROGRESS and EINTR both
  // mean that the attempt carries on in the kernel.
  if (::connect(fd, sa.ptr(), sa.length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return Err{last_error()};
    // A fixed end time, so that interrupted or shortened waits don't add up to more than the
    // timeout. The steady clock ignores changes to the system time.
    auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
    for (;;) {
      if (abandon && (*abandon)()) return Err{IoError(IoError::Kind::Interrupted, "connection abandoned")};
      // poll takes -1 as no limit; it stays so only when there is neither a deadline nor an
      // abandon function.
      int wait_ms = -1;
      if (deadline) {
        // Rounded up, because 0.4 ms rounded down would give 0 and make the loop spin until the
        // deadline. The clamp turns a passed deadline into 0 and keeps a distant one within int;
        // the loop then simply waits again.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
      }
      if (abandon) {
        // The shorter wait wins: with 120 ms left and a check every 50 ms, the polls last about
        // 50, 50 and 20 ms.
        const int check_ms = static_cast<int>(CONNECT_ABANDON_CHECK.count());
        wait_ms = wait_ms < 0 ? check_ms : std::min(wait_ms, check_ms);
      }
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, wait_ms);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Err{last_error()};
      }
      if (rc == 0) {
        // An empty poll is a time-out only once the deadline has really passed; it may just as
        // well be the end of one check interval.
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
          return Err{IoError(IoError::Kind::TimedOut, "connection timed out")};
        continue;  // only a look at `abandon` was due
      }
      break;
    }
    // poll reports a failed attempt as ready too, so readiness only says that the attempt has
    // ended. SO_ERROR tells how: 0 for connected, otherwise an errno value such as ECONNREFUSED.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return Err{last_error()};
    if (so_error != 0) return Err{IoError::from_os(so_error)};
  }
  // recv and send count on a blocking socket: on a non-blocking one, EAGAIN would come at once and
  // transfer_error would report it as a time-out.
  QMAR_CHECK(set_blocking(fd, true));
  return stream;
}

IoResult<std::size_t> TcpStream::recv(std::span<std::uint8_t> buffer) {
  if (m_handle == INVALID) return Err{closed_handle()};
  // This 0 looks the same as a peer that closed the stream, so a caller watching for the end must
  // offer room for at least one byte.
  if (buffer.empty()) return std::size_t{0};
  ssize_t n = ::recv(fd_of(m_handle), buffer.data(), buffer.size(), 0);
  if (n < 0) return Err{transfer_error()};
  return static_cast<std::size_t>(n);
}

IoResult<std::size_t> TcpStream::recv_now(std::span<std::uint8_t> buffer, bool peek) {
  if (m_handle == INVALID) return Err{closed_handle()};
  if (buffer.empty()) return std::size_t{0};
  // MSG_DONTWAIT applies to this one call, so the stream and its clones stay blocking.
  ssize_t n = ::recv(fd_of(m_handle), buffer.data(), buffer.size(), MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
  // Does not go through transfer_error: here EAGAIN means that nothing is there right now, not
  // that a time-out ran out.
  if (n < 0) return Err{IoError::from_os(errno)};
  return static_cast<std::size_t>(n);
}

IoResult<std::size_t> TcpStream::send_now(ByteSpan bytes) {
  if (m_handle == INVALID) return Err{closed_handle()};
  if (bytes.empty()) return std::size_t{0};
  ssize_t n = ::send(fd_of(m_handle), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return Err{IoError::from_os(errno)};
  return static_cast<std::size_t>(n);
}

// The system may take only part of the bytes, so a caller that needs all of them sent must call
// again with the rest.
IoResult<std::size_t> TcpStream::send(ByteSpan bytes) {
  if (m_handle == INVALID) return Err{closed_handle()};
  if (bytes.empty()) return std::size_t{0};
  // MSG_NOSIGNAL makes a closed peer show up as the error EPIPE; without it, SIGPIPE would by
  // default end the process.
  ssize_t n = ::send(fd_of(m_handle), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n < 0) return Err{transfer_error()};
  return static_cast<std::size_t>(n);
}

// The limit is kept by the socket, not by this handle, so it also holds for clones. It bounds each
// recv call, not a whole message read in several calls.
Status<IoError> TcpStream::set_read_timeout(std::optional<Timeout> timeout) {
  if (m_handle == INVALID) return Err{closed_handle()};
  return set_timeout(fd_of(m_handle), SO_RCVTIMEO, timeout);
}

Status<IoError> TcpStream::set_write_timeout(std::optional<Timeout> timeout) {
  if (m_handle == INVALID) return Err{closed_handle()};
  return set_timeout(fd_of(m_handle), SO_SNDTIMEO, timeout);
}

// On, small writes go out without waiting to be merged with later ones. The ends of a local_pair
// are not TCP sockets, so this fails on them.
Status<IoError> TcpStream::set_nodelay(bool on) {
  if (m_handle == INVALID) return Err{closed_handle()};
  int v = on ? 1 : 0;
  if (setsockopt(fd_of(m_handle), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0)
    return Err{last_error()};
  return {};
}

Status<IoError> TcpStream::shutdown(ShutdownHow how) {
  if (m_handle == INVALID) return Err{closed_handle()};
  int h = how == ShutdownHow::Read ? SHUT_RD : how == ShutdownHow::Write ? SHUT_WR : SHUT_RDWR;
  if (::shutdown(fd_of(m_handle), h) != 0) return Err{last_error()};
  return {};
}

IoResult<std::pair<TcpStream, TcpStream>> TcpStream::local_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Err{last_error()};
  return std::pair<TcpStream, TcpStream>(TcpStream(fds[0]), TcpStream(fds[1]));
}

IoResult<TcpStream> TcpStream::try_clone() const {
  if (m_handle == INVALID) return Err{closed_handle()};
  // Sets close-on-exec in the same step as the copy. Plain dup would leave it off, and setting it
  // afterwards would let a fork and exec on another thread inherit the handle.
  int fd = fcntl(fd_of(m_handle), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Err{last_error()};
  return TcpStream(fd);
}

IoResult<SocketAddress> TcpStream::peer_address() const {
  if (m_handle == INVALID) return Err{closed_handle()};
  return name_of(fd_of(m_handle), true);
}

IoResult<SocketAddress> TcpStream::local_address() const {
  if (m_handle == INVALID) return Err{closed_handle()};
  return name_of(fd_of(m_handle), false);
}

// ---- TcpListener ----

TcpListener::~TcpListener() {
  if (m_handle != INVALID) ::close(fd_of(m_handle));
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    if (m_handle != INVALID) ::close(fd_of(m_handle));
    m_handle = std::exchange(other.m_handle, INVALID);
  }
  return *this;
}

IoResult<TcpListener> TcpListener::bind(const SocketAddress& address, const ListenOptions& options) {
  SockAddrStorage sa = to_sockaddr(address);
  int fd = ::socket(sa.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return Err{last_error()};
  TcpListener listener;
  // Owned by the listener from here on, so a failure in any later step closes the socket.
  listener.m_handle = fd;
  int one = 1;
  // Has to come before bind, which otherwise refuses a port that still has old connections in
  // TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return Err{last_error()};
  if (!address.is_ipv4()) {
    // Set explicitly either way, as the default is a system setting, and before bind, where it
    // decides whether the port also covers IPv4.
    int v6only = options.ipv6_only ? 1 : 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0)
      return Err{last_error()};
  }
  if (::bind(fd, sa.ptr(), sa.length) != 0) return Err{last_error()};
  if (::listen(fd, options.backlog) != 0) return Err{last_error()};
  return listener;
}

IoResult<Accepted> TcpListener::accept() {
  if (m_handle == INVALID) return Err{closed_handle()};
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  // accept4 without SOCK_NONBLOCK: the new stream is blocking whatever the listener is.
  int fd = ::accept4(fd_of(m_handle), reinterpret_cast<sockaddr*>(&s), &len, SOCK_CLOEXEC);
  if (fd < 0) return Err{last_error()};
  // Owned before the peer address is decoded, so the error return below closes the new connection.
  TcpStream stream(fd);
  auto peer = from_sockaddr(s);
  if (!peer) return Err{peer.error()};
  return Accepted{std::move(stream), *peer};
}

bool TcpListener::wait_for_connection(Timeout timeout) {
  if (m_handle == INVALID) return false;
  pollfd p{fd_of(m_handle), POLLIN, 0};
  // Cut to whole milliseconds: 1,900 microseconds wait 1 ms, and anything under 1 ms is a look
  // without waiting. A negative value becomes 0, since poll would take it as no limit.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, ms))) > 0;
}

IoResult<SocketAddress> TcpListener::local_address() const {
  if (m_handle == INVALID) return Err{closed_handle()};
  return name_of(fd_of(m_handle), false);
}

IoResult<bool> TcpListener::is_ipv6_only() const {
  if (m_handle == INVALID) return Err{closed_handle()};
  auto local = QMAR_TRY(local_address());
  // The option exists for IPv6 sockets only, so an IPv4 listener is answered without asking the
  // system.
  if (local.is_ipv4()) return false;
  int v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(fd_of(m_handle), IPPROTO_IPV6, IPV6_V6ONLY, &v, &len) != 0) return Err{last_error()};
  return v != 0;
}

}  // namespace qmar
