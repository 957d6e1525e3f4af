// The node's data folder: where it is, creating it owner-only, checking an existing one,
// and the RPC token file written into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "platform/os_error.h"
#include "platform/owner_only.h"
#include "common/result.h"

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

}  // namespace qmar
