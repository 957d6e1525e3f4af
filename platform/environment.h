// The process environment and process-wide start-up settings.
#pragma once

#include <optional>
#include <string>

#include "platform/os_error.h"

namespace qmar {

// The value of an environment variable, as bytes; nothing when it is not set.
std::optional<std::string> get_env(const char* name);

// Removes a variable from the process environment (and wipes its value in place first,
// since the variable may hold a secret).
OsStatus remove_env(const char* name);

// The first thing `main` does: new files and folders come out owner-only (umask 077), and a
// peer closing its socket gives a write error instead of ending the process (SIGPIPE ignored),
// and so does a write past the file-size limit (SIGXFSZ ignored: the write fails with EFBIG,
// which the store and file writers report like a full disk).
void prepare_process();

}  // namespace qmar
