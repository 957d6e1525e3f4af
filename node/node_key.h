// The node identity key: the X25519 secret in "node_key" in the data folder, loaded at
// every start and created on the first.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os_error.h"
#include "platform/owner_only.h"
#include "common/result.h"
#include "transport/encrypted_connection.h"

namespace qmar {

inline constexpr const char* NODE_KEY_FILE = "node_key";
inline constexpr std::size_t NODE_KEY_LENGTH = 32;
inline constexpr std::size_t NODE_KEY_READ_LIMIT = 33;
inline constexpr std::int64_t NODE_KEY_STALE_SECS = 60;
inline constexpr int NODE_KEY_GENERATION_LIMIT = 4;

// Why the node key could not be loaded or created: the key file itself failed as a private
// file (File: an I/O error, a foreign owner or an exposed file, with PrivateFileError's
// texts), or it holds no key, or it keeps changing under us, or no random key could be made.
class NodeKeyFileError {
 public:
  enum class Kind : std::uint8_t { File, Damaged, KeepsChanging, Randomness };

  NodeKeyFileError() = default;
  NodeKeyFileError(OsError e) : file_(e) {}                      // NOLINT: wraps unchanged
  NodeKeyFileError(PrivateFileError e) : file_(std::move(e)) {}  // NOLINT: wraps unchanged
  NodeKeyFileError(HandshakeError e)  // NOLINT: the random source's failure, unchanged
      : kind_(Kind::Randomness), randomness_(std::move(e)) {}
  static NodeKeyFileError damaged(std::string path) { return {Kind::Damaged, std::move(path)}; }
  static NodeKeyFileError keeps_changing(std::string path) {
    return {Kind::KeepsChanging, std::move(path)};
  }

  Kind kind() const { return kind_; }
  // File: the private file's error.
  const PrivateFileError& file_error() const { return file_; }
  // Damaged, KeepsChanging: the key file.
  const std::string& path() const { return path_; }
  // Randomness: the random source's failure.
  const HandshakeError& randomness_error() const { return randomness_; }
  std::string text() const;
  std::string debug() const;

 private:
  NodeKeyFileError(Kind k, std::string path) : kind_(k), path_(std::move(path)) {}
  Kind kind_ = Kind::File;
  PrivateFileError file_;
  std::string path_;
  HandshakeError randomness_;
};

// The ways of putting a finished temporary key file in place; tests replace `link` to act
// out a file system without hard links.
struct KeyFileOps {
  OsStatus (*link)(const std::string& from, const std::string& to) = nullptr;  // nullptr: hard_link
};

// Loads the key in `data_folder`, or creates it when there is none (or the file is empty).
// Stale temporary key files (older than a minute) are swept first.
Result<StaticKeypair, NodeKeyFileError> load_or_create_node_key(const std::string& data_folder);
Result<StaticKeypair, NodeKeyFileError> load_or_create_node_key(const std::string& data_folder,
                                                                const KeyFileOps& ops);

}  // namespace qmar
