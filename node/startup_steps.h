// The start-up steps built on the data folder, the node key and the RPC token file, with
// the failure reports the start prints for each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/start_error.h"
#include "platform/file_lock.h"
#include "transport/encrypted_connection.h"

namespace qmar {

struct SettledDataFolder {
  std::string path;
  // Lines for standard error, each ending in a newline: the notice about the older folder
  // and the folder check's "WARNING: " line, when there are any.
  std::vector<std::string> notices;
};

// The data folder: `datadir` unchanged when given, else the default folder for the network
// (with the older-folder notice); then created owner-only or checked. A refusal fails with
// its own text; any other failure in the context "creating data directory {}".
Result<SettledDataFolder, StartError> settle_data_folder(const std::optional<std::string>& datadir,
                                                         std::string_view network_name);

// The data folder's lock (lock_data_folder), to be kept until the process ends. Another
// node holding it fails with its own text ("the data folder {} is in use by another node;
// ..."); any other failure in the context "locking data directory {}". Call it right after
// settle_data_folder, before the chain store or the node key.
Result<FileLock, StartError> lock_data_folder_for_start(const std::string& data_folder);

// The node identity key, in the context "reading the node key in {}" on failure.
Result<StaticKeypair, StartError> load_node_identity(const std::string& data_folder);

// A new RPC token (32 bytes from the system's random source, as 64 lower-case hex digits)
// written to ".cookie" in the data folder without a line end; returns the token text.
Result<std::string, StartError> write_rpc_cookie(const std::string& data_folder);

}  // namespace qmar
