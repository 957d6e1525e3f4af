// The helper node's key: a secp256k1 secret key in a small file that `qmar-keytool` writes,
// either plain (64 hex digits, test networks only) or encrypted under a password
// (Argon2id, then HKDF-SHA256, then an XChaCha20-Poly1305 sealed box bound to the file's
// header). The node only reads these files; every secret met on the way (the file's bytes,
// the password, the stretched password, the file key, the decrypted bytes) is overwritten
// before its memory goes back.
//
// Encrypted file: "QMAR-SK", version 1, the network name's length n (at most 16) and name,
// u32 memory cost (KiB), u32 passes, u32 lanes, a 16-byte salt (the 37 + n header bytes),
// then the box: version 1, a 24-byte nonce, the 32-byte secret encrypted and its 16-byte
// tag. The box's associated data is "QMAR/service-key/v1", "|" and the whole header, so a
// changed header byte fails the box like a wrong password does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/hash.h"
#include "common/result.h"
#include "common/secp256k1.h"
#include "consensus/params.h"
#include "platform/console.h"

namespace qmar {

inline constexpr std::size_t NODE_KEY_FILE_LIMIT = 256;
inline constexpr std::string_view NODE_KEY_MAGIC = "QMAR-SK";
inline constexpr std::string_view NODE_KEY_INFO = "QMAR/service-key/v1";
inline constexpr const char* SERVICE_KEY_PASSWORD_VARIABLE = "QMAR_SERVICE_KEY_PASSWORD";
inline constexpr std::string_view NODE_KEY_PROMPT = "Password for the helper node's key file: ";

inline constexpr std::uint32_t NODE_KEY_MIN_MEMORY_KIB = 8;
inline constexpr std::uint32_t NODE_KEY_MAX_MEMORY_KIB = 4'194'304;
inline constexpr std::uint32_t NODE_KEY_MAX_PASSES = 64;
inline constexpr std::uint32_t NODE_KEY_MAX_LANES = 16;

class NodeKeyError {
 public:
  // In this order; the ones the node never raises belong to the key tool's use of the type.
  enum class Kind : std::uint8_t {
    PlainOnMainnet,
    BeforeDelegation,
    Read,
    NotAKey,
    PasswordNeeded,
    PasswordNotText,
    PasswordTooShort,
    PasswordMismatch,
    WrongPasswordOrDamaged,
    WrongNetwork,
    UnsupportedVersion,
    AlreadyExists,
    Rng,
    NotOurRecord,
    RewardLockIsNode,
    PromptInterrupted,  // a stop signal while the console prompt waited
  };

  NodeKeyError() = default;
  explicit NodeKeyError(Kind kind) : m_kind(kind) {}
  static NodeKeyError read(std::string io_text) { return NodeKeyError(Kind::Read, std::move(io_text)); }
  static NodeKeyError wrong_network(std::string found, std::string expected) {
    NodeKeyError e(Kind::WrongNetwork, std::move(found));
    e.m_expected = std::move(expected);
    return e;
  }
  static NodeKeyError unsupported_version(std::uint8_t version) {
    NodeKeyError e(Kind::UnsupportedVersion);
    e.m_version = version;
    return e;
  }
  static NodeKeyError already_exists(std::string path) { return NodeKeyError(Kind::AlreadyExists, std::move(path)); }

  Kind kind() const { return m_kind; }
  std::string text() const;
  friend bool operator==(const NodeKeyError&, const NodeKeyError&) = default;

 private:
  NodeKeyError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}
  Kind m_kind = Kind::NotAKey;
  std::string m_detail;    // the I/O error's text, the network found, or the path
  std::string m_expected;  // the network expected
  std::uint8_t m_version = 0;
};

// The 32 secret bytes, overwritten with zeros: an erased key then holds no valid secret at
// all, rather than a well-known one anybody could sign with.
void erase_secret_key(ByteArray<32>& secret);

// The loaded key record. It owns the secret: dropping it, moving out of it or erasing it
// overwrites the secret, and an erased key signs nothing.
class NodeKey {
 public:
  NodeKey(const NetworkParams& params, const ByteArray<32>& secret, const SecpPublicKey& public_key)
      : m_params(&params), m_secret(secret), m_public(public_key) {}
  ~NodeKey() { erase(); }
  NodeKey(NodeKey&& other) noexcept;
  NodeKey& operator=(NodeKey&& other) noexcept;
  NodeKey(const NodeKey&) = delete;
  NodeKey& operator=(const NodeKey&) = delete;

