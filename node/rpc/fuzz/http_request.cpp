// Raw bytes through everything the server does to a request before a method runs: the
// first byte sets the size of each read (so the head arrives in pieces of every size) and a
// small value limit, the rest is what the client sends. Every input ends in a head and body
// or in one refusal of the server's own list; the body is parsed as JSON and any value is
// written back. A bounded read agrees with the unbounded one: it gives the same value when
// that holds at most the limit of values, refuses it as too big only when the value would
// be over the limit or is no JSON, and as no JSON only when it is none. A Basic credential
// decodes only from the one base64 text of the bytes it gives.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "common/json.h"
#include "node/rpc/http_io.h"
#include "node/rpc/http_request.h"

using namespace qmar;
using namespace qmar::rpc;

namespace {

// Standard base64 with padding, the one text of each byte string the strict reader takes.
std::string base64(const Bytes& bytes) {
  static const char* const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (n > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) group |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? ALPHABET[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// A Basic credential decodes only when it is the base64 text of the bytes it gives.
void check_basic_credential(const HttpRequestHead& head) {
  if (!head.authorization || head.authorization->rfind("Basic ", 0) != 0) return;
  std::string_view text(*head.authorization);
  text.remove_prefix(6);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  const std::optional<Bytes> decoded = decode_base64_strict(text);
  if (decoded && base64(*decoded) != text) std::abort();
}

std::size_t value_count(const Json& value) {
  std::size_t count = 1;
  if (value.is_array() || value.is_object())
    for (const Json& inner : value) count += value_count(inner);
  return count;
}

// The bounded read of `body` against the unbounded `full`, for one limit.
void check_bounded(const Bytes& body, const std::optional<Json>& full, std::size_t limit) {
  Result<Json, JsonRefusal> bounded = parse_json_within(body, limit);
  if (bounded) {
    if (!full || *bounded != *full || value_count(*full) > limit) std::abort();
  } else if (bounded.error() == JsonRefusal::TooManyValues) {
    if (full && value_count(*full) <= limit) std::abort();
  } else if (full) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} * 8 + 1;
  const std::uint8_t* input = data + 1;
  const std::size_t length = size - 1;
  std::size_t at = 0;
  const ByteSource source = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t, RequestRefusal> {
    if (at >= length) return Err{RequestRefusal{"incomplete request", -32600, 400}};
    const std::size_t n = std::min({buffer.size(), piece, length - at});
    std::memcpy(buffer.data(), input + at, n);
    at += n;
    return n;
  };
  static const std::set<std::string> KNOWN = {
      "incomplete request", "request headers too large", "bad request", "bad request header",
      "two Authorization headers", "bad Content-Length", "two Content-Length headers",
      "send the body with Content-Length, not chunked"};

  Result<RawHead, RequestRefusal> raw = read_head(source);
  if (!raw) {
    if (!KNOWN.count(raw.error().message)) std::abort();
    return 0;
  }
  if (raw->head.size() > HEAD_LIMIT + HEAD_PIECE) std::abort();
  Result<HttpRequestHead, RequestRefusal> head = parse_http_request(raw->head, raw->body_prefix);
  if (!head) {
    if (!KNOWN.count(head.error().message) || head.error().status != 400) std::abort();
    return 0;
  }
  (void)check_rpc_token(*head, {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"});
  check_basic_credential(*head);
  if (!head->content_length || *head->content_length > MAIN_BODY_LIMIT) return 0;
  Result<Bytes, RequestRefusal> body = read_body_until(source, head->body_prefix, *head->content_length);
  if (!body) return 0;
  if (body->size() != *head->content_length) std::abort();
  const std::optional<Json> value = parse_json(*body);
  if (value) {
    const std::string text = write_json(*value);
    if (!parse_json(text)) std::abort();
  }
  check_bounded(*body, value, data[0] % 64);
  check_bounded(*body, value, BODY_VALUE_LIMIT);
  Result<Json, std::string> request = parse_request_body(*body);
  if (request.ok() != (value && value_count(*value) <= BODY_VALUE_LIMIT)) std::abort();
  return 0;
}
