/*
 * Wraps POSIX descriptors and file calls so that failures come back as OsError values and
 * descriptors close with their owner. The read and write loops carry on after interrupted or
 * partial calls. Whole-file replacement builds on the rest: it writes and flushes a temporary
 * sibling, renames it over the target, then flushes the parent folder, and that order is what
 * makes the result survive a crash.
 */
#include "common/platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/platform/owner_only.h"

namespace qmar {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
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
  // Giving up ownership first keeps the destructor from closing the same number again, which might
  // by then belong to another open file.
  int fd = release();
  if (fd < 0) return {};
  // On Linux the descriptor is gone even when close reports an error: never retry it.
  if (::close(fd) != 0 && errno != EINTR) return Err{OsError::last()};
  return {};
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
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
    // End of file, so a count below `size` means the file ended early, not an error.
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
    // No progress and no errno to report; looping on could spin forever.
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
// "x.dat" gives ".", "/x.dat" gives "/", and "/a/b/x.dat" gives "/a/b".
std::string parent_folder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

OsStatus replace_file_atomically(const std::string& path, ByteSpan bytes) {
  std::string temp = path + ".new";
  // A leftover from an interrupted write is ours to discard.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Err{OsError::last()};
  UniqueFd fd = QMAR_TRY(create_owner_only_file(temp));
  QMAR_CHECK(write_all(fd.get(), bytes));
  // Must precede the rename, or a crash could leave `path` naming a file whose data never reached
  // the disk.
  QMAR_CHECK(sync_file(fd.get()));
  QMAR_CHECK(fd.close());
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    OsError e = OsError::last();
    ::unlink(temp.c_str());
    return Err{e};
  }
  // An error from here comes after the rename: `path` already names the new file.
  return sync_folder(parent_folder(path));
}

}  // namespace qmar