  const NetworkParams& params() const { return *m_params; }
  const SecpPublicKey& public_key() const { return m_public; }
  const ByteArray<32>& secret() const { return m_secret; }
  bool erased() const { return m_erased; }

  void erase();
  // RFC 6979 ECDSA over the digest, lower-half s; nothing once the key is erased.
  std::optional<SecpSignature> sign(const Hash256& digest) const;

 private:
  const NetworkParams* m_params;
  ByteArray<32> m_secret;
  SecpPublicKey m_public;
  bool m_erased = false;
};

// Text whose bytes are overwritten when it goes. Its buffer is on the heap from the start,
// so moving it hands the buffer over instead of leaving a copy in the old object.
class SecretText {
 public:
  SecretText() { m_text.reserve(64); }
  SecretText(const char* data, std::size_t size) {
    m_text.reserve(size < 64 ? 64 : size);
    m_text.append(data, size);
  }
  // Takes the text over and overwrites the whole of the source's buffer.
  explicit SecretText(std::string&& text) : SecretText(text.data(), text.size()) {
    secure_wipe(text.data(), text.capacity());
    text.clear();
  }
  ~SecretText() { wipe(); }
  SecretText(SecretText&& other) noexcept : m_text(std::move(other.m_text)) {}
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      m_text = std::move(other.m_text);
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  std::string_view view() const { return m_text; }

 private:
  void wipe() {
    secure_wipe(m_text.data(), m_text.capacity());
    m_text.clear();
  }
  std::string m_text;
};

// A file's bytes in a fixed buffer that is overwritten (all of it) when it goes.
struct NodeKeyFileBytes {
  ByteArray<NODE_KEY_FILE_LIMIT + 1> bytes{};
  std::size_t size = 0;
  NodeKeyFileBytes() = default;
  NodeKeyFileBytes(const NodeKeyFileBytes&) = delete;
  NodeKeyFileBytes& operator=(const NodeKeyFileBytes&) = delete;
  ~NodeKeyFileBytes() { secure_wipe(bytes.data(), bytes.size()); }
  ByteSpan span() const { return ByteSpan(bytes.data(), size); }
};

// Reads at most 257 bytes; more than 256 is NotAKey. Also reports, as a "WARNING: " line
// (with its line end), a file that other accounts may read or that another account owns.
struct NodeKeyFileRead {
  std::optional<std::string> warning;
};
Result<NodeKeyFileRead, NodeKeyError> read_node_key_file(const std::string& path, NodeKeyFileBytes& out);

bool is_encrypted_node_key_file(ByteSpan bytes);

// 64 hex digits between Unicode white space, forming a valid secret key.
Result<ByteArray<32>, NodeKeyError> parse_plain_node_key(ByteSpan bytes);

// Where a password comes from when the environment has none: the console, asked with the
// prompt and read without echo. Tests hand in their own.
using PasswordConsole = std::function<Result<std::string, ConsoleError>(const std::string& prompt)>;
PasswordConsole system_password_console();

// QMAR_SERVICE_KEY_PASSWORD when it is set (even empty; it is removed from the environment
// and its bytes overwritten before anything else), else the console, else PasswordNeeded.
Result<SecretText, NodeKeyError> get_node_key_password(std::string_view prompt, const PasswordConsole& console);

// The checks and the decryption of an encrypted file, in the order the format gives them.
Result<ByteArray<32>, NodeKeyError> decrypt_node_key_file(ByteSpan bytes, Network network, std::string_view password);

// Derives the compressed public key; the secret must be valid (both parsers see to it).
NodeKey make_node_key_pair(const ByteArray<32>& secret, const NetworkParams& params);

struct LoadedNodeKey {
  NodeKey key;
  std::optional<std::string> warning;
};

// The whole load for `--service-node`: read, then decrypt (asking for the password) or, on
// the test networks only, parse the plain form; the key pair last. The caller removes the
// password variable from the environment afterwards whatever happened (it may not have
// been read at all).
Result<LoadedNodeKey, NodeKeyError> load_helper_node_key(const std::string& path, const NetworkParams& params,
                                                         const PasswordConsole& console);

}  // namespace qmar
