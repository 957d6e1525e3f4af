// Reading one request and writing one response, within fixed sizes and deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/json.h"
#include "common/result.h"
#include "node/rpc/http_request.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace qmar::rpc {

inline constexpr std::size_t HEAD_PIECE = 1024;
inline constexpr std::size_t HEAD_LIMIT = 8191;
inline constexpr std::size_t BODY_PIECE = 65'536;
inline constexpr std::uint64_t MAIN_BODY_LIMIT = 2'004'096;
inline constexpr std::uint64_t MERGE_MINING_BODY_LIMIT = 472'992;
// The most JSON values a body may hold on either listener. The body limits bound its bytes,
// but parsed, a value takes up to about 160 bytes besides its strings' bytes (an empty
// object in an array, 3 bytes of text, takes 80; an object member holding one, 160), so a
// 2 MB body of small values would take over 50 MB. At this count the tree takes under 1 MB
// beyond its strings' bytes, and the biggest honest bodies (a block or transaction as one
// hex string, a merge-mining solution with its proof) hold a few dozen values.
inline constexpr std::size_t BODY_VALUE_LIMIT = 4096;

// One read of at most `buffer.size()` bytes: at least one byte, or the refusal (408 when
// the deadline passed or the read failed, 400 "incomplete request" when the client closed).
using ByteSource = std::function<Result<std::size_t, RequestRefusal>(std::span<std::uint8_t> buffer)>;

// Reads a stream with a deadline: the read time-out is set to the time left before each read.
ByteSource stream_source(TcpStream& stream, const Clock& clock, MonotonicTime deadline);

struct RawHead {
  Bytes head;         // everything before the blank line
  Bytes body_prefix;  // what came after it in the same reads
};

// Reads pieces of at most 1024 bytes until the blank line; 431 when more than 8191 bytes
// came without one (tested after each piece).
Result<RawHead, RequestRefusal> read_head(const ByteSource& source);

// The body: the prefix cut to `content_length`, then reads of at most the missing count
// (and 65,536 bytes) until it is complete.
Result<Bytes, RequestRefusal> read_body_until(const ByteSource& source, const Bytes& body_prefix,
                                              std::uint64_t content_length);

// The body as one JSON value of at most BODY_VALUE_LIMIT values, or the refusal text:
// "request is not valid JSON", or "request has more than 4096 JSON values".
Result<Json, std::string> parse_request_body(const Bytes& body);

// {"error":{"code":C,"message":M},"result":null}
Json error_envelope(std::int32_t code, const std::string& message);
// {"error":{"code":-1,"message":M},"id":I,"jsonrpc":"2.0"}
Json error_response(const Json& id, const std::string& message);

const char* reason_phrase(std::uint16_t status);
// The whole response: status line, the three headers, a blank line, the compact body.
std::string http_response_bytes(std::uint16_t status, const std::string& body);

// Writes the response in pieces of at most 16,384 bytes within 30 s; whether all of it went.
// `before_last_send` runs once, just before the send that can complete the response (or when
// the write gives up), so that whatever the request held is free by the time the client
// has the whole answer and may call again.
// Once `stopping` says so (it is asked at least every WRITE_STOP_CHECK while a send waits),
// the write has STOP_WRITE_GRACE more: the answer to the stop call itself goes out, and a
// client that doesn't read its answer doesn't hold the node's stop for 30 s.
inline constexpr std::chrono::milliseconds WRITE_STOP_CHECK{50};
inline constexpr std::chrono::milliseconds STOP_WRITE_GRACE{1000};
bool write_http_response(TcpStream& stream, const Clock& clock, std::uint16_t status, const Json& value,
                         const std::function<void()>& before_last_send = {},
                         const std::function<bool()>& stopping = {});
// After a written response: shuts the sending side and reads what the client still sends
// for at most 1 s and 64 KiB, so the client reads the answer instead of a reset.
void drain_after_response(TcpStream& stream, const Clock& clock);

}  // namespace qmar::rpc
