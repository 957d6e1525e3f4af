// Reading the head and body in pieces, and the exact bytes of an answer.
#include "node/rpc/http_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "platform/clock.h"
#include "platform/socket.h"

namespace qmar::rpc {
namespace {

// Hands out `data` in pieces of at most `piece` bytes, then "incomplete request".
struct ScriptedSource {
  std::string data;
  std::size_t piece = 1024;
  std::size_t at = 0;
  std::size_t reads = 0;
  ByteSource source() {
    return [this](std::span<std::uint8_t> buffer) -> Result<std::size_t, RequestRefusal> {
      ++reads;
      if (at >= data.size()) return Err{RequestRefusal{"incomplete request", -32600, 400}};
      const std::size_t n = std::min({buffer.size(), piece, data.size() - at});
      std::memcpy(buffer.data(), data.data() + at, n);
      at += n;
      return n;
    };
  }
};

std::string head_of(std::size_t total) {
  // "POST / HTTP/1.1\r\nX: aaaa...\r\n\r\n" with `total` bytes before the blank line.
  std::string h = "POST / HTTP/1.1\r\nX: ";
  h.append(total - h.size(), 'a');
  return h;
}

TEST(ReadHead, SplitsHeadAndBodyPrefix) {
  ScriptedSource s{"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"};
  s.piece = 5;
  auto r = read_head(s.source());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(r->head.begin(), r->head.end()), "POST / HTTP/1.1\r\nContent-Length: 3");
  // Reading stops with the piece that held the blank line; the rest is the body's.
  EXPECT_EQ(std::string(r->body_prefix.begin(), r->body_prefix.end()), "ab");
}

TEST(ReadHead, SizeLimitIsTestedAfterEachPiece) {
  // A blank line complete within 8191 bytes is always accepted.
  ScriptedSource fits{head_of(8187) + "\r\n\r\n"};
  EXPECT_TRUE(read_head(fits.source()).ok());
  // 8192 bytes without a blank line: refused after the eighth piece.
  ScriptedSource over{head_of(9000)};
  auto r = read_head(over.source());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (RequestRefusal{"request headers too large", -32600, 431}));
  EXPECT_EQ(over.reads, 8u);
  // A longer head whose blank line came in the piece that crossed 8191 bytes is accepted.
  ScriptedSource crossing{head_of(8188) + "\r\n\r\n"};
  EXPECT_TRUE(read_head(crossing.source()).ok());
  ScriptedSource late{head_of(8189) + "\r\n\r\n"};
  EXPECT_EQ(read_head(late.source()).error().status, 431);
  // A client that closes early gets "incomplete request".
  ScriptedSource closed{"POST / HTTP/1.1\r\n"};
  EXPECT_EQ(read_head(closed.source()).error().message, "incomplete request");
}

TEST(ReadBody, PrefixIsCutAndTheRestRead) {
  ScriptedSource none{""};
  const Bytes prefix{'a', 'b', 'c', 'd'};
  auto cut = read_body_until(none.source(), prefix, 2);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(*cut, (Bytes{'a', 'b'}));
  EXPECT_EQ(none.reads, 0u);

  ScriptedSource rest{"efgh-ignored"};
  rest.piece = 3;
  auto whole = read_body_until(rest.source(), prefix, 8);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(std::string(whole->begin(), whole->end()), "abcdefgh");

  ScriptedSource short_body{"e"};
  EXPECT_EQ(read_body_until(short_body.source(), prefix, 8).error().message, "incomplete request");
}

