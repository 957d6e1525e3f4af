// The request head of an RPC call, its checks, and the token check. Pure functions over
// bytes: the socket side is http_io.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"

namespace qmar::rpc {

// Refusals before routing: the message, the JSON-RPC code and the HTTP status.
struct RequestRefusal {
  std::string message;
  std::int32_t code = -32600;
  std::uint16_t status = 400;
  friend bool operator==(const RequestRefusal&, const RequestRefusal&) = default;
};

inline constexpr std::int32_t CODE_INVALID_REQUEST = -32600;
inline constexpr std::int32_t CODE_PARSE_ERROR = -32700;
inline constexpr std::int32_t CODE_SERVER = -32000;
inline constexpr std::int32_t CODE_RATE_LIMITED = -32005;

// What the server keeps of a request head; the target and every other header are dropped.
struct HttpRequestHead {
  std::optional<std::uint64_t> content_length;
  std::string method;
  Bytes body_prefix;
  std::optional<std::string> authorization;
  bool expect_continue = false;
  bool has_origin = false;
  bool json_content_type = false;
};

// `head` is everything before the blank line, `body_prefix` what came after it. The
// result is the head, or the 400 refusal that names what is wrong with it.
Result<HttpRequestHead, RequestRefusal> parse_http_request(ByteSpan head, ByteSpan body_prefix);

// Standard Base64 with "=" padding required and no stray bits; nothing on any fault.
std::optional<Bytes> decode_base64_strict(std::string_view text);

// Whether the head's Authorization carries one of `tokens`, as "Bearer <token>" or as the
// password of "Basic <base64 of user:password>". Every token is compared in full, without
// stopping at the first differing byte, so the time taken says nothing about a token.
bool check_rpc_token(const HttpRequestHead& head, const std::vector<std::string>& tokens);

// Where "\r\n\r\n" starts in `bytes`, looking from `from`; nothing when absent.
std::optional<std::size_t> find_blank_line(ByteSpan bytes, std::size_t from = 0);

}  // namespace qmar::rpc
