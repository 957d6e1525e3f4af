// Owner-only private files for the signing records: every new copy of a record is made as a
// brand-new file that only this account may read or change, from the moment it exists. An
// existing file is never opened, truncated or replaced here, and a link at the path is not
// followed.
#pragma once

#include <string>

#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/owner_only.h"

namespace qmar {

// Creates the file new (mode 0600, owner this account) and returns it open for writing; the
// system's already-exists error when anything is at `path`.
OsResult<UniqueFd> create_private_file(const std::string& path);

// The check a private file gets when it is read: owned by this account, and no group or
// other permission bit. The failures carry the ready-to-paste fix (PrivateFileError).
Status<PrivateFileError> check_private_file_access(int fd, const std::string& path);

}  // namespace qmar
