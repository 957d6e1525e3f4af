/*
 * Parses the arguments in one pass over the words, then settles the relations between options, and
 * reports the first problem as a finished usage message. The pass fills `values` and `given`;
 * conflicts and requirements are then judged from `given` alone, and defaults are added last so
 * that they can neither cause a conflict nor meet a requirement. Values given and defaults go
 * through the same check_value. Help and error texts name options through one shared display
 * function, so both show the same form.
 */
#include "node/command_line.h"

#include <algorithm>

#include "common/utf8.h"

namespace qmar::cli {

// The pointer leads into `options` and is good only while that vector stays unchanged.
const OptionDef* Command::find_id(std::string_view id) const {
  for (const OptionDef& o : options)
    if (o.id == id) return &o;
  return nullptr;
}

bool ParseResult::was_given(std::string_view id) const {
  return std::find(given.begin(), given.end(), id) != given.end();
}

// Null means the option was not given and has no default; after a successful parse this cannot
// happen for a declared flag, which is filled in as "false". The map's transparent comparison
// allows the lookup without building a string.
const std::vector<std::string>* ParseResult::find(std::string_view id) const {
  auto it = values.find(id);
  return it == values.end() ? nullptr : &it->second;
}

// "/opt/bin/node" gives "node", while "bin/" leaves an empty name and so gives the fallback.
std::string program_name(std::string_view arg0, std::string_view fallback) {
  auto slash = arg0.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? arg0 : arg0.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
    return std::string(fallback);
  return std::string(name);
}

namespace {

// How an option is named in messages: "--network <NETWORK>", "--no-listen",
// "--mm-local-exempt[=<BOOL>]".
std::string display(const OptionDef& o) {
  std::string s = "--" + o.long_name;
  switch (o.kind) {
    case OptionKind::flag:
      break;
    case OptionKind::single:
    case OptionKind::repeated:
      s += " <" + o.value_name + ">";
      break;
    case OptionKind::optional_attached:
      s += "[=<" + o.value_name + ">]";
      break;
  }
  return s;
}

std::string quote(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Nothing when the value is fine, else the whole usage message.
std::optional<std::string> check_value(const OptionDef& o, const std::string& value) {
  // A fixed set decides alone: when one is declared, the option's own `check` is never called.
  if (!o.possible_values.empty()) {
    if (std::find(o.possible_values.begin(), o.possible_values.end(), value) ==
        o.possible_values.end())
      return "invalid value " + quote(value) + " for " + quote(display(o)) +
             "\n  [possible values: " + join(o.possible_values, ", ") + "]";
    return std::nullopt;
  }
  if (o.check) {
    if (auto why = o.check(value))
      return "invalid value " + quote(value) + " for " + quote(display(o)) + ": " + *why;
  }
  return std::nullopt;
}

Outcome usage(std::string message, std::string_view program) {
  Outcome out;
  out.kind = Outcome::Kind::usage_error;
  out.text = format_usage_error(message, program);
  return out;
}

}  // namespace

std::string format_usage_error(std::string_view message, std::string_view program) {
  return "error: " + std::string(message) + "\n\nUsage: " + std::string(program) +
         " [OPTIONS]\n\nFor more information, try '--help'.\n";
}

Outcome parse(const Command& cmd, const std::vector<std::string>& args) {
  std::string program = program_name(args.empty() ? "" : args[0], cmd.name);
  ParseResult result;
  bool options_ended = false;

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    // No positional arguments exist, so an empty word, a lone "-" and anything without a leading
    // dash are refused. The size test also makes the later look at word[1] valid.
    if (options_ended || word.size() < 2 || word[0] != '-') {
      return usage("unexpected argument " + quote(word) + " found", program);
    }
    // The marker itself is accepted, but every word after it is then refused, even "--help".
    if (word == "--") {
      options_ended = true;
      continue;
    }
    // Help wins over whatever follows it and over conflicts and missing requirements, but an error
    // in an earlier word has already returned.
    if (word == "-h" || word == "--help") {
      Outcome out;
      out.kind = Outcome::Kind::help;
      out.text = format_help(cmd, program);
      return out;
    }
    if (word[1] != '-') return usage("unexpected argument " + quote(word) + " found", program);

    std::string_view body(word);
    body.remove_prefix(2);
    std::optional<std::string> attached;
    // Splits at the first "=" only: "--a=b=c" is option "a" with value "b=c". For "--a=" the value
    // is attached but empty, which is not the same as having none.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      attached = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    const OptionDef* option = nullptr;
    // Names must match in full; abbreviations are not accepted.
    for (const OptionDef& o : cmd.options)
      if (o.long_name == body) option = &o;
    if (option == nullptr) return usage("unexpected argument " + quote(word) + " found", program);

    std::string value;
    switch (option->kind) {
      case OptionKind::flag:
        if (attached)
          return usage("unexpected value " + quote(*attached) + " for " + quote(display(*option)) +
                           " found; no more were expected",
                       program);
        value = "true";
        break;
      case OptionKind::optional_attached:
        // A following word is never taken as this option's value.
        value = attached ? *attached : "true";
        break;
      case OptionKind::single:
      case OptionKind::repeated:
        // A separate word is taken unless it starts with a dash, except for "-" alone. A value
        // such as -5 must therefore be written "--name=-5". The ++i steps over the word taken, so
        // the loop does not read it as an argument.
        if (attached) {
          value = *attached;
        } else if (i + 1 < args.size() &&
                   (args[i + 1].empty() || args[i + 1][0] != '-' || args[i + 1] == "-")) {
          value = args[++i];
        } else {
          return usage("a value is required for " + quote(display(*option)) +
                           " but none was supplied",
                       program);
        }
        break;
    }
    // This must come before the id is added to `given` below, or the first use would already count
    // as a repeat.
    if (option->kind != OptionKind::repeated && result.was_given(option->id))
      return usage("the argument " + quote(display(*option)) + " cannot be used multiple times",
                   program);
    if (auto bad = check_value(*option, value)) return usage(*bad, program);
    // A repeated option is listed once in `given`, while `values` gains an entry for each use.
    if (!result.was_given(option->id)) result.given.push_back(option->id);
    result.values[option->id].push_back(std::move(value));
  }

