/*
 * Sends one HTTP request over a fresh TCP connection and parses what comes back. http_request
 * checks the URL, connects, sends the text made by format_http_request, then hands
 * read_http_response a reader that wraps the socket. The parser sees only that reader: deadlines
 * and stopping reach it as read errors and leave it as text. Input sits between the two, turning
 * blocks of any size into lines and counted bytes, and keeps what was read past the head for the
 * body.
 */
#include "node/upnp/http_client.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/utf8.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace qmar::upnp {

namespace {

// The connection's bytes, read in blocks as they are needed.
class Input {
 public:
  explicit Input(const ReadSome& read) : m_read(read) {}

  // One line without its line end; `max` bounds what may be read for it.
  Result<std::string, std::string> line(std::size_t max) {
    std::string out;
    for (;;) {
      // A line may span several blocks. An end of connection before its newline is an error, even
      // when part of the line has come.
      if (m_at == m_data.size() && !QMAR_TRY(fill())) return Err{std::string("the router closed the connection early")};
      const auto begin = m_data.begin() + static_cast<std::ptrdiff_t>(m_at);
      const auto newline = std::find(begin, m_data.end(), '\n');
      out.append(begin, newline);
      m_at = static_cast<std::size_t>(newline - m_data.begin());
      if (out.size() > max) return Err{std::string("the response head is too long")};
      if (newline != m_data.end()) {
        ++m_at;
        // Looked for in the joined line, as the '\r' may have been the last byte of the block
        // before.
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
    }
  }

  // Up to `n` bytes into `out`; fewer only at the end of the connection.
  Result<std::size_t, std::string> take(std::size_t n, std::string& out) {
    std::size_t got = 0;
    while (got < n) {
      // The end of the connection is no error here: the caller compares the count with what it
      // wanted, and a body without a length ends just this way.
      if (m_at == m_data.size() && !QMAR_TRY(fill())) break;
      const std::size_t part = std::min(n - got, m_data.size() - m_at);
      out.append(m_data.begin() + static_cast<std::ptrdiff_t>(m_at),
                 m_data.begin() + static_cast<std::ptrdiff_t>(m_at + part));
      m_at += part;
      got += part;
    }
    return got;
  }

 private:
  // False at the end of the connection.
  Result<bool, std::string> fill() {
    // Called only once the whole block is used, since the read overwrites it. The view is emptied
    // first, so a failed read leaves no old bytes to hand out.
    m_at = 0;
    m_data = {};
    IoResult<std::size_t> n = m_read(std::span<std::uint8_t>(m_block));
    if (!n) return Err{n.error().text()};
    m_data = std::string_view(reinterpret_cast<const char*>(m_block.data()), *n);
    return *n > 0;
  }

  const ReadSome& m_read;
  std::array<std::uint8_t, 4'096> m_block{};
  std::string_view m_data;  // the part of m_block that was read
  std::size_t m_at = 0;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  // With at most 18 digits the largest value is 10^18 - 1, so the sum below can't overflow 64
  // bits.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// A chunk-size line: hex digits, then optional extensions after ';'.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
  // Without a ';' the whole line is kept. "1A;x=1" becomes "1A", which the loop turns into 1 * 16
  // + 10 = 26. The limit of 15 digits keeps the value within 60 bits.
  line = trimmed(line.substr(0, line.find(';')));
  if (line.empty() || line.size() > 15) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : line) {
    int d = c >= '0' && c <= '9' ? c - '0' : lower(c) >= 'a' && lower(c) <= 'f' ? lower(c) - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

}  // namespace

Result<HttpResponse, std::string> read_http_response(const ReadSome& read, std::size_t body_cap) {
  Input in(read);
  // One allowance for the status line and all headers together, lowered after each line, so that
  // many short lines are bounded as one long line is.
  std::size_t head_left = HTTP_HEAD_MAX;
  const std::string status_line = QMAR_TRY(in.line(head_left));
  head_left -= std::min(head_left, status_line.size());
  // "HTTP/1.x NNN reason"
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ')
    return Err{std::string("the router's answer is not HTTP")};
  // In "HTTP/1.1 200 OK" the code is at positions 9 to 11, which the length check above makes sure
  // exist. Position 12, when there is one, must be a space, so "2000" is refused.
  const std::optional<std::uint64_t> status = decimal(std::string_view(status_line).substr(9, 3));
  if (!status || (status_line.size() > 12 && status_line[12] != ' ')) return Err{std::string("the router's answer is not HTTP")};

  std::optional<std::uint64_t> length;
  bool chunked = false;
  for (;;) {
    const std::string line = QMAR_TRY(in.line(head_left));
    head_left -= std::min(head_left, line.size() + 1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lowered(trimmed(std::string_view(line).substr(0, colon)));
    const std::string_view value = trimmed(std::string_view(line).substr(colon + 1));
    if (name == "content-length") {
      length = decimal(value);
      if (!length) return Err{std::string("the router sent a bad Content-Length")};
    } else if (name == "transfer-encoding" && lowered(value).find("chunked") != std::string::npos) {
      chunked = true;
    }
  }

  HttpResponse response;
  response.status = static_cast<int>(*status);
  std::string& body = response.body;
  // Chunked framing wins over a Content-Length sent with it, as HTTP/1.1 requires.
  if (chunked) {
    // The condition keeps `body_cap - body.size()` above zero. With a cap of 10 and chunks of 6
    // and 8 bytes, the second takes min(8, 4) = 4 and ends the loop, as 4 < 8. Trailers after the
    // zero-size chunk are left unread, since the connection serves no other request.
    while (body.size() < body_cap) {
      const std::optional<std::uint64_t> size = chunk_size(QMAR_TRY(in.line(HTTP_HEAD_MAX)));
      if (!size) return Err{std::string("the router sent a bad chunk size")};
      if (*size == 0) break;
      const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(*size, body_cap - body.size()));
      if (QMAR_TRY(in.take(wanted, body)) < wanted) return Err{std::string("the router closed the connection early")};
      if (wanted < *size) break;  // the cap is reached; the rest is not read
      // Only a line end may follow a chunk's bytes: "\r\n" gives "\r", within the limit of 2, and
      // then an empty text. Anything else means that size and data disagree.
      if (!QMAR_TRY(in.line(2)).empty()) return Err{std::string("the router sent a bad chunk end")};
    }
  } else if (length) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_cap));
    if (QMAR_TRY(in.take(wanted, body)) < wanted) return Err{std::string("the router closed the connection early")};
  } else {
    (void)QMAR_TRY(in.take(body_cap, body));
  }
  if (!is_valid_utf8(body)) return Err{std::string("the router's answer is not UTF-8 text")};
  return response;
}