TEST(Responses, ExactBytes) {
  const std::string busy = write_json(error_envelope(-32000, "too many RPC connections; try again shortly"));
  EXPECT_EQ(busy, R"({"error":{"code":-32000,"message":"too many RPC connections; try again shortly"},"result":null})");
  EXPECT_EQ(busy.size(), 95u);
  EXPECT_EQ(http_response_bytes(503, busy),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 95\r\n"
            "Connection: close\r\n\r\n" +
                busy);
  EXPECT_EQ(http_response_bytes(403, "{}").substr(0, 19), "HTTP/1.1 403 Error\r");
  EXPECT_EQ(write_json(error_response("x", "unknown method")),
            R"({"error":{"code":-1,"message":"unknown method"},"id":"x","jsonrpc":"2.0"})");
  const std::pair<std::uint16_t, const char*> reasons[] = {
      {200, "OK"}, {400, "Bad Request"}, {401, "Unauthorized"}, {405, "Method Not Allowed"},
      {408, "Request Timeout"}, {411, "Length Required"}, {413, "Content Too Large"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {503, "Service Unavailable"},
      {403, "Error"}, {500, "Error"}};
  for (const auto& [status, reason] : reasons) EXPECT_STREQ(reason_phrase(status), reason) << status;
}

// The request's hold is given back before the send that completes the answer, so a client
// that calls again the moment it has the answer never finds its finished call still
// counted; and it is given back once, also when the write fails.
TEST(Responses, ReleaseComesBeforeTheAnswerIsComplete) {
  auto pair = TcpStream::local_pair();
  ASSERT_TRUE(pair.ok());
  auto& [server, client] = *pair;
  Json big = Json::object();
  big["blob"] = std::string(100'000, 'a');  // several pieces of 16,384 bytes
  const std::size_t total = http_response_bytes(200, write_json(big)).size();

  std::atomic<std::size_t> received{0};
  std::thread reader([&client = client, &received] {
    std::uint8_t buffer[4096];
    for (;;) {
      IoResult<std::size_t> n = client.recv(buffer);
      if (!n || *n == 0) return;
      received += *n;
    }
  });
  int releases = 0;
  std::size_t seen_at_release = 0;
  const bool written = write_http_response(server, system_clock(), 200, big, [&] {
    ++releases;
    seen_at_release = received.load();
  });
  (void)server.shutdown(ShutdownHow::Write);
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(releases, 1);
  EXPECT_LT(seen_at_release, total);
  EXPECT_EQ(received.load(), total);

  auto dead = TcpStream::local_pair();
  ASSERT_TRUE(dead.ok());
  dead->second.close();
  releases = 0;
  EXPECT_FALSE(write_http_response(dead->first, system_clock(), 200, big, [&] { ++releases; }));
  EXPECT_EQ(releases, 1);
}

// Once the node stops, an answer its client doesn't read is given up within the grace
// instead of the 30 s write time-out; one the client reads still goes out whole, however
// long the stop has been under way (the answer to the stop call itself).
TEST(Responses, AtTheStopAnAnswerNobodyReadsIsGivenUpAfterTheGrace) {
  Json big = Json::object();
  big["blob"] = std::string(4u << 20, 'a');  // more than a local pair's buffers hold
  std::atomic<bool> stopping{false};
  const auto is_stopping = [&] { return stopping.load(); };

  auto unread = TcpStream::local_pair().value();
  std::thread stop_later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stopping.store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(write_http_response(unread.first, system_clock(), 200, big, {}, is_stopping));
  const auto took = std::chrono::steady_clock::now() - started;
  stop_later.join();
  EXPECT_GE(took, STOP_WRITE_GRACE);
  EXPECT_LT(took, STOP_WRITE_GRACE + std::chrono::seconds(5));

  auto read = TcpStream::local_pair().value();
  std::atomic<std::size_t> received{0};
  std::thread reader([&client = read.second, &received] {
    std::uint8_t buffer[65'536];
    for (;;) {
      IoResult<std::size_t> n = client.recv(buffer);
      if (!n || *n == 0) return;
      received += *n;
    }
  });
  Json small = Json::object();
  small["result"] = "Quillmar node stopping";
  EXPECT_TRUE(write_http_response(read.first, system_clock(), 200, small, {}, is_stopping));
  (void)read.first.shutdown(ShutdownHow::Write);
  reader.join();
  EXPECT_EQ(received.load(), http_response_bytes(200, write_json(small)).size());
}

TEST(Json, NestingLimitAndTrailingBytes) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(128)));
  EXPECT_FALSE(parse_json(nested(129)));
  EXPECT_TRUE(parse_json(std::string(200, '"').substr(0, 2)));      // "" is a value
  EXPECT_TRUE(parse_json("[\"[[[[\"]"));                              // brackets in strings do not count
  EXPECT_TRUE(parse_json(" {\"a\":1} \t\r\n"));
  EXPECT_FALSE(parse_json("{\"a\":1} x"));
  EXPECT_FALSE(parse_json("{\"a\":1}{}"));
  EXPECT_FALSE(parse_json(""));
  EXPECT_FALSE(parse_json("{\"a\":1}\f"));
  EXPECT_FALSE(parse_json("\"\xff\""));
  EXPECT_EQ(write_json(*parse_json(R"({"zeta":1,"alpha":[true,null],"mid":"x"})")),
            R"({"alpha":[true,null],"mid":"x","zeta":1})");
}

// `count` copies of `item` joined by commas between `open` and `close`.
std::string repeated(std::string_view open, std::string_view item, std::size_t count, std::string_view close) {
  std::string text(open);
  text.reserve(open.size() + count * (item.size() + 1) + close.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ',';
    text += item;
  }
  text += close;
  return text;
}

// An object of `count` members "k0".."k<count-1>", each holding `value`.
std::string members(std::size_t count, std::string_view value) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::string(value);
  }
  return text + "}";
}

