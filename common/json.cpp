#include "common/json.h"

#include <set>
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

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  if (!nesting_within_limit(text)) return std::nullopt;
  // The library skips exactly space, tab, CR and LF around the value and refuses anything
  // else after it.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                           /*ignore_comments=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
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