// Joins the parts as given, with no escaping, so a path or header must not hold a line end;
// http_request puts the path through request_path_fault first.
std::string format_http_request(std::string_view method, const HttpUrl& url, const HttpHeaders& headers,
                                std::string_view body) {
  std::string out = std::string(method) + " " + url.path + " HTTP/1.1\r\n";
  out += "Host: " + url.base.substr(7) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // A POST with an empty body still says Content-Length: 0, while a GET without a body leaves the
  // header out.
  if (method != "GET" || !body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

Result<HttpResponse, PortMapError> http_request(std::string_view method, std::string_view url_text,
                                                const HttpHeaders& headers, std::string_view body,
                                                std::size_t body_cap, const Abandon& abandon, bool* sent,
                                                std::optional<MonotonicTime> until) {
  // Cleared before any early return, so a caller that reuses the flag can't read an earlier
  // request's result.
  if (sent) *sent = false;
  const std::optional<HttpUrl> url = parse_http_url(url_text);
  if (!url) return Err{PortMapError::failed("the URL " + printable(url_text) + " can't be used")};
  if (const std::optional<std::string> fault = request_path_fault(url->path))
    return Err{PortMapError::failed("the URL " + printable(url_text) + " can't go in a request: " + *fault)};
  const Clock& clock = system_clock();
  // One fixed end for connecting, sending and reading, so a router that trickles its answer can't
  // stretch the request by starting a new wait each time.
  const MonotonicTime deadline = std::min(clock.monotonic() + HTTP_DEADLINE, until.value_or(MonotonicTime::max()));
  auto left = [&]() -> std::optional<Timeout> {
    // The cast rounds towards zero, so less than one whole Timeout unit counts as no time left.
    const auto rest = std::chrono::duration_cast<Timeout>(deadline - clock.monotonic());
    if (rest.count() <= 0) return std::nullopt;
    return rest;
  };
  const IoError stopping(IoError::Kind::Interrupted, "the node is stopping");
  // The wait of one send or receive: the time left, in steps short enough to see `abandon`.
  // Nothing once the deadline passed; `cut_short` tells whether a time-out only ends a step.
  auto next_wait = [&](bool& cut_short) -> std::optional<Timeout> {
    std::optional<Timeout> time = left();
    cut_short = false;
    // With 3 s left and an `abandon` to watch, the step is 50 ms and its time-out only means
    // asking again. With 30 ms left the step is those 30 ms and `cut_short` stays false, so its
    // time-out is final.
    if (time && abandon && *time > ABANDON_CHECK) {
      time = std::chrono::duration_cast<Timeout>(ABANDON_CHECK);
      cut_short = true;
    }
    return time;
  };
  auto timed_out = [] { return Err{PortMapError::failed("the request timed out")}; };
  const SocketAddress target = SocketAddress::ipv4(url->host, url->port);
  IoResult<TcpStream> stream = abandon ? TcpStream::connect(target, left().value_or(Timeout(1)), abandon)
                                       : TcpStream::connect(target, left().value_or(Timeout(1)));
  if (!stream) return Err{PortMapError::failed(stream.error().text())};
  const std::string request = format_http_request(method, *url, headers, body);
  ByteSpan rest(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  while (!rest.empty()) {
    if (abandon && abandon()) return Err{PortMapError::failed(stopping.text())};
    bool cut_short = false;
    const std::optional<Timeout> time = next_wait(cut_short);
    if (!time) return timed_out();
    if (auto set = stream->set_write_timeout(*time); !set) return Err{PortMapError::failed(set.error().text())};
    IoResult<std::size_t> n = stream->send(rest);
    if (!n && cut_short && n.error().kind() == IoError::Kind::TimedOut) continue;
    if (!n) return Err{PortMapError::failed(n.error().text())};
    rest = rest.subspan(*n);
  }
  if (sent) *sent = true;
  // Holds references to the locals above, so it may be used only within this call.
  ReadSome read = [&](std::span<std::uint8_t> buffer) -> IoResult<std::size_t> {
    for (;;) {
      // What the router has already sent is still read after the stop: an answer that came
      // (a refusal above all) is known, and not left for the caller to settle as one that
      // may have been carried out. Only a wait for more is given up.
      if (abandon && abandon()) {
        IoResult<std::size_t> here = stream->recv_now(buffer);
        // Bytes, or the 0 of a closed connection, still go to the parser, which may then have a
        // whole answer.
        if (!here && here.error().kind() == IoError::Kind::WouldBlock) return Err{stopping};
        return here;
      }
      bool cut_short = false;
      const std::optional<Timeout> time = next_wait(cut_short);
      if (!time) return Err{IoError(IoError::Kind::TimedOut, "the request timed out")};
      QMAR_CHECK(stream->set_read_timeout(*time));
      IoResult<std::size_t> n = stream->recv(buffer);
      if (!n && cut_short && n.error().kind() == IoError::Kind::TimedOut) continue;
      return n;
    }
  };
  Result<HttpResponse, std::string> response = read_http_response(read, body_cap);
  if (!response) return Err{PortMapError::failed(response.error())};
  return std::move(response).value();
}

}  // namespace qmar::upnp