Bytes body_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(RequestBody, ValueLimitCountsEveryKindOfValueButNotKeys) {
  const std::string over = "request has more than 4096 JSON values";
  const std::string not_json = "request is not valid JSON";
  // Each body is one outer value; the wrappers' own values are counted with the items.
  const std::string call = R"({"method":"getblockcount","params":)";  // an object and a string: 2
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"nulls at the limit", call + repeated("[", "null", BODY_VALUE_LIMIT - 3, "]}"), std::nullopt},
      {"nulls one over", call + repeated("[", "null", BODY_VALUE_LIMIT - 2, "]}"), over},
      {"empty objects at the limit", call + repeated("[", "{}", BODY_VALUE_LIMIT - 3, "]}"), std::nullopt},
      {"empty objects one over", call + repeated("[", "{}", BODY_VALUE_LIMIT - 2, "]}"), over},
      {"empty arrays one over", call + repeated("[", "[]", BODY_VALUE_LIMIT - 2, "]}"), over},
      {"strings one over", call + repeated("[", R"("")", BODY_VALUE_LIMIT - 2, "]}"), over},
      {"integers one over", call + repeated("[", "0", BODY_VALUE_LIMIT - 2, "]}"), over},
      {"fractions one over", call + repeated("[", "-1.5e3", BODY_VALUE_LIMIT - 2, "]}"), over},
      {"booleans one over", call + repeated("[", "true", BODY_VALUE_LIMIT - 2, "]}"), over},
      // Keys are not values: 4093 members are 4093 values.
      {"members at the limit", call + members(BODY_VALUE_LIMIT - 3, "0") + "}", std::nullopt},
      {"members one over", call + members(BODY_VALUE_LIMIT - 2, "0") + "}", over},
      // Values are counted at every depth, not per array.
      {"two arrays at the limit",
       call + "[" + repeated("[", "1", 2046, "]") + "," + repeated("[", "1", 2045, "]") + "]}", std::nullopt},
      {"two arrays one over",
       call + "[" + repeated("[", "1", 2046, "]") + "," + repeated("[", "1", 2046, "]") + "]}", over},
      {"a bare array one over", repeated("[", "0", BODY_VALUE_LIMIT, "]"), over},
      // Bad text within the limit is still just bad text.
      {"a bad value within the limit", call + repeated("[", "null", 10, ",x]}"), not_json},
      {"too deep within the limit", std::string(129, '[') + std::string(129, ']'), not_json},
      // The body that once took over 100 MB: 2 MB of empty objects.
      {"2 MB of empty objects", call + repeated("[", "{}", 668'000, "]}"), over},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Json, std::string> got = parse_request_body(body_bytes(c.body));
    if (c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.refusal);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(write_json(*got), write_json(*parse_json(c.body)));
    }
  }
}

TEST(RequestBody, BiggestHonestBodiesAreRead) {
  // A block or a transaction as one hex string filling the main body limit, and a
  // merge-mining solution filling its listener's limit, proof and all.
  const std::string block = R"({"method":"submitblock","params":[")";
  const std::string tail = R"("]})";
  const std::string hex(MAIN_BODY_LIMIT - block.size() - tail.size(), 'a');
  const std::string submit = block + hex + tail;
  ASSERT_EQ(submit.size(), MAIN_BODY_LIMIT);
  Result<Json, std::string> got = parse_request_body(body_bytes(submit));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["params"][0].get_ref<const std::string&>().size(), hex.size());

  const std::string proof = repeated("[", "\"" + std::string(64, 'b') + "\"", 32, "]");
  const std::string head = R"({"id":1,"jsonrpc":"2.0","method":"merge_mining_submit_solution","params":{"aux_blob":")" +
                           std::string(64, 'c') + R"(","aux_hash":")" + std::string(64, 'c') + R"(","merkle_proof":)" +
                           proof + R"(,"path":3,"seed_hash":")" + std::string(64, 'd') + R"(","blob":")";
  const std::string solution = head + std::string(MERGE_MINING_BODY_LIMIT - head.size() - 3, 'e') + "\"}}";
  ASSERT_EQ(solution.size(), MERGE_MINING_BODY_LIMIT);
  got = parse_request_body(body_bytes(solution));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["params"]["merkle_proof"].size(), 32u);
}

TEST(Json, Unsigned64) {
  EXPECT_EQ(json_u64(*parse_json("0")), 0u);
  EXPECT_EQ(json_u64(*parse_json("18446744073709551615")), UINT64_MAX);
  EXPECT_FALSE(json_u64(*parse_json("18446744073709551616")));
  EXPECT_FALSE(json_u64(*parse_json("-1")));
  EXPECT_FALSE(json_u64(*parse_json("1.5")));
  EXPECT_FALSE(json_u64(*parse_json("1.0")));
  EXPECT_FALSE(json_u64(*parse_json("1e2")));
  EXPECT_FALSE(json_u64(*parse_json("\"5\"")));
  EXPECT_FALSE(json_u64(*parse_json("null")));
}

}  // namespace
}  // namespace qmar::rpc