  // Conflicts: only options given on the command line count.
  for (const OptionDef& o : cmd.options) {
    // It is enough for one of two options to declare the conflict, because the list of every given
    // option is examined.
    if (!result.was_given(o.id)) continue;
    for (const std::string& other : o.conflicts_ids) {
      if (!result.was_given(other)) continue;
      const OptionDef* b = cmd.find_id(other);
      return usage("the argument " + quote(display(o)) + " cannot be used with " +
                       quote(b ? display(*b) : other),
                   program);
    }
  }

  // Requirements, followed through: what the given options need, and what those need.
  std::vector<std::string> needed;
  std::vector<std::string> todo = result.given;
  // If a requires b and b requires c, giving only a makes both b and c needed. An id is queued
  // only when first added to `needed`, so options that require each other do not loop forever.
  while (!todo.empty()) {
    std::string id = todo.back();
    todo.pop_back();
    const OptionDef* o = cmd.find_id(id);
    if (o == nullptr) continue;
    for (const std::string& r : o->requires_ids) {
      if (std::find(needed.begin(), needed.end(), r) != needed.end()) continue;
      needed.push_back(r);
      todo.push_back(r);
    }
  }
  std::vector<std::string> missing;
  // Missing options are gathered in declaration order and reported together, not one per run.
  for (const OptionDef& o : cmd.options) {
    if (std::find(needed.begin(), needed.end(), o.id) != needed.end() && !result.was_given(o.id))
      missing.push_back("  " + display(o));
  }
  if (!missing.empty()) {
    return usage(std::string(missing.size() == 1 ? "the following required argument was not "
                                                   "provided:\n"
                                                 : "the following required arguments were not "
                                                   "provided:\n") +
                     join(missing, "\n"),
                 program);
  }

  // Defaults, checked by the same rules as given values.
  for (const OptionDef& o : cmd.options) {
    // A default that fails its check stops the parse with a usage error, though the user never
    // typed it.
    if (result.was_given(o.id) || !o.default_text) continue;
    if (auto bad = check_value(o, *o.default_text)) return usage(*bad, program);
    result.values[o.id].push_back(*o.default_text);
  }
  // Runs after the defaults, so a flag with a default text of its own keeps that value.
  for (const OptionDef& o : cmd.options) {
    if (o.kind == OptionKind::flag && !result.values.count(o.id)) result.values[o.id] = {"false"};
  }

  Outcome out;
  out.kind = Outcome::Kind::parsed;
  out.result = std::move(result);
  return out;
}

std::string format_help(const Command& cmd, std::string_view program) {
  std::string out = cmd.about + "\n\nUsage: " + std::string(program) + " [OPTIONS]\n\nOptions:\n";
  auto block = [&out](const std::string& head, const std::string& help,
                      const std::vector<std::string>& notes) {
    out += "      " + head + "\n";
    out += "          " + help + "\n";
    if (!notes.empty()) {
      out += "\n";
      for (const std::string& n : notes) out += "          " + n + "\n";
    }
  };
  for (const OptionDef& o : cmd.options) {
    // Hidden options are left out of the help only; parse still accepts them, and its error
    // messages can name them.
    if (o.hidden) continue;
    std::vector<std::string> notes;
    if (o.default_text) notes.push_back("[default: " + *o.default_text + "]");
    if (!o.possible_values.empty())
      notes.push_back("[possible values: " + join(o.possible_values, ", ") + "]");
    block(display(o), o.help, notes);
    out += "\n";
  }
  // Written by hand because parse handles help itself and it is not among the declared options.
  out += "  -h, --help\n          Print help\n";
  return out;
}

}  // namespace qmar::cli
