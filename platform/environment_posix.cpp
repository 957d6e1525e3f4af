#include "platform/environment.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/bytes.h"

namespace qmar {

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

OsStatus remove_env(const char* name) {
  // unsetenv only drops the entries from the table: the bytes stay where they were (for
  // the environment the process started with, in the block /proc/<pid>/environ shows).
  // So every entry of the name, not only the first that getenv finds, is overwritten in
  // place first.
  const std::size_t name_len = std::strlen(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    char* e = *entry;
    if (std::strncmp(e, name, name_len) == 0 && e[name_len] == '=') {
      char* value = e + name_len + 1;
      secure_wipe(value, std::strlen(value));
    }
  }
  if (::unsetenv(name) != 0) return Err{OsError::last()};
  return {};
}

void prepare_process() {
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace qmar
