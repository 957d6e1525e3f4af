// The relay store's error: one fixed sentence per kind.
#pragma once

#include <cstdint>
#include <string>

namespace qmar {

// The layout of relay.db this node reads and writes (SQLite's user_version).
inline constexpr std::int64_t RELAY_LAYOUT = 2;

class RelayError {
 public:
  enum class Kind : std::uint8_t {
    Sqlite,    // a database step failed; the detail is the database's own text
    InUse,     // another connection holds the file
    Layout,    // the file has a layout this node does not read
    Damaged,   // the file's content breaks the layout; the detail names what
    Settings,  // the limits were refused; the detail is the refusal
    Random,    // the system's random source failed while a salt was made
  };

  RelayError() = default;
  static RelayError sqlite(std::string detail) { return RelayError(Kind::Sqlite, std::move(detail)); }
  static RelayError in_use() { return RelayError(Kind::InUse, {}); }
  static RelayError layout(std::int64_t found) {
    RelayError e(Kind::Layout, {});
    e.found_layout_ = found;
    return e;
  }
  static RelayError damaged(std::string what) { return RelayError(Kind::Damaged, std::move(what)); }
  static RelayError settings(std::string refusal) { return RelayError(Kind::Settings, std::move(refusal)); }
  static RelayError random() { return RelayError(Kind::Random, {}); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::int64_t found_layout() const { return found_layout_; }
  std::string text() const;

  friend bool operator==(const RelayError&, const RelayError&) = default;

 private:
  RelayError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_ = Kind::Sqlite;
  std::string detail_;
  std::int64_t found_layout_ = 0;
};

}  // namespace qmar
