/*
 * Writes the content into an anonymous memfd file and hands it out under its /proc/self/fd path.
 */
#include "platform/memory_file.h"

#include <sys/mman.h>

namespace qmar {

OsResult<MemoryFile> make_memory_file(const std::string& name, ByteSpan content) {
  const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return Err{OsError::last()};
  MemoryFile file;
  file.m_fd = UniqueFd(fd);
  QMAR_CHECK(write_all(fd, content));
  // Descriptor 7 gives /proc/self/fd/7; "self" is whichever process opens the path, so it means
  // nothing to another process.
  file.m_path = "/proc/self/fd/" + std::to_string(fd);
  return file;
}

}  // namespace qmar
