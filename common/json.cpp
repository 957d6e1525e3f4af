#include "common/json.h"

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace qmar {
namespace {

// The library has no nesting limit of its own, so the depth is checked on the raw text
// first: brackets outside strings, escapes skipped. Text that passes can still be
// refused by the parser; text that fails never reaches it.
bool nesting_within_limit(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > JSON_NESTING_LIMIT) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The library's own tree builder behind a count: each value is counted before the builder
// makes it, and the one over the limit ends the parse, so a body of many small values (an
// empty object in an array takes 80 bytes for its 3) never gets built.
class BoundedBuilder {
 public:
  BoundedBuilder(Json& root, std::size_t limit) : m_builder(root, /*allow_exceptions=*/false), m_left(limit) {}

  bool null() { return take() && m_builder.null(); }
  bool boolean(bool value) { return take() && m_builder.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return take() && m_builder.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return take() && m_builder.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return take() && m_builder.number_float(value, text);
  }
  bool string(Json::string_t& value) { return take() && m_builder.string(value); }
  bool binary(Json::binary_t& value) { return take() && m_builder.binary(value); }
  bool start_object(std::size_t size) { return take() && m_builder.start_object(size); }
  bool key(Json::string_t& value) { return m_builder.key(value); }
  bool end_object() { return m_builder.end_object(); }
  bool start_array(std::size_t size) { return take() && m_builder.start_array(size); }
  bool end_array() { return m_builder.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return m_builder.parse_error(position, token, error);
  }

  bool over_limit() const { return m_over; }

 private:
  bool take() {
    if (m_left == 0) {
      m_over = true;
      return false;
    }
    --m_left;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> m_builder;
  std::size_t m_left;
  bool m_over = false;
};

}  // namespace

Result<Json, JsonRefusal> parse_json_within(std::string_view text, std::size_t value_limit) {
  if (!nesting_within_limit(text)) return Err{JsonRefusal::NotJson};
  Json value;
  BoundedBuilder builder(value, value_limit);
  // The library skips exactly space, tab, CR and LF around the value and, being strict,
  // refuses anything else after it.
  const bool built = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false);
  if (builder.over_limit()) return Err{JsonRefusal::TooManyValues};
  if (!built) return Err{JsonRefusal::NotJson};
  return value;
}

Result<Json, JsonRefusal> parse_json_within(ByteSpan bytes, std::size_t value_limit) {
  return parse_json_within(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), value_limit);
}

std::optional<Json> parse_json(std::string_view text) {
  Result<Json, JsonRefusal> value = parse_json_within(text, SIZE_MAX);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

std::optional<Json> parse_json(ByteSpan bytes) {
  return parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<Json, std::string> parse_json_checked(std::string_view text) {
  if (!nesting_within_limit(text)) return Err{std::string("nesting deeper than 128")};
  // One set of keys per open object (arrays hold none but still nest).
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> duplicate;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!seen.empty() && parsed.is_string() && !seen.back().insert(parsed.get<std::string>()).second &&
            !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    if (duplicate) return Err{"duplicate field `" + *duplicate + "`"};
    return value;
  } catch (const Json::exception& e) {
    // The library's message after its "[json.exception.parse_error.N] " prefix.
    std::string message = e.what();
    if (!message.empty() && message[0] == '[') {
      if (auto close = message.find("] "); close != std::string::npos) message.erase(0, close + 2);
    }
    return Err{message};
  }
}

std::string write_json_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', /*ensure_ascii=*/false, OrderedJson::error_handler_t::replace);
}

std::string write_json(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::optional<std::uint64_t> json_u64(const Json& value) {
  if (!value.is_number_unsigned()) {
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
  }
  return value.get<std::uint64_t>();
}

}  // namespace qmar
