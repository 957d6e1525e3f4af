// Files and folders: descriptors, whole reads and writes, durable replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/platform/os_error.h"

namespace qmar {

// An open file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes now and reports the close's own failure (a late write error shows up here).
  OsStatus close();

 private:
  int m_fd = -1;
};

// `base` and `name` joined with one '/'; `name` alone when `base` is empty.
std::string join_path(std::string_view base, std::string_view name);

// Opens an existing file or folder for reading; links are followed.
OsResult<UniqueFd> open_for_reading(const std::string& path);

// Reads until `size` bytes or the end of the file, retrying interrupted reads; returns
// the number of bytes read.
OsResult<std::size_t> read_up_to(int fd, std::uint8_t* out, std::size_t size);

// Writes every byte, retrying interrupted and partial writes.
OsStatus write_all(int fd, ByteSpan bytes);

// Flushes a file's data and metadata to disk.
OsStatus sync_file(int fd);

// Flushes a folder's entries to disk, so a link or rename inside it survives a crash.
OsStatus sync_folder(const std::string& path);

// Replaces the file at `path` whole: the bytes are written to "<path>.new" (created anew,
// owner-only), flushed, renamed over `path`, and the folder is flushed. Readers see the old
// file or the new one, never a part.
OsStatus replace_file_atomically(const std::string& path, ByteSpan bytes);

}  // namespace qmar
