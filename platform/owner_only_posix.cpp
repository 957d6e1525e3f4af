/*
 * Creates files and folders with exact owner-only modes, and judges open descriptors by their
 * owner and permission bits. The rule itself is in access_report_for, which
 * check_owner_only_access feeds from fstat. The two file checks turn its report into a
 * PrivateFileError, whose text for an exposed file includes a quoted chmod command.
 */
#include "platform/owner_only.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qmar {

// Mode 0640 gives readable, 0620 changeable and 0600 none. Write is tested first because the wider
// mask after it covers the write bits too. The owner's own bits and the file type play no part.
AccessReport access_report_for(std::uint32_t owner, std::uint32_t mode, std::uint32_t self) {
  AccessReport r;
  r.owner_acceptable = owner == self || owner == 0;
  if (mode & (S_IWGRP | S_IWOTH)) {
    r.exposure = Exposure::changeable;
  } else if (mode & (S_IRWXG | S_IRWXO)) {
    r.exposure = Exposure::readable;
  } else {
    r.exposure = Exposure::none;
  }
  return r;
}

OsResult<AccessReport> check_owner_only_access(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err{OsError::last()};
  return access_report_for(st.st_uid, st.st_mode, ::geteuid());
}

OsStatus create_owner_only_folder(const std::string& path) {
  // Anything already at the path makes mkdir fail, so the mode change below is never reached for a
  // folder that was there before.
  if (::mkdir(path.c_str(), 0700) != 0) return Err{OsError::last()};
  // mkdir's mode passes through the umask; set it exactly on the folder just made (opened
  // without following a link, so a link swapped in meanwhile is refused, not changed).
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err{OsError::last()};
  UniqueFd dir(fd);
  if (::fchmod(dir.get(), 0700) != 0) return Err{OsError::last()};
  return dir.close();
}

OsResult<UniqueFd> create_owner_only_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err{OsError::last()};
  UniqueFd file(fd);
  // The umask can take bits away from the mode given to open: 0277 would leave 0400 of 0600. This
  // sets the exact mode.
  if (::fchmod(file.get(), 0600) != 0) return Err{OsError::last()};
  return file;
}

std::string shell_quote(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    // Nothing can be escaped inside single quotes, so the quoted part is closed, an escaped quote
    // added and a new part opened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// "--" ends chmod's options: a path beginning with "-" (say "-x") is otherwise read as a mode,
// and the command would change a file named after the octal mode instead.
std::string folder_fix_command(std::string_view path) { return "chmod 700 -- " + shell_quote(path); }
std::string file_fix_command(std::string_view path) { return "chmod 600 -- " + shell_quote(path); }

std::string PrivateFileError::text() const {
  switch (kind_) {
    case Kind::Io:
      return os_.text();
    case Kind::ForeignOwner:
      return path_ +
             " is owned by another account, which could have put it there or can change who may "
             "read it; delete it (this account then makes a new one), or check who else uses "
             "this computer";
    case Kind::Exposed:
      return path_ +
             " can be read by other accounts on this PC; make it readable by this account only (" +
             file_fix_command(path_) + ")";
  }
  // Reached only if kind_ holds a value outside the enum, as each case above returns.
  return "private file error";
}

std::string PrivateFileError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + os_.debug() + ")";
    case Kind::ForeignOwner:
      return "ForeignOwner(" + path_ + ")";
    case Kind::Exposed:
      return "Exposed(" + path_ + ")";
  }
  return "PrivateFileError";
}

Status<PrivateFileError> check_owner_only_file(int fd, const std::string& path) {
  AccessReport r = QMAR_TRY(check_owner_only_access(fd));
  if (r.exposure != Exposure::none) return Err{PrivateFileError::exposed(path)};
  return {};
}

Status<PrivateFileError> check_private_file(int fd, const std::string& path) {
  AccessReport r = QMAR_TRY(check_owner_only_access(fd));
  // Owner before exposure: an owner can change the mode at any time, so tight permission bits
  // prove nothing while another account holds the file.
  if (!r.owner_acceptable) return Err{PrivateFileError::foreign_owner(path)};
  if (r.exposure != Exposure::none) return Err{PrivateFileError::exposed(path)};
  return {};
}

}  // namespace qmar
