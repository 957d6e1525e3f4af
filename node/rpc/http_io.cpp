/*
 * Reads one HTTP request from a TCP stream and writes one JSON answer back, within time and size
 * limits. stream_source wraps the stream as a ByteSource bound to a single deadline; read_head
 * takes the head from it, and read_body_until goes on from the body bytes that arrived along with
 * the head, so those must be passed to it. parse_request_body then makes JSON of the body. On the
 * way out write_http_response sends the answer, and drain_after_response has to come after it,
 * since it shuts the sending side.
 */
#include "node/rpc/http_io.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace qmar::rpc {
namespace {

RequestRefusal too_slow() { return RequestRefusal{"request too slow", CODE_INVALID_REQUEST, 408}; }

// Never negative; the cast cuts a remainder below Timeout's unit to zero, which the callers here
// take as expired.
Timeout time_left(const Clock& clock, MonotonicTime deadline) {
  const MonotonicTime now = clock.monotonic();
  if (now >= deadline) return Timeout::zero();
  return std::chrono::duration_cast<Timeout>(deadline - now);
}

}  // namespace

// The deadline is copied and stays the same for each read, so a client sending one byte at a time
// gains no time. The stream and the clock are held by reference and must outlive the returned
// source.
ByteSource stream_source(TcpStream& stream, const Clock& clock, MonotonicTime deadline) {
  return [&stream, &clock, deadline](std::span<std::uint8_t> buffer) -> Result<std::size_t, RequestRefusal> {
    const Timeout left = time_left(clock, deadline);
    if (left <= Timeout::zero()) return Err{too_slow()};
    if (!stream.set_read_timeout(left)) return Err{too_slow()};
    IoResult<std::size_t> n = stream.recv(buffer);
    if (!n) return Err{too_slow()};
    // Zero bytes means the peer closed its sending side before the request was whole.
    if (*n == 0) return Err{RequestRefusal{"incomplete request", CODE_INVALID_REQUEST, 400}};
    return *n;
  };
}

Result<RawHead, RequestRefusal> read_head(const ByteSource& source) {
  Bytes buffer;
  buffer.reserve(HEAD_PIECE);
  std::uint8_t piece[HEAD_PIECE];
  for (;;) {
    const std::size_t before = buffer.size();
    const std::size_t n = QMAR_TRY(source(std::span<std::uint8_t>(piece, HEAD_PIECE)));
    buffer.insert(buffer.end(), piece, piece + n);
    // The four-byte blank line may be split between two reads, so the search steps back three
    // bytes: with 100 bytes already held it starts at 97 and still finds one whose last byte is at
    // 100.
    const std::size_t from = before >= 3 ? before - 3 : 0;
    if (std::optional<std::size_t> at = find_blank_line(buffer, from)) {
      RawHead raw;
      raw.head.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*at));
      raw.body_prefix.assign(buffer.begin() + static_cast<std::ptrdiff_t>(*at + 4), buffer.end());
      return raw;
    }
    // Tested after the search, so the buffer can pass HEAD_LIMIT by up to one piece, and a head
    // completed by that piece is still accepted.
    if (buffer.size() > HEAD_LIMIT)
      return Err{RequestRefusal{"request headers too large", CODE_INVALID_REQUEST, 431}};
  }
}

Result<Bytes, RequestRefusal> read_body_until(const ByteSource& source, const Bytes& body_prefix,
                                              std::uint64_t content_length) {
  // The caller has bounded content_length before any of the body is read. The whole length
  // is reserved at once, so growing the body never holds an old copy beside the new one;
  // pages are only taken as the bytes arrive.
  Bytes body;
  body.reserve(static_cast<std::size_t>(content_length));
  // Bytes past content_length are dropped: of a 10-byte prefix with a length of 4, four are kept
  // and the source is not read at all.
  body.assign(body_prefix.begin(),
              body_prefix.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(body_prefix.size(), content_length)));
  while (body.size() < content_length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(content_length - body.size(), BODY_PIECE));
    const std::size_t at = body.size();
    body.resize(at + want);
    const std::size_t n = QMAR_TRY(source(std::span<std::uint8_t>(body.data() + at, want)));
    body.resize(at + n);
  }
  return body;
}

