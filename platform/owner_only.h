// Owner-only files and folders: created private from their first moment, and checked for
// who owns them and who else may read or change them.
//
// The owner is acceptable when it is this process's effective user or root. Group or other
// write permission counts as changeable by other accounts; any other group or other
// permission bit as readable. Checks look at an open descriptor (fstat), never at the path
// again, so what is checked is what was opened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/os_error.h"

namespace qmar {

enum class Exposure : std::uint8_t { none, readable, changeable };

struct AccessReport {
  bool owner_acceptable = false;
  Exposure exposure = Exposure::changeable;
  friend bool operator==(const AccessReport&, const AccessReport&) = default;
};

// The verdict for an object with this owner and POSIX mode, as seen by the user `self`.
AccessReport access_report_for(std::uint32_t owner, std::uint32_t mode, std::uint32_t self);

// The owner and exposure of an open file or folder.
OsResult<AccessReport> check_owner_only_access(int fd);

// Creates one folder readable and changeable by this account only (its parent must exist).
OsStatus create_owner_only_folder(const std::string& path);

// Creates a new file readable and writable by this account only and returns it open for
// writing. Fails with an already-exists error when anything (a link included) is at the
// path; never replaces, truncates or follows a link.
OsResult<UniqueFd> create_owner_only_file(const std::string& path);

// `path` as one POSIX shell word: in single quotes, each ' written as '\''. A pasted
// command then does exactly what it says whatever the path holds ("$", backquotes, ...).
std::string shell_quote(std::string_view path);

// The ready-to-paste command that makes a folder or a file this account's only.
std::string folder_fix_command(std::string_view path);  // chmod 700 -- '<path>'
std::string file_fix_command(std::string_view path);    // chmod 600 -- '<path>'

// Why a private file can't be used.
class PrivateFileError {
 public:
  enum class Kind : std::uint8_t { Io, ForeignOwner, Exposed };

  PrivateFileError() = default;
  PrivateFileError(OsError e) : kind_(Kind::Io), os_(e) {}  // NOLINT: wraps unchanged
  static PrivateFileError foreign_owner(std::string path) {
    return PrivateFileError(Kind::ForeignOwner, std::move(path));
  }
  static PrivateFileError exposed(std::string path) {
    return PrivateFileError(Kind::Exposed, std::move(path));
  }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  const OsError& os_error() const { return os_; }
  std::string text() const;
  std::string debug() const;

 private:
  PrivateFileError(Kind k, std::string path) : kind_(k), path_(std::move(path)) {}
  Kind kind_ = Kind::Io;
  std::string path_;
  OsError os_;
};

// Fails when other accounts may read or change the open file `fd` (found at `path`). The
// owner is not looked at: callers check it first.
Status<PrivateFileError> check_owner_only_file(int fd, const std::string& path);

// Fails unless the open file `fd` (found at `path`) is owned by this account (or root) and
// no other account may read or change it: the check every key and record file gets when it
// is read.
Status<PrivateFileError> check_private_file(int fd, const std::string& path);

}  // namespace qmar
