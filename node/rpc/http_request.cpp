/*
 * Turns the raw bytes of a request head into the few fields the server acts on, and decides
 * whether its credentials match a token. A caller first finds the blank line, passes the bytes on
 * either side of it to the parser, then gives the parsed head to the token check, which decodes
 * Base64 for the Basic form. Nothing is kept between calls, and malformed input comes back as a
 * refusal or an empty result.
 */
#include "node/rpc/http_request.h"

#include <algorithm>
#include <array>

#include "common/utf8.h"

namespace qmar::rpc {
namespace {

RequestRefusal bad(std::string message) { return RequestRefusal{std::move(message), CODE_INVALID_REQUEST, 400}; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, so the bytes of a multi-byte UTF-8 character must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Takes decimal digits after at most one plus sign: "+12" gives 12, while "", "+", "-1" and "1 2"
// give nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests n * 10 + d against the maximum without computing it, since the unsigned product would
    // wrap silently. 18446744073709551615 still passes; the same number ending in 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The parts are views into `s`, which must outlive them. There is at least one part even for empty
// input, so the parser may call front() unchecked. `separator` must not be empty, or `start` would
// not advance.
std::vector<std::string_view> split(std::string_view s, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + separator.size();
  }
}

}  // namespace

std::optional<std::size_t> find_blank_line(ByteSpan bytes, std::size_t from) {
  static constexpr std::array<std::uint8_t, 4> blank{'\r', '\n', '\r', '\n'};
  // An offset past the end would make the iterator below invalid; one equal to the size is fine
  // and finds nothing.
  if (from > bytes.size()) return std::nullopt;
  const auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), blank.begin(), blank.end());
  if (it == bytes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - bytes.begin());
}

Result<HttpRequestHead, RequestRefusal> parse_http_request(ByteSpan head_bytes, ByteSpan body_prefix) {
  const std::string_view text(reinterpret_cast<const char*>(head_bytes.data()), head_bytes.size());
  if (!is_valid_utf8(text)) return Err{bad("bad request")};
  const std::vector<std::string_view> lines = split(text, "\r\n");

  const std::vector<std::string_view> request_line = split(lines.front(), " ");
  // Exactly two single spaces are required: a doubled space yields an empty fourth part and is
  // refused, as is an empty head, which yields one part.
  if (request_line.size() != 3) return Err{bad("bad request")};
  if (request_line[2] != "HTTP/1.1" && request_line[2] != "HTTP/1.0") return Err{bad("bad request")};

  HttpRequestHead head;
  head.method = std::string(request_line[0]);
  head.body_prefix.assign(body_prefix.begin(), body_prefix.end());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Err{bad("bad request header")};
    std::string name(trim(line.substr(0, colon)));
    for (char& c : name) c = ascii_lower(c);
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "expect") {
      head.expect_continue = equals_ignoring_ascii_case(value, "100-continue");
    } else if (name == "origin") {
      // Presence alone counts, whatever the value: the listener without tokens refuses any request
      // that has this header.
      head.has_origin = true;
    } else if (name == "content-type") {
      // Parameters are cut off first, so "application/json; charset=utf-8" matches. Without a
      // semicolon find() gives npos and substr keeps the whole value.
      head.json_content_type = equals_ignoring_ascii_case(trim(value.substr(0, value.find(';'))), "application/json");
    } else if (name == "authorization") {
      if (head.authorization) return Err{bad("two Authorization headers")};
      head.authorization = std::string(value);
    } else if (name == "content-length") {
      const std::optional<std::uint64_t> n = parse_content_length(value);
      if (!n) return Err{bad("bad Content-Length")};
      // Even a repeat of the same number is refused, so the body length never depends on which
      // header is taken.
      if (head.content_length) return Err{bad("two Content-Length headers")};
      head.content_length = n;
    } else if (name == "transfer-encoding") {
      // The body reader counts plain bytes up to Content-Length, so chunk framing would end up
      // inside the JSON.
      return Err{bad("send the body with Content-Length, not chunked")};
    }
  }
  return head;
}

std::optional<Bytes> decode_base64_strict(std::string_view text) {
  // Empty text passes this test and decodes to zero bytes, not to a failure.
  if (text.size() % 4 != 0) return std::nullopt;
  const auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    // Padding is recognised only at the end of the last group; an "=" anywhere else reaches
    // value_of, gets -1 and fails the decode.
    if (last && text[i + 3] == '=') pad = (text[i + 2] == '=') ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < 4 - pad) {
        v = value_of(text[i + k]);
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
    // The bits that padding drops must be zero: one text, one value.
    if (pad == 1 && (group & 0xFF) != 0) return std::nullopt;
    // "TQ==" makes the group 0x4D0000 and decodes to the single byte 0x4D; "TR==" makes 0x4D1000
    // and is refused.
    if (pad == 2 && (group & 0xFFFF) != 0) return std::nullopt;
  }
  return out;
}

bool check_rpc_token(const HttpRequestHead& head, const std::vector<std::string>& tokens) {
  if (!head.authorization) return false;
  const std::string_view value = *head.authorization;
  std::string presented;
  // The scheme is matched with its exact case and one space. The parser has trimmed the value, so
  // a bare "Bearer" with no token matches neither branch.
  if (value.size() > 6 && value.substr(0, 7) == "Bearer ") {
    presented = std::string(value.substr(7));
  } else if (value.substr(0, std::min<std::size_t>(6, value.size())) == "Basic ") {
    std::optional<Bytes> decoded = decode_base64_strict(trim(value.substr(6)));
    if (!decoded) return false;
    // Splits at the first colon and ignores the user name, so a password may contain colons:
    // "u:a:b" presents "a:b".
    const auto colon = std::find(decoded->begin(), decoded->end(), static_cast<std::uint8_t>(':'));
    if (colon == decoded->end()) return false;
    presented.assign(colon + 1, decoded->end());
    std::fill(decoded->begin(), decoded->end(), std::uint8_t{0});
  } else {
    return false;
  }
  bool any = false;
  for (const std::string& token : tokens) {
    // The loop below indexes `presented` by the token's length, so the sizes must be equal.
    if (token.size() != presented.size()) continue;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
      diff |= static_cast<std::uint8_t>(token[i] ^ presented[i]);
    // `diff` is zero only if no byte pair differed. The loop goes on after a match, so the
    // matching token's place in the list doesn't change how many are compared.
    any |= diff == 0;
  }
  std::fill(presented.begin(), presented.end(), '\0');
  return any;
}

}  // namespace qmar::rpc
