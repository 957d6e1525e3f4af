/*
 * Wraps the POSIX file calls so that failures come back as values holding errno and opened
 * descriptors are owned by UniqueFd. The read and write loops carry on after interrupted or
 * partial calls. Whole-file replacement builds on these pieces: a fresh temporary file is written,
 * flushed and closed before it is renamed over the target, and then the parent folder is flushed.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/owner_only.h"

namespace qmar {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and go on holding its number.
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (m_fd >= 0) ::close(m_fd);
}

OsStatus UniqueFd::close() {
  // Ownership is given up before closing, so the destructor cannot close the same number again,
  // which by then may belong to another file.
  int fd = release();
  if (fd < 0) return {};
  // On Linux the descriptor is gone even when close reports an error: never retry it.
  if (::close(fd) != 0 && errno != EINTR) return Err{OsError::last()};
  return {};
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  // "a" and "a/" joined with "b" both give "a/b"; a slash at the start of `name` is not removed.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

OsResult<UniqueFd> open_for_reading(const std::string& path) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open; regular files ignore it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err{OsError::last()};
  return UniqueFd(fd);
}

OsResult<std::size_t> read_up_to(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{OsError::last()};
    }
    // Zero means the end of the file, so a count below `size` is a success the caller has to check
    // for.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

OsStatus write_all(int fd, ByteSpan bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{OsError::last()};
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0) return Err{OsError(EIO)};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

OsStatus sync_file(int fd) {
  if (::fsync(fd) != 0) return Err{OsError::last()};
  return {};
}

OsStatus sync_folder(const std::string& path) {
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err{OsError::last()};
  UniqueFd dir(fd);
  if (::fsync(dir.get()) != 0) return Err{OsError::last()};
  return dir.close();
}

namespace {
// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", the current folder.
std::string parent_folder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

// Until the rename, a failure leaves the file at `path` as it was. A failed write or flush can
// leave the temporary file behind, which the next call removes. An error from the last step, the
// folder's flush, comes when the new file is already in place.
OsStatus replace_file_atomically(const std::string& path, ByteSpan bytes) {
  std::string temp = path + ".new";
  // A leftover from an interrupted write is ours to discard.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Err{OsError::last()};
  UniqueFd fd = QMAR_TRY(create_owner_only_file(temp));
  QMAR_CHECK(write_all(fd.get(), bytes));
  QMAR_CHECK(sync_file(fd.get()));
  // Closed before the rename, so an error that shows up only at close stops the replacement.
  QMAR_CHECK(fd.close());
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    OsError e = OsError::last();
    ::unlink(temp.c_str());
    return Err{e};
  }
  return sync_folder(parent_folder(path));
}

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st;
  // Any failure of stat reads as false, so a dangling link or a folder that may not be searched
  // looks the same as a missing path.
  return ::stat(path.c_str(), &st) == 0;
}

OsResult<std::uint64_t> file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Err{OsError::last()};
  return static_cast<std::uint64_t>(st.st_size);
}

OsResult<std::int64_t> seconds_since_written(const std::string& path) {
  struct stat st;
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err{OsError::last()};
  // Negative when the file's time lies ahead of the system clock.
  return static_cast<std::int64_t>(std::time(nullptr)) - static_cast<std::int64_t>(st.st_mtime);
}

OsStatus create_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return Err{OsError::last()};
  return {};
}

OsResult<UniqueFd> open_folder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err{OsError::last()};
  return UniqueFd(fd);
}

OsResult<UniqueFd> open_for_reading_no_follow(const std::string& path) {
  // O_NOFOLLOW covers only the last part of the path; links in the folders before it are still
  // followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Err{OsError::last()};
  return UniqueFd(fd);
}

std::vector<std::string> folder_entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.empty() ? "." : path.c_str());
  // An unreadable folder and an empty one give the same empty list. Names otherwise come in the
  // order readdir returns them, unsorted.
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

OsStatus remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Err{OsError::last()};
  return {};
}

OsStatus hard_link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return Err{OsError::last()};
  return {};
}

OsStatus rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Err{OsError::last()};
  return {};
}

OsStatus rename_no_replace(const std::string& from, const std::string& to) {
  // The flag makes the check and the rename one step in the kernel, so nothing can appear at `to`
  // in between. A file system without support for it fails the call.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return Err{OsError::last()};
  return {};
}

}  // namespace qmar
