// The console: a password prompt without echo.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os_error.h"
#include "common/result.h"

namespace qmar {

class ConsoleError {
 public:
  enum class Kind : std::uint8_t { NotConsole, Io };
  ConsoleError() = default;
  static ConsoleError not_console() { return ConsoleError(Kind::NotConsole, {}); }
  ConsoleError(OsError e) : kind_(Kind::Io), os_(e) {}  // NOLINT: wraps unchanged

  Kind kind() const { return kind_; }
  std::string text() const;
  std::string debug() const;

 private:
  ConsoleError(Kind k, OsError e) : kind_(k), os_(e) {}
  Kind kind_ = Kind::NotConsole;
  OsError os_;
};

// When standard input is a terminal: writes `prompt` to it, reads one line with echo off
// (restored afterwards, whatever happens), and returns the line without its line end.
// Fails with NotConsole when standard input is not a terminal. The caller wipes the result.
Result<std::string, ConsoleError> read_password_from_console(const std::string& prompt);

// The same on a given terminal descriptor (for tests on a pseudo-terminal).
Result<std::string, ConsoleError> read_password_from_terminal(int fd, const std::string& prompt);

}  // namespace qmar
