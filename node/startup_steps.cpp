/*
 * Prepares the data folder for a start: settles and creates it, locks it, loads the node's key and
 * writes the RPC cookie. The later steps take the folder as a path, which settle_data_folder
 * supplies. Failures come back as StartError, most of them wrapped in a text naming the step.
 */
#include "node/startup_steps.h"

#include "platform/file.h"
#include "platform/os_random.h"
#include "node/data_folder.h"
#include "node/node_key.h"

namespace qmar {

Result<SettledDataFolder, StartError> settle_data_folder(const std::optional<std::string>& datadir,
                                                         std::string_view network_name) {
  SettledDataFolder out;
  // A folder given by the user is taken as it stands; the notice about an old folder belongs to
  // the default one.
  if (datadir) {
    out.path = *datadir;
  } else {
    auto found = find_default_data_folder(network_name);
    if (!found) return Err{start_failure::no_default_data_folder()};
    out.path = *found;
    if (auto notice = old_data_folder_notice(out.path, join_old_data_folder(network_name)))
      out.notices.push_back(*notice);
  }
  FolderOutcome outcome = QMAR_TRY(
      with_context(create_data_folder(out.path), start_context::creating_data_directory(out.path)));
  switch (outcome.kind) {
    case FolderOutcome::Kind::created:
    case FolderOutcome::Kind::fine:
      break;
    case FolderOutcome::Kind::warning:
      out.notices.push_back("WARNING: " + outcome.text + "\n");
      break;
    // The call itself succeeded here, so the refusal's own text is the whole message, without the
    // "creating" context.
    case FolderOutcome::Kind::refused:
      return Err{StartError::message(outcome.text)};
  }
  return out;
}

Result<FileLock, StartError> lock_data_folder_for_start(const std::string& data_folder) {
  auto lock = lock_data_folder(data_folder);
  if (lock.ok()) return std::move(lock).value();
  // A folder in use is reported in the lock's own words; other failures get the folder's path
  // around them.
  if (lock.error().kind() == DataFolderLockError::Kind::InUse) return Err{StartError::from(lock.error())};
  return Err{StartError::from(lock.error()).within(start_context::locking_data_directory(data_folder))};
}

Result<StaticKeypair, StartError> load_node_identity(const std::string& data_folder) {
  return with_context(load_or_create_node_key(data_folder),
                      start_context::reading_the_node_key_in(data_folder));
}

Result<std::string, StartError> write_rpc_cookie(const std::string& data_folder) {
  ByteArray<32> token;
  QMAR_CHECK(with_context(os_random_bytes(token.data(), token.size()),
                          start_context::generating_rpc_token()));
  std::string text = to_hex(token);
  // The raw bytes are wiped once the hex text exists. That text, 64 characters for 32 bytes, goes
  // to the file and to the caller.
  secure_wipe(token.data(), token.size());
  std::string path = join_path(data_folder, ".cookie");
  QMAR_CHECK(with_context(write_cookie_file(path, as_bytes(text)), start_context::writing(path)));
  return text;
}

}  // namespace qmar
