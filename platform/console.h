// The console: a password prompt without echo.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/os_error.h"
#include "common/result.h"

namespace qmar {

class ConsoleError {
 public:
  // Interrupted: a stop was asked (Ctrl-C, SIGTERM) while the prompt waited for its line.
  enum class Kind : std::uint8_t { NotConsole, Io, Interrupted };
  ConsoleError() = default;
  static ConsoleError not_console() { return ConsoleError(Kind::NotConsole, {}); }
  static ConsoleError interrupted() { return ConsoleError(Kind::Interrupted, {}); }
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
// A stop signal (stop_signal.h) ends the wait with Interrupted: the handlers restart a
// plain read, so the prompt would otherwise outlast Ctrl-C.
Result<std::string, ConsoleError> read_password_from_console(const std::string& prompt);

// The same on a given terminal descriptor (for tests on a pseudo-terminal). `stop_asked`
// is looked at before the wait and again at least every STOP_LOOK_MS while it lasts; when
// it says yes the line is dropped (wiped), a line end goes to the terminal so what follows
// starts on a line of its own, and the answer is Interrupted.
inline constexpr int STOP_LOOK_MS = 100;
Result<std::string, ConsoleError> read_password_from_terminal(int fd, const std::string& prompt,
                                                              const std::function<bool()>& stop_asked = {});

}  // namespace qmar
