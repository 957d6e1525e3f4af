#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

namespace qmar {

OsResult<FileLock> lock_file_exclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err{OsError::last()};
  UniqueFd file(fd);
  // flock rather than fcntl's record locks: a record lock belongs to the process and goes
  // away when any descriptor of the file in it is closed, and never conflicts with another
  // lock of the same process. An flock lock belongs to this open file and conflicts with
  // every other open of it.
  int r;
  do {
    r = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Err{OsError::last()};
  return FileLock(std::move(file));
}

}  // namespace qmar
