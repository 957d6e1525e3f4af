// An exclusive advisory lock on a file, held for as long as its owner keeps it: the data
// folder's lock, which keeps a second node off a folder a running node uses.
#pragma once

#include <string>

#include "platform/file.h"
#include "platform/os_error.h"

namespace qmar {

// Held until dropped. The system releases it when the process ends, however it ends (a
// crash or SIGKILL included), so a lock is never left behind by a dead node.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return m_fd.valid(); }

 private:
  friend OsResult<FileLock> lock_file_exclusive(const std::string& path);
  explicit FileLock(UniqueFd fd) : m_fd(std::move(fd)) {}
  UniqueFd m_fd;
};

// Opens the file at `path` (created owner-only when missing; a link there is refused) and
// locks it without waiting. When another holder has it (another process, or another
// FileLock of this process) the error's would_block() is true. The file's contents are
// never read or changed.
OsResult<FileLock> lock_file_exclusive(const std::string& path);

}  // namespace qmar
