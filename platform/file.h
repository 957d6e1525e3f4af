// Files and folders: descriptors, whole reads and writes, durable replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "platform/os_error.h"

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

// Whether `path` names a folder (links followed).
bool is_folder(const std::string& path);

// Whether anything is at `path` (links followed).
bool path_exists(const std::string& path);

// The size of the file at `path` (links followed).
OsResult<std::uint64_t> file_size(const std::string& path);

// Seconds since the object at `path` was last written; a link is looked at itself, not
// followed.
OsResult<std::int64_t> seconds_since_written(const std::string& path);

// Creates one ordinary folder (the process's umask applies); its parent must exist.
OsStatus create_folder(const std::string& path);

// Opens an existing folder for reading its entries and checking its access.
OsResult<UniqueFd> open_folder(const std::string& path);

// Opens an existing file for reading without following a link at `path`: a link there
// fails with OsError::is_link().
OsResult<UniqueFd> open_for_reading_no_follow(const std::string& path);

// The names in a folder, without "." and ".."; nothing when it can't be read.
std::vector<std::string> folder_entries(const std::string& path);

// Removes the name `path` (a link itself, never its target).
OsStatus remove_file(const std::string& path);

// Gives the file at `from` the second name `to`; fails with already-exists when `to` is taken.
OsStatus hard_link(const std::string& from, const std::string& to);

// Renames `from` to `to`, replacing what is at `to`.
OsStatus rename_file(const std::string& from, const std::string& to);

// Renames `from` to `to` only when nothing is at `to` (already-exists otherwise).
OsStatus rename_no_replace(const std::string& from, const std::string& to);

}  // namespace qmar
