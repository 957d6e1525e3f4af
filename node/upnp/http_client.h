// The small HTTP/1.1 client port mapping talks to a router with: one request per connection,
// one deadline over the whole request, no redirects followed, and a cap on the body kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "node/upnp/upnp_texts.h"
#include "platform/clock.h"
#include "platform/io_error.h"

namespace qmar::upnp {

inline constexpr std::chrono::seconds HTTP_DEADLINE{5};
inline constexpr std::size_t HTTP_HEAD_MAX = 16'384;

struct HttpResponse {
  int status = 0;
  std::string body;  // UTF-8, at most the caller's cap
};

// One read of the connection: bytes placed in the buffer, 0 at its end.
using ReadSome = std::function<IoResult<std::size_t>(std::span<std::uint8_t>)>;

// Reads a response: the status line, the head (at most 16 KiB), then the body by its
// Content-Length, in chunks, or up to the end of the connection, keeping at most `body_cap`
// bytes. Errors are texts for "talking to the router failed: {}".
Result<HttpResponse, std::string> read_http_response(const ReadSome& read, std::size_t body_cap);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The request, sent to the URL's address, answered within HTTP_DEADLINE of its start.
std::string format_http_request(std::string_view method, const HttpUrl& url, const HttpHeaders& headers,
                                std::string_view body);
// Given up ("the node is stopping") as soon as `abandon` says so: it is asked at least
// every ABANDON_CHECK while the request waits on the router, so that a router that stalls
// does not hold the node's stop.
using Abandon = std::function<bool()>;
inline constexpr std::chrono::milliseconds ABANDON_CHECK{50};
// `sent`, when given, tells whether the whole request was handed to the connection: a
// request that fails after that, before its answer, may still have been carried out.
// `until`, when given and sooner, ends the request's wait in place of HTTP_DEADLINE.
Result<HttpResponse, PortMapError> http_request(std::string_view method, std::string_view url,
                                                const HttpHeaders& headers, std::string_view body,
                                                std::size_t body_cap, const Abandon& abandon = {},
                                                bool* sent = nullptr, std::optional<MonotonicTime> until = {});

}  // namespace qmar::upnp
