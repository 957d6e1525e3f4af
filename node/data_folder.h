// The node's data folder: where it is, creating it owner-only, checking an existing one,
// and the RPC token file written into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "platform/file_lock.h"
#include "platform/os_error.h"
#include "platform/owner_only.h"

namespace qmar {

// "$XDG_DATA_HOME/quillmar/node/<network>", else "$HOME/.local/share/quillmar/node/<network>".
// Each variable counts only when it is set and absolute; nothing when neither does.
std::optional<std::string> find_default_data_folder(std::string_view network);
std::optional<std::string> find_default_data_folder(std::string_view network,
                                                    const std::optional<std::string>& xdg_data_home,
                                                    const std::optional<std::string>& home);

// The folder older releases used, "data/<network>", relative to the working directory.
std::string join_old_data_folder(std::string_view network);

// The notice printed (on stderr) when the default folder doesn't exist yet but the older
// one does; nothing otherwise. Neither folder is changed.
std::optional<std::string> old_data_folder_notice(const std::string& data_folder,
                                                  const std::string& old_folder);

struct FolderOutcome {
  enum class Kind : std::uint8_t { created, fine, warning, refused };
  Kind kind = Kind::fine;
  std::string text;  // for warning and refused
  friend bool operator==(const FolderOutcome&, const FolderOutcome&) = default;
};

// Creates the folder owner-only (its missing ancestors as ordinary folders), or checks the
// existing one.
OsResult<FolderOutcome> create_data_folder(const std::string& path);

// The verdict on an existing folder: fine, warning or refused.
OsResult<FolderOutcome> check_owner_only_folder(const std::string& path);

// Replaces the file at `path` by a new owner-only file holding exactly `bytes` (flushed to
// disk), refusing when an existing file there is owned by another account.
Status<PrivateFileError> write_cookie_file(const std::string& path, ByteSpan bytes);

// The name of the lock file inside the data folder.
inline constexpr std::string_view DATA_FOLDER_LOCK_FILE = ".lock";

// Why the data folder could not be locked: another node holds it, or the lock file could
// not be opened or locked.
class DataFolderLockError {
 public:
  enum class Kind : std::uint8_t { InUse, Io };

  static DataFolderLockError in_use(std::string folder) {
    DataFolderLockError e;
    e.kind_ = Kind::InUse;
    e.folder_ = std::move(folder);
    return e;
  }
  static DataFolderLockError io(std::string folder, OsError os) {
    DataFolderLockError e;
    e.kind_ = Kind::Io;
    e.folder_ = std::move(folder);
    e.os_ = os;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& folder() const { return folder_; }
  const OsError& os_error() const { return os_; }
  // InUse: "the data folder {} is in use by another node; stop that node first, or choose
  // another folder with --datadir". Io: the operating system's text.
  std::string text() const;
  std::string debug() const;

 private:
  Kind kind_ = Kind::Io;
  std::string folder_;
  OsError os_;
};

// Locks the data folder for this process: an exclusive advisory lock on its ".lock" file,
// taken without waiting. Keep the returned lock for the life of the process; while it is
// held no other node can lock the folder. Start-up takes it right after the folder is
// settled and before the chain store opens or the node key is read or made, so two nodes
// never share one folder (and so never race to make its key). The chain store's own lock
// stays as a second line of defence.
Result<FileLock, DataFolderLockError> lock_data_folder(const std::string& data_folder);

}  // namespace qmar
