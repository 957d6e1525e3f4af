// The one place the JSON library is named. RPC answers and the signing records read and
// write JSON through these functions and the Json type only, so the library can be
// swapped without touching them.
//
// Objects are ordered maps: they are written with their keys in byte order, whatever the
// order they were filled in. Writing is compact (no blanks).
//
// Include this header only where JSON is built or read: it is heavy to compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/result.h"

namespace qmar {

using Json = nlohmann::json;
// An object that keeps its keys in the order they were put in, for files whose key order
// is part of their form.
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t JSON_NESTING_LIMIT = 128;

// One JSON value from `text`, or nothing when the text is not exactly one value: nesting
// deeper than JSON_NESTING_LIMIT arrays and objects, invalid UTF-8 in a string, or anything
// but spaces, tabs, CR and LF after the value. Duplicate keys keep the last value.
std::optional<Json> parse_json(std::string_view text);
std::optional<Json> parse_json(ByteSpan bytes);

// Why a bounded read gave no value.
enum class JsonRefusal : std::uint8_t {
  NotJson,        // what parse_json refuses
  TooManyValues,  // more than the limit of values, counted before each is built
};

// parse_json for text from outside, whose parsed tree would otherwise take far more memory
// than its bytes: every null, boolean, number, string, array and object counts as one value
// (object keys do not), and the read stops at the value over `value_limit` without building
// it. A text that is both too big and not JSON may get either refusal.
Result<Json, JsonRefusal> parse_json_within(std::string_view text, std::size_t value_limit);
Result<Json, JsonRefusal> parse_json_within(ByteSpan bytes, std::size_t value_limit);

// Compact text with object keys in byte order. A string that is not valid UTF-8 (only our
// own code could have put one there) comes out with U+FFFD in place of its bad bytes.
std::string write_json(const Json& value);

// The same reading, but a key given twice in one object is refused ("duplicate field `k`"),
// and a failure says why: the reader's own message, or "nesting deeper than 128".
// For files that people may edit, where silently taking one of two values would be wrong.
Result<Json, std::string> parse_json_checked(std::string_view text);

// Pretty text in the order the keys were put in: one key a line, two spaces per level,
// ": " after a key, an empty object as {}, no line end after the last brace.
std::string write_json_pretty(const OrderedJson& value);

// The value when it is an integer from 0 to 2^64 - 1 (not a fraction, not an exponent
// form, not negative); nothing otherwise.
std::optional<std::uint64_t> json_u64(const Json& value);

}  // namespace qmar
