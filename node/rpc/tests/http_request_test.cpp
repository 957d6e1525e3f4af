// The request head checks and the token check, case by case with the exact refusal texts.
#include "node/rpc/http_request.h"

#include <gtest/gtest.h>

#include <string>

#include "common/bytes.h"

namespace qmar::rpc {
namespace {

// The head is passed without the blank line that ends it. Callers hand in temporaries and read the
// result afterwards, so HttpRequestHead has to own its text and bytes.
Result<HttpRequestHead, RequestRefusal> parse(const std::string& head, const std::string& prefix = "") {
  return parse_http_request(as_bytes(head), as_bytes(prefix));
}

struct HeadCase {
  std::string head;
  std::string refusal;  // empty: accepted
};

// The parser doesn't judge the method, so GET passes. Header names are compared without case, and
// a repeated Content-Length is refused even when both values agree. Any Transfer-Encoding is
// refused, identity included, and also beside a valid Content-Length.
TEST(ParseHttpRequest, RefusalTexts) {
  // For Content-Length, one leading plus is allowed but needs a digit after it: +7 passes, + alone
  // doesn't. The value must fit in 64 bits, so 18446744073709551615 is the largest accepted.
  const HeadCase cases[] = {
      {"POST / HTTP/1.1", ""},
      {"POST / HTTP/1.0", ""},
      {"GET /x?y HTTP/1.1\r\nHost: a", ""},
      {"POST / HTTP/2", "bad request"},
      {"POST /  HTTP/1.1", "bad request"},      // a double space makes four parts
      {"POST HTTP/1.1", "bad request"},
      {"POST / HTTP/1.1 x", "bad request"},
      {"", "bad request"},
      {"POST / http/1.1", "bad request"},
      {"POST / HTTP/1.1\nHost: a", "bad request"},  // a lone LF does not end the line
      {std::string("POST / HTTP/1.1\r\nX: \xff"), "bad request"},
      {std::string("POST / HTTP/1.1\r\nX: \xc0\xaf"), "bad request"},  // overlong
      {"POST / HTTP/1.1\r\nno colon here", "bad request header"},
      {"POST / HTTP/1.1\r\nAuthorization: a\r\nauthorization: b", "two Authorization headers"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5", "two Content-Length headers"},
      {"POST / HTTP/1.1\r\nContent-Length: ", "bad Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length: +", "bad Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length: -1", "bad Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length: 1 2", "bad Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616", "bad Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615", ""},
      {"POST / HTTP/1.1\r\nContent-Length: +7", ""},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: identity", "send the body with Content-Length, not chunked"},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTRANSFER-ENCODING: chunked",
       "send the body with Content-Length, not chunked"},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.head);
    auto r = parse(c.head);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      ASSERT_FALSE(r.ok());
      // The table holds only the text because every refusal in it carries the same code and
      // status.
      EXPECT_EQ(r.error(), (RequestRefusal{c.refusal, -32600, 400}));
    }
  }
}

TEST(ParseHttpRequest, KeepsWhatTheServerNeeds) {
  // Spaces around a header's name and value are dropped, and the number may have a plus and
  // leading zeros, so "  Content-Length :  +0042 " gives 42.
  auto r = parse(
      "POST / HTTP/1.1\r\n  Content-Length :  +0042 \r\nEXPECT: 100-Continue\r\nOrigin: \r\n"
      "Content-Type:  Application/JSON ; charset=utf-8\r\nAuthorization:  Bearer abc  ",
      "xy");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->content_length, 42u);
  EXPECT_TRUE(r->expect_continue);
  // The Origin value is empty here; the header's presence alone sets the flag.
  EXPECT_TRUE(r->has_origin);
  // Matched without case, and the charset parameter after the semicolon doesn't matter.
  EXPECT_TRUE(r->json_content_type);
  EXPECT_EQ(r->authorization, "Bearer abc");
  EXPECT_EQ(r->body_prefix, (Bytes{'x', 'y'}));

  // A later Expect overrides an earlier one; the last Content-Type counts.
  auto later = parse("POST / HTTP/1.1\r\nExpect: 100-continue\r\nExpect: x\r\nContent-Type: application/json\r\n"
                     "Content-Type: text/plain");
  ASSERT_TRUE(later.ok());
  EXPECT_FALSE(later->expect_continue);
  EXPECT_FALSE(later->json_content_type);
  EXPECT_FALSE(later->has_origin);
  // An absent Content-Length stays empty instead of becoming 0, so a caller can tell a missing
  // length from an empty body.
  EXPECT_FALSE(later->content_length.has_value());
}

