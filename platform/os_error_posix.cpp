#include "platform/os_error.h"

#include <cstring>

namespace qmar {

std::string OsError::text() const {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in `buf`.
  const char* s = strerror_r(code_, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(code_) + ")";
}

std::string OsError::debug() const { return "Os(" + std::to_string(code_) + ")"; }

}  // namespace qmar
