#include "platform/environment.h"

#include <signal.h>
#include <sys/stat.h>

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
  if (char* v = std::getenv(name)) secure_wipe(v, std::strlen(v));
  if (::unsetenv(name) != 0) return Err{OsError::last()};
  return {};
}

void prepare_process() {
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace qmar