TEST(Base64, StrictPaddingAndBits) {
  // Empty input is a success with zero bytes, distinct from the empty optional that marks a
  // refusal.
  EXPECT_EQ(decode_base64_strict(""), Bytes{});
  EXPECT_EQ(decode_base64_strict("YQ=="), (Bytes{'a'}));
  EXPECT_EQ(decode_base64_strict("YWI="), (Bytes{'a', 'b'}));
  EXPECT_EQ(decode_base64_strict("YWJj"), (Bytes{'a', 'b', 'c'}));
  EXPECT_FALSE(decode_base64_strict("YQ"));     // padding required
  EXPECT_FALSE(decode_base64_strict("YR=="));   // stray bits
  EXPECT_FALSE(decode_base64_strict("YWJ="));   // stray bits
  // One character holds 6 bits, too few for a byte, whatever the padding.
  EXPECT_FALSE(decode_base64_strict("Y==="));
  EXPECT_FALSE(decode_base64_strict("YQ==YQ=="));  // padding only at the end
  EXPECT_FALSE(decode_base64_strict("YW J"));
  EXPECT_FALSE(decode_base64_strict("YWJ-"));   // URL alphabet is not standard
}

TEST(CheckRpcToken, BearerAndBasic) {
  // Either entry is enough on its own; the cases below match the first and the second.
  const std::vector<std::string> tokens{"cookie-token", "password-from-file-0123456789abcdef"};
  const auto with = [](std::optional<std::string> a) {
    HttpRequestHead h;
    h.authorization = std::move(a);
    return h;
  };
  struct Case {
    std::optional<std::string> authorization;
    bool accepted;
  };
  // The scheme word is matched with its case, and the token must match in full: one character
  // changed, added or missing fails. For Basic, the token is what follows the colon in the decoded
  // text; the user name may be anything, even empty, but the colon must be there.
  const Case cases[] = {
      {std::nullopt, false},
      {"Bearer cookie-token", true},
      {"Bearer password-from-file-0123456789abcdef", true},
      {"bearer cookie-token", false},
      {"Bearer cookie-tokeN", false},
      {"Bearer cookie-token-", false},
      {"Bearer cookie-toke", false},
      {"Bearer  cookie-token", false},  // the token is the rest, unchanged
      {"Basic dXNlcjpjb29raWUtdG9rZW4=", true},   // user:cookie-token
      {"Basic OmNvb2tpZS10b2tlbg==", true},       // :cookie-token
      {"Basic   dXNlcjpjb29raWUtdG9rZW4=", true},  // the rest is trimmed
      {"basic dXNlcjpjb29raWUtdG9rZW4=", false},
      {"Basic Y29va2llLXRva2Vu", false},           // cookie-token without a colon
      {"Basic dXNlcjpjb29raWUtdG9rZW4", false},    // padding missing
      {"Token cookie-token", false},
      {"Bearer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("(none)"));
    EXPECT_EQ(check_rpc_token(with(c.authorization), tokens), c.accepted);
  }
  // With no tokens configured nothing is accepted, not even a header that passes above.
  EXPECT_FALSE(check_rpc_token(with("Bearer cookie-token"), {}));
}

}  // namespace
}  // namespace qmar::rpc
