/*
 * Passes creating and checking of owner-only files straight to the platform layer, results
 * unchanged.
 */
#include "wallet-core/private_file.h"

namespace qmar {

OsResult<UniqueFd> create_private_file(const std::string& path) { return create_owner_only_file(path); }

Status<PrivateFileError> check_private_file_access(int fd, const std::string& path) {
  return check_private_file(fd, path);
}

}  // namespace qmar
