// A small command-line parser driven by a declared list of long options: it converts and
// checks values, applies defaults, enforces "requires" and conflict relations and repeats,
// and renders the help and the usage errors.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmar::cli {

enum class OptionKind {
  single,             // takes one value, at most once
  flag,               // takes no value
  repeated,           // takes one value, any number of times
  optional_attached,  // takes at most one value, only as --name=value
};

// Checks one value; returns nothing when it is fine, else the reason it is refused.
using ValueCheck = std::function<std::optional<std::string>(std::string_view)>;

struct OptionDef {
  std::string id;          // key in the parse result
  std::string long_name;   // without the two dashes
  std::string value_name;  // shown as <VALUE_NAME>
  std::string help;
  OptionKind kind = OptionKind::single;
  bool hidden = false;
  std::optional<std::string> default_text;
  std::vector<std::string> possible_values;  // a fixed set; empty means any
  ValueCheck check;                          // further rule; may be empty
  std::vector<std::string> requires_ids;
  std::vector<std::string> conflicts_ids;
};

struct Command {
  std::string name;
  std::string about;
  std::string group;
  std::vector<OptionDef> options;

  const OptionDef* find_id(std::string_view id) const;
};

// The checked values by option id: every given value in command-line order, or the
// default when the option was not given. `given` holds the ids given on the command line.
struct ParseResult {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::vector<std::string> given;

  bool was_given(std::string_view id) const;
  const std::vector<std::string>* find(std::string_view id) const;
};

struct Outcome {
  enum class Kind { parsed, help, usage_error };
  Kind kind = Kind::parsed;
  ParseResult result;  // when parsed
  std::string text;    // the help (for stdout) or the usage error (for stderr)
};

// The program name for usage lines: the file name of argument zero, or `fallback` when it
// has none or it is not valid UTF-8.
std::string program_name(std::string_view arg0, std::string_view fallback);

// Parses `args` (argument zero first).
Outcome parse(const Command& cmd, const std::vector<std::string>& args);

std::string format_help(const Command& cmd, std::string_view program);

// "error: <message>", the usage line and the pointer to --help, as written to stderr.
std::string format_usage_error(std::string_view message, std::string_view program);

// Exit codes of the parser's own outcomes.
inline constexpr int EXIT_HELP = 0;
inline constexpr int EXIT_USAGE = 2;

}  // namespace qmar::cli
