/*
 * Settles where the node's data lives and who may use it: it picks a default path, creates the
 * folder or judges an existing one, replaces the token file and takes the folder's lock.
 * create_data_folder hands a folder that is already there, or that appears while it works, to
 * check_owner_only_folder. A refused folder is still a successful result that holds a verdict, so
 * callers must look at the outcome's kind as well as at the error. No state is kept between calls;
 * the lock lives in the object handed back.
 */
#include "node/data_folder.h"

#include "platform/environment.h"
#include "platform/file.h"

namespace qmar {
namespace {

// A relative value counts as unusable, so XDG_DATA_HOME=data falls through to HOME. The emptiness
// test must come before the first character is read.
bool usable_base(const std::optional<std::string>& v) { return v && !v->empty() && (*v)[0] == '/'; }

// Creates each missing ancestor of `path` as an ordinary folder.
OsStatus create_ancestors(std::string path) {
  // "a/b/" names the folder b: its trailing slashes are not a further path component.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/srv/a/b" gives the parent "/srv/a". No slash means the parent is the working directory, and
  // a slash at 0 means it is the root, so neither needs creating.
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  std::string parent = path.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  // The recursion stops at the nearest ancestor that is a folder. An empty parent comes from paths
  // such as "//a", where stripping leaves nothing.
  if (parent.empty() || is_folder(parent)) return {};
  // Goes upwards first, because a folder can't be made before its own parent. Each call gets a
  // shorter path, so the recursion ends.
  QMAR_CHECK(create_ancestors(parent));
  auto made = create_folder(parent);
  // Another process may make the same folder after the check above, which is as good as making it
  // here. If something other than a folder has the name, the error stands.
  if (!made.ok() && !(made.error().already_exists() && is_folder(parent))) return made;
  return {};
}

}  // namespace

std::optional<std::string> find_default_data_folder(std::string_view network,
                                                    const std::optional<std::string>& xdg_data_home,
                                                    const std::optional<std::string>& home) {
  std::string base;
  if (usable_base(xdg_data_home)) {
    base = *xdg_data_home;
  } else if (usable_base(home)) {
    base = join_path(join_path(*home, ".local"), "share");
  } else {
    return std::nullopt;
  }
  return join_path(join_path(join_path(base, "quillmar"), "node"), network);
}

std::optional<std::string> find_default_data_folder(std::string_view network) {
  return find_default_data_folder(network, get_env("XDG_DATA_HOME"), get_env("HOME"));
}

std::string join_old_data_folder(std::string_view network) { return join_path("data", network); }

std::optional<std::string> old_data_folder_notice(const std::string& data_folder,
                                                  const std::string& old_folder) {
  // Anything at the new path silences the notice, so it has to be asked for before
  // create_data_folder runs.
  if (path_exists(data_folder)) return std::nullopt;
  if (!is_folder(old_folder)) return std::nullopt;
  return "Node data now lives in " + data_folder + " (ADR 0086). The folder used before, " +
         old_folder + ", is left as it is and no longer read; to keep using it, start with --datadir " +
         old_folder + "\n";
}

OsResult<FolderOutcome> check_owner_only_folder(const std::string& path) {
  UniqueFd folder = QMAR_TRY(open_folder(path));
  // Examines the opened descriptor rather than the path, so the report is about this very folder
  // even if the path is renamed meanwhile.
  AccessReport r = QMAR_TRY(check_owner_only_access(folder.get()));
  std::string command = folder_fix_command(path);
  // Ownership is judged before exposure: an owner can loosen the permissions at any time, so tight
  // ones prove nothing when the owner is someone else.
  if (!r.owner_acceptable) {
    return FolderOutcome{FolderOutcome::Kind::refused,
                         "the data folder " + path +
                             " is owned by another account, which can change who may use it and "
                             "put a node key of its own in it; choose another with --datadir"};
  }
  switch (r.exposure) {
    case Exposure::none:
      return FolderOutcome{FolderOutcome::Kind::fine, {}};
    case Exposure::readable:
      return FolderOutcome{FolderOutcome::Kind::warning,
                           "the data folder " + path +
                               " can be read (not changed) by other accounts on this PC; to make "
                               "it this account's only: " +
                               command};
    case Exposure::changeable:
      return FolderOutcome{FolderOutcome::Kind::refused,
                           "the data folder " + path +
                               " can be changed by other accounts on this PC, who could put a node "
                               "key of their own in it; make it this account's only (" +
                               command + ") or choose another with --datadir"};
  }
  // Reached only by an exposure value outside the three cases; it counts as refused.
  return FolderOutcome{FolderOutcome::Kind::refused, {}};
}

OsResult<FolderOutcome> create_data_folder(const std::string& path) {
  if (is_folder(path)) return check_owner_only_folder(path);
  QMAR_CHECK(create_ancestors(path));
  auto made = create_owner_only_folder(path);
  if (made.ok()) return FolderOutcome{FolderOutcome::Kind::created, {}};
  // Another process may have made it in between: then it is examined like any other.
  if (made.error().already_exists() && is_folder(path)) return check_owner_only_folder(path);
  return Err{made.error()};
}

Status<PrivateFileError> write_cookie_file(const std::string& path, ByteSpan bytes) {
  // Three findings let the replacement go on: a file with an acceptable owner, nothing at all, or
  // a link. Any other failure to open returns before anything is removed.
  auto opened = open_for_reading_no_follow(path);
  if (opened.ok()) {
    AccessReport r = QMAR_TRY(check_owner_only_access(opened->get()));
    if (!r.owner_acceptable) return Err{PrivateFileError::foreign_owner(path)};
  } else if (!opened.error().not_found() && !opened.error().is_link()) {
    return Err{PrivateFileError(opened.error())};
  }
  // A link at the path is removed like a file: the link itself, never its target.
  if (auto removed = remove_file(path); !removed.ok() && !removed.error().not_found())
    return Err{PrivateFileError(removed.error())};
  // The bytes go into a newly created file, so the old file's permissions don't carry over to
  // them.
  UniqueFd out = QMAR_TRY(create_owner_only_file(path));
  QMAR_CHECK(write_all(out.get(), bytes));
  QMAR_CHECK(sync_file(out.get()));
  // Closing is checked too, because some file systems report a failed write only at that point.
  QMAR_CHECK(out.close());
  return {};
}

std::string DataFolderLockError::text() const {
  switch (kind_) {
    case Kind::InUse:
      return "the data folder " + folder_ +
             " is in use by another node; stop that node first, or choose another folder with "
             "--datadir";
    case Kind::Io:
      return os_.text();
  }
  return "data folder lock error";
}

std::string DataFolderLockError::debug() const {
  switch (kind_) {
    case Kind::InUse:
      return "InUse(" + folder_ + ")";
    case Kind::Io:
      return "Io(" + os_.debug() + ")";
  }
  return "DataFolderLockError";
}

Result<FileLock, DataFolderLockError> lock_data_folder(const std::string& data_folder) {
  auto lock = lock_file_exclusive(join_path(data_folder, DATA_FOLDER_LOCK_FILE));
  if (lock.ok()) return std::move(lock).value();
  // Only a lock held elsewhere becomes InUse; any other failure keeps the system's error as Io.
  if (lock.error().would_block()) return Err{DataFolderLockError::in_use(data_folder)};
  return Err{DataFolderLockError::io(data_folder, lock.error())};
}

}  // namespace qmar
