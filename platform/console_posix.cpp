/*
 * Reads one line from a terminal with echo off, byte by byte, looking for a stop request between
 * short polls. Once the quiet mode is set, success, failure and interruption all leave the loop by
 * the same way out, which restores the old mode before anything is returned. The buffer is wiped
 * on failure and whenever it is outgrown.
 */
#include "platform/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "common/bytes.h"
#include "platform/file.h"
#include "platform/stop_signal.h"

namespace qmar {

std::string ConsoleError::text() const {
  switch (kind_) {
    case Kind::NotConsole:
      return "standard input is not a console";
    case Kind::Io:
      return os_.text();
    case Kind::Interrupted:
      return "stopped at the password prompt";
  }
  return "console error";
}

std::string ConsoleError::debug() const {
  switch (kind_) {
    case Kind::NotConsole:
      return "NotConsole";
    case Kind::Io:
      return "Io(" + os_.debug() + ")";
    case Kind::Interrupted:
      return "Interrupted";
  }
  return "ConsoleError";
}

Result<std::string, ConsoleError> read_password_from_terminal(int fd, const std::string& prompt,
                                                              const std::function<bool()>& stop_asked) {
  if (!::isatty(fd)) return Err{ConsoleError::not_console()};
  struct termios old_mode;
  if (::tcgetattr(fd, &old_mode) != 0) return Err{ConsoleError(OsError::last())};
  struct termios quiet = old_mode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still shows the line end typed by the user, so later output starts on a new line
  // although the password stays hidden.
  quiet.c_lflag |= ECHONL;
  // TCSAFLUSH drops input typed before the prompt, so stray keys do not become part of the
  // password.
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return Err{ConsoleError(OsError::last())};

  auto written = write_all(fd, as_bytes(prompt));
  std::string line;
  line.reserve(256);
  // The error is kept here because restoring the terminal may change errno before it is reported.
  OsError failure;
  bool failed = !written.ok();
  bool interrupted = false;
  if (failed) failure = written.error();
  while (!failed) {
    // The wait is a poll, never a blocking read: poll returns on a signal whatever the
    // handler's restart flag, and the time-out covers a signal that lands between the look
    // and the poll.
    if (stop_asked && stop_asked()) {
      interrupted = true;
      break;
    }
    struct pollfd ready = {fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, STOP_LOOK_MS);
    if (polled < 0) {
      // A signal leads back to the top of the loop, where the stop request is looked at again.
      if (errno == EINTR) continue;
      failure = OsError::last();
      failed = true;
      break;
    }
    if (polled == 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = OsError::last();
      failed = true;
      break;
    }
    // End of input also ends the line, and what was read so far counts as the password, even when
    // empty.
    if (n == 0 || c == '\n') break;
    if (line.size() == line.capacity()) {
      // Grow by hand so that no copy of the password is left behind unwiped.
      std::string bigger;
      bigger.reserve(line.capacity() * 2);
      bigger.append(line);
      secure_wipe(line.data(), line.size());
      // `bigger` now owns the old, wiped buffer and frees it at the end of this block.
      line.swap(bigger);
    }
    line.push_back(c);
  }
  ::tcsetattr(fd, TCSAFLUSH, &old_mode);
  if (interrupted) {
    secure_wipe(line.data(), line.size());
    (void)write_all(fd, as_bytes(std::string_view("\n")));
    return Err{ConsoleError::interrupted()};
  }
  if (failed) {
    secure_wipe(line.data(), line.size());
    return Err{ConsoleError(failure)};
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::string, ConsoleError> read_password_from_console(const std::string& prompt) {
  return read_password_from_terminal(STDIN_FILENO, prompt, stop_signal_received);
}

}  // namespace qmar
