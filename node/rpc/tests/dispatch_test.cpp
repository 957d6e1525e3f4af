// Name matching and the parameter readers, with the exact refusal texts.
#include "node/rpc/dispatch.h"

#include <gtest/gtest.h>

namespace qmar::rpc {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON holding an array; a bad
// literal would break the test here instead of showing up as a refusal.
Params params(const char* json_array) { return parse_json(json_array)->get<Params>(); }

TEST(MatchRpcMethod, EveryNameAndNothingElse) {
  // Casts each index to Method, so this relies on the values running from 0 to METHOD_COUNT - 1
  // without gaps. A method whose name the matcher maps to another value, or to none, fails with
  // that name printed.
  for (std::size_t m = 0; m < METHOD_COUNT; ++m) {
    const std::string_view name = method_name(static_cast<Method>(m));
    EXPECT_EQ(match_rpc_method(name), static_cast<Method>(m)) << name;
  }
  using namespace std::string_literals;
  // Near misses: changed case, a trailing space, one letter short or extra, nothing at all. The s
  // suffix keeps the NUL in "getblock\0", giving nine characters; as a plain C string it would
  // arrive as "getblock".
  for (const std::string& other : {"getBlockCount"s, "getblockcount "s, "getblockcoun"s, ""s, "sto"s, "STOP"s,
                                   "getreleasecheckpoint1"s, "getblock\0"s, "generatetoaddresses"s})
    EXPECT_FALSE(match_rpc_method(other)) << other;
}

struct ReaderCase {
  const char* params;
  std::optional<std::uint64_t> number;  // nullopt: refused
};

// The range ends at 2^64 - 1: 18446744073709551615 is read and one more is refused. The written
// form counts too, so 1e3 is refused although it equals 1000. Elements after the requested index
// are ignored.
TEST(ParamNumber, OnlyNonNegativeIntegers) {
  const ReaderCase cases[] = {
      {"[0]", 0},         {"[18446744073709551615]", UINT64_MAX}, {"[18446744073709551616]", std::nullopt},
      {"[-1]", std::nullopt}, {"[1.5]", std::nullopt},  {"[\"5\"]", std::nullopt},
      {"[]", std::nullopt},   {"[null]", std::nullopt}, {"[1e3]", std::nullopt},
      {"[7, \"extra\"]", 7},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = param_number(params(c.params), 0, "height");
    if (c.number) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.number);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), (RpcError{"parameter 0 (height) must be a number", -32602}));
    }
  }
  // Index 1 of a one-element array is missing, and gets the same text as a wrong kind, with index
  // and name filled in from the arguments.
  EXPECT_EQ(param_number(params("[1]"), 1, "count").error().message, "parameter 1 (count) must be a number");
}

TEST(ParamHash, StringOf64HexDigits) {
  const std::string h64(64, 'a');
  EXPECT_TRUE(param_hash(params(("[\"" + h64 + "\"]").c_str()), "block hash").ok());
  EXPECT_TRUE(param_hash(params(("[\"" + std::string(64, 'F') + "\"]").c_str()), "block hash").ok());
  // 63 digits here, then 65, then 64 characters ending in g: length and alphabet share one text,
  // while a value that isn't a string gets its own.
  EXPECT_EQ(param_hash(params(("[\"" + h64.substr(1) + "\"]").c_str()), "block hash").error(),
            (RpcError{"parameter 0 (block hash) must be 64 hex characters", -32602}));
  EXPECT_EQ(param_hash(params(("[\"" + h64 + "a\"]").c_str()), "block hash").error().message,
            "parameter 0 (block hash) must be 64 hex characters");
  EXPECT_EQ(param_hash(params(("[\"" + std::string(63, 'a') + "g\"]").c_str()), "txid").error().message,
            "parameter 0 (txid) must be 64 hex characters");
  EXPECT_EQ(param_hash(params("[5]"), "txid").error().message, "parameter 0 (txid) must be a string");
  EXPECT_EQ(param_hash(params("[]"), "txid").error().message, "parameter 0 (txid) must be a string");
}

TEST(ParamAddress, WrongKindAndAddressErrors) {
  EXPECT_EQ(param_address("rqmar", params("[1]"), 0).error(),
            (RpcError{"parameter 0 (address) must be a string", -32602}));
  EXPECT_EQ(param_address("rqmar", params("[\"a\", 1]"), 1).error().message, "parameter 1 (address) must be a string");
  // The right kind but not an address. Only the code and a non-empty message are pinned, so the
  // wording can change without breaking this test.
  auto bad = param_address("rqmar", params("[\"not an address\"]"), 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, -32602);
  EXPECT_FALSE(bad.error().message.empty());
}

// Byte 0 is printed first: ab, then 30 zero bytes as 60 zeros, then 01, which makes 64 characters.
TEST(JsonHash, LowerCaseHex) {
  Hash256 h{};
  h.bytes[0] = 0xAB;
  h.bytes[31] = 0x01;
  EXPECT_EQ(json_hash(h), Json("ab" + std::string(60, '0') + "01"));
}

}  // namespace
}  // namespace qmar::rpc
