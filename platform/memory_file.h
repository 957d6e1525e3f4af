// A file that lives in memory only: a library that can only open a path reads it there, so
// it never depends on the disk, nor on a file that someone replaces or cuts short later.
#pragma once

#include <string>

#include "common/bytes.h"
#include "platform/file.h"
#include "platform/os_error.h"

namespace qmar {

class MemoryFile {
 public:
  // A path that opens the memory file for as long as this object lives.
  const std::string& path() const { return m_path; }

 private:
  friend OsResult<MemoryFile> make_memory_file(const std::string& name, ByteSpan content);
  UniqueFd m_fd;
  std::string m_path;
};

// `name` only labels the file for the system's tools.
OsResult<MemoryFile> make_memory_file(const std::string& name, ByteSpan content);

}  // namespace qmar
