#include "platform/console.h"

#include <termios.h>
#include <unistd.h>

#include "common/bytes.h"
#include "platform/file.h"

namespace qmar {

std::string ConsoleError::text() const {
  switch (kind_) {
    case Kind::NotConsole:
      return "standard input is not a console";
    case Kind::Io:
      return os_.text();
  }
  return "console error";
}

std::string ConsoleError::debug() const {
  switch (kind_) {
    case Kind::NotConsole:
      return "NotConsole";
    case Kind::Io:
      return "Io(" + os_.debug() + ")";
  }
  return "ConsoleError";
}

Result<std::string, ConsoleError> read_password_from_terminal(int fd, const std::string& prompt) {
  if (!::isatty(fd)) return Err{ConsoleError::not_console()};
  struct termios old_mode;
  if (::tcgetattr(fd, &old_mode) != 0) return Err{ConsoleError(OsError::last())};
  struct termios quiet = old_mode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return Err{ConsoleError(OsError::last())};

  auto written = write_all(fd, as_bytes(prompt));
  std::string line;
  line.reserve(256);
  OsError failure;
  bool failed = !written.ok();
  if (failed) failure = written.error();
  while (!failed) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = OsError::last();
      failed = true;
      break;
    }
    if (n == 0 || c == '\n') break;
    if (line.size() == line.capacity()) {
      // Grow by hand so that no copy of the password is left behind unwiped.
      std::string bigger;
      bigger.reserve(line.capacity() * 2);
      bigger.append(line);
      secure_wipe(line.data(), line.size());
      line.swap(bigger);
    }
    line.push_back(c);
  }
  ::tcsetattr(fd, TCSAFLUSH, &old_mode);
  if (failed) {
    secure_wipe(line.data(), line.size());
    return Err{ConsoleError(failure)};
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::string, ConsoleError> read_password_from_console(const std::string& prompt) {
  return read_password_from_terminal(STDIN_FILENO, prompt);
}

}  // namespace qmar