Result<Json, std::string> parse_request_body(const Bytes& body) {
  Result<Json, JsonRefusal> value = parse_json_within(body, BODY_VALUE_LIMIT);
  if (value) return std::move(value).value();
  // A text over the limit can get this refusal even when it is also malformed, because the limit
  // may be reached before the bad part.
  if (value.error() == JsonRefusal::TooManyValues)
    return Err{"request has more than " + std::to_string(BODY_VALUE_LIMIT) + " JSON values"};
  return Err{std::string("request is not valid JSON")};
}

Json error_envelope(std::int32_t code, const std::string& message) {
  Json e = Json::object();
  e["error"] = Json{{"code", code}, {"message", message}};
  e["result"] = nullptr;
  return e;
}

// Unlike error_envelope, this form carries the request's id and has no result member, and its code
// is fixed at -1.
Json error_response(const Json& id, const std::string& message) {
  Json e = Json::object();
  e["error"] = Json{{"code", -1}, {"message", message}};
  e["id"] = id;
  e["jsonrpc"] = "2.0";
  return e;
}

const char* reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string http_response_bytes(std::uint16_t status, const std::string& body) {
  std::string out;
  out.reserve(body.size() + 128);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

bool write_http_response(TcpStream& stream, const Clock& clock, std::uint16_t status, const Json& value,
                         const std::function<void()>& before_last_send, const std::function<bool()>& stopping) {
  const std::string bytes = http_response_bytes(status, write_json(value));
  bool released = false;
  // Runs the callback at most once. The call after the loop covers the paths that never reached
  // the last piece, so the callback has run by the time the function returns, even when sending
  // fails.
  const auto release = [&] {
    if (!released && before_last_send) before_last_send();
    released = true;
  };
  const MonotonicTime deadline = clock.monotonic() + std::chrono::seconds(30);
  // The waits cut short to look at the stop are counted on the steady clock as well, so
  // that they end at 30 s whatever the node's clock does.
  using Steady = std::chrono::steady_clock;
  const Steady::time_point backstop = Steady::now() + std::chrono::seconds(30);
  std::optional<Steady::time_point> stop_deadline;
  std::size_t sent = 0;
  bool ok = true;
  while (ok && sent < bytes.size()) {
    Timeout left = time_left(clock, deadline);
    bool cut_short = false;
    if (stopping) {
      // The grace period starts when the stop is first seen and is not renewed on later rounds;
      // the backstop still caps it.
      if (!stop_deadline && stopping()) stop_deadline = Steady::now() + STOP_WRITE_GRACE;
      const Steady::time_point until = stop_deadline ? std::min(*stop_deadline, backstop) : backstop;
      const auto real_left = std::chrono::duration_cast<Timeout>(until - Steady::now());
      if (real_left < left) left = real_left;
      // A long wait is cut into slices so that a stop is noticed even while the client is not
      // reading.
      if (left > WRITE_STOP_CHECK) {
        left = std::chrono::duration_cast<Timeout>(WRITE_STOP_CHECK);
        cut_short = true;
      }
    }
    ok = left > Timeout::zero() && static_cast<bool>(stream.set_write_timeout(left));
    if (!ok) break;
    const std::size_t piece = std::min<std::size_t>(bytes.size() - sent, 16'384);
    // A send may take less than the piece, so every send that reaches the end counts as
    // the last one: the release happens before the first of them.
    if (sent + piece == bytes.size()) release();
    IoResult<std::size_t> n = stream.send(as_bytes(std::string_view(bytes).substr(sent, piece)));
    if (!n && cut_short && n.error().kind() == IoError::Kind::TimedOut) continue;  // the stop is looked at again
    // An error that was not just a slice running out, or a send that took nothing, ends the loop
    // and makes the result false.
    ok = n && *n > 0;
    if (ok) sent += *n;
  }
  release();
  return ok;
}

// Closing a socket with unread input can make TCP reset the connection and lose an answer still on
// its way, so what the client goes on sending is read and thrown away for up to a second.
void drain_after_response(TcpStream& stream, const Clock& clock) {
  (void)stream.shutdown(ShutdownHow::Write);
  const MonotonicTime drain_deadline = clock.monotonic() + std::chrono::seconds(1);
  std::uint8_t sink[4096];
  std::size_t drained = 0;
  // The bound is tested before each read, so as many as 65535 + 4096 = 69631 bytes may be taken.
  while (drained <= 65'535) {
    const Timeout left = time_left(clock, drain_deadline);
    if (left <= Timeout::zero()) return;
    if (!stream.set_read_timeout(left)) return;
    IoResult<std::size_t> n = stream.recv(sink);
    if (!n || *n == 0) return;
    drained += *n;
  }
}

}  // namespace qmar::rpc
