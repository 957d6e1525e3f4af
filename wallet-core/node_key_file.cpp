/*
 * Loads a helper node's secp256k1 key from a file and holds it for signing. load_helper_node_key
 * drives the rest: read_node_key_file fills the caller's buffer, and is_encrypted_node_key_file
 * then decides between fetching a password for decrypt_node_key_file and reading hex digits with
 * parse_plain_node_key, which mainnet does not allow. The resulting secret moves into a NodeKey,
 * which signs until it is erased or moved from. Failures come back as NodeKeyError values, and
 * text() turns them into the message for the user.
 */
#include "wallet-core/node_key_file.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "common/argon2.h"
#include "common/crypto.h"
#include "common/utf8.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/owner_only.h"

namespace qmar {
namespace {

constexpr std::size_t SALT_SIZE = 16;
constexpr std::size_t NONCE_SIZE = 24;
constexpr std::size_t TAG_SIZE = 16;
constexpr std::size_t MAX_NAME = 16;
constexpr std::size_t SETTINGS_SIZE = 12 + SALT_SIZE;      // three u32 costs and the salt
constexpr std::size_t MIN_BOX = 1 + NONCE_SIZE;            // version and nonce
// 1 + 24 + 32 + 16 = 73 bytes, the size of a box around exactly one 32-byte secret.
constexpr std::size_t MAX_BOX = 1 + NONCE_SIZE + 32 + TAG_SIZE;

// Copying is deleted so that no second holder appears by accident. Returning `bytes` still makes a
// plain copy, which the receiver has to wipe; take_secret does that for the loader.
template <std::size_t N>
struct Wiped {
  ByteArray<N> bytes{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { secure_wipe(bytes.data(), bytes.size()); }
};

// Wipes the whole allocation, since bytes past size() may still hold earlier contents.
struct WipedVector {
  Bytes bytes;
  ~WipedVector() { secure_wipe(bytes.data(), bytes.capacity()); }
};

// Little-endian whatever the host's byte order, with no alignment needed: 00 04 00 00 reads as
// 1024. The caller must already know that four bytes are there.
std::uint32_t read_u32(ByteSpan b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Callers must test for -1 before they combine two digits into a byte.
int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unicode's White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The character that starts at `at` of valid UTF-8, and its length.
std::pair<char32_t, std::size_t> char_at(ByteSpan b, std::size_t at) {
  const std::uint8_t c = b[at];
  if (c < 0x80) return {c, 1};
  // C2 A0 gives 2 << 6 | 0x20 = 0xA0, the no-break space, with length 2. The bytes after the first
  // are read without a bounds check, which is why the text has to be validated beforehand.
  if ((c & 0xE0) == 0xC0) return {static_cast<char32_t>((c & 0x1F) << 6 | (b[at + 1] & 0x3F)), 2};
  if ((c & 0xF0) == 0xE0)
    return {static_cast<char32_t>((c & 0x0F) << 12 | (b[at + 1] & 0x3F) << 6 | (b[at + 2] & 0x3F)), 3};
  return {static_cast<char32_t>((c & 0x07) << 18 | (b[at + 1] & 0x3F) << 12 | (b[at + 2] & 0x3F) << 6 |
                                (b[at + 3] & 0x3F)),
          4};
}

// The start of the character that ends just before `end` (valid UTF-8).
std::size_t char_start_before(ByteSpan b, std::size_t end) {
  // `end` must be above 0, or the subtraction would wrap.
  std::size_t at = end - 1;
  while (at > 0 && (b[at] & 0xC0) == 0x80) --at;
  return at;
}

// Copies the secret out of a parser's result and overwrites the result's own copy.
Status<NodeKeyError> take_secret(Result<ByteArray<32>, NodeKeyError>&& result, ByteArray<32>& out) {
  if (!result.ok()) return Err{std::move(result).error()};
  out = result.value();
  erase_secret_key(result.value());
  return {};
}

bool is_network_name(std::string_view name) {
  return name == "mainnet" || name == "testnet" || name == "regtest";
}

}  // namespace

std::string NodeKeyError::text() const {
  // There is no default case, so a compiler that warns about switches can point out a new Kind
  // that has no message.
  switch (m_kind) {
    case Kind::PlainOnMainnet:
      return "mainnet refuses a plain node key file: encrypt it with `qmar-keytool encrypt-node-key` (ADR 0109 #75)";
    case Kind::BeforeDelegation:
      return "helper nodes can't run on mainnet until delegation opens: its start height isn't set yet (checklist "
             "1.5; PENDING #78)";
    case Kind::Read:
      return "can't read or write the node key file: " + m_detail;
    case Kind::NotAKey:
      return "the node key file doesn't hold a key (64 hex digits, as qmar-keytool new-key writes, or an encrypted "
             "node key file)";
    case Kind::PasswordNeeded:
      return std::string("the node key file is encrypted: set ") + SERVICE_KEY_PASSWORD_VARIABLE +
             " or start from a terminal to be asked for its password";
    case Kind::PasswordNotText:
      return std::string(SERVICE_KEY_PASSWORD_VARIABLE) + " isn't valid text";
    case Kind::PasswordTooShort:
      return "the password must be at least 8 characters";
    case Kind::PasswordMismatch:
      return "the two passwords don't match";
    case Kind::WrongPasswordOrDamaged:
      return "wrong password, or the node key file is damaged";
    case Kind::WrongNetwork:
      return "the node key file is for " + m_detail + ", but this is " + m_expected;
    case Kind::UnsupportedVersion:
      return "node key file version " + std::to_string(m_version) + " isn't supported by this version";
    case Kind::AlreadyExists:
      return m_detail + " already exists; refusing to overwrite a key";
    case Kind::Rng:
      return "the operating system's random number generator failed";
    case Kind::NotOurRecord:
      return "this record names another node's key";
    case Kind::RewardLockIsNode:
      return "the record's reward address is the node key's own address: commission paid there could be spent by "
             "whoever has the helper's key file; name an address of a wallet instead";
    case Kind::PromptInterrupted:
      return "stopped at the password prompt; nothing was started";
  }
  return "node key error";
}

void erase_secret_key(ByteArray<32>& secret) { secure_wipe(secret.data(), secret.size()); }

// Moving a byte array copies it, so the source is erased afterwards; otherwise the secret would
// live on in an object nobody expects to hold it.
NodeKey::NodeKey(NodeKey&& other) noexcept
    : m_params(other.m_params), m_secret(other.m_secret), m_public(other.m_public), m_erased(other.m_erased) {
  other.erase();
}

NodeKey& NodeKey::operator=(NodeKey&& other) noexcept {
  // On self-assignment the erase below would destroy the only copy of the secret.
  if (this != &other) {
    erase();
    m_params = other.m_params;
    m_secret = other.m_secret;
    m_public = other.m_public;
    // Carried over so that a key taken from an erased one also refuses to sign.
    m_erased = other.m_erased;
    other.erase();
  }
  return *this;
}

// The public key stays readable; only signing ends, because sign() tests m_erased before it
// touches the secret.
void NodeKey::erase() {
  erase_secret_key(m_secret);
  m_erased = true;
}

std::optional<SecpSignature> NodeKey::sign(const Hash256& digest) const {
  if (m_erased) return std::nullopt;
  const SecpSecretKey key(m_secret);  // wipes its copy when it goes
  return ecdsa_sign(key, digest);
}

Result<NodeKeyFileRead, NodeKeyError> read_node_key_file(const std::string& path, NodeKeyFileBytes& out) {
  auto opened = open_for_reading(path);
  if (!opened.ok()) return Err{NodeKeyError::read(opened.error().text())};
  UniqueFd file = std::move(opened).value();
  // The real size is set only after the read and the length check succeed, so a refused file
  // leaves a size of 0.
  out.size = 0;
  auto got = read_up_to(file.get(), out.bytes.data(), out.bytes.size());
  if (!got.ok()) {
    // A read that fails partway may already have put key bytes in the buffer.
    secure_wipe(out.bytes.data(), out.bytes.size());
    return Err{NodeKeyError::read(got.error().text())};
  }
  if (*got > NODE_KEY_FILE_LIMIT) {
    secure_wipe(out.bytes.data(), out.bytes.size());
    return Err{NodeKeyError(NodeKeyError::Kind::NotAKey)};
  }
  out.size = *got;
  NodeKeyFileRead read;
  // The file is the key to every stake that names this node: another account that can read
  // it can sign their votes. Said at start, not refused, since the node never made the file.
  auto checked = check_private_file(file.get(), path);
  // A failure of kind Io adds no warning and any other kind does; the key is returned in either
  // case.
  if (!checked.ok() && checked.error().kind() != PrivateFileError::Kind::Io)
    read.warning = "WARNING: the helper node's key file " + checked.error().text() + "\n";
  return read;
}

// Looks at the magic alone and leaves version and layout to decrypt_node_key_file, so a damaged
// encrypted file is not mistaken for a plain key.
bool is_encrypted_node_key_file(ByteSpan bytes) {
  return bytes.size() > 6 && std::equal(NODE_KEY_MAGIC.begin(), NODE_KEY_MAGIC.end(), bytes.begin());
}

Result<ByteArray<32>, NodeKeyError> parse_plain_node_key(ByteSpan bytes) {
  const NodeKeyError not_a_key(NodeKeyError::Kind::NotAKey);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(text)) return Err{not_a_key};
  std::size_t begin = 0, end = bytes.size();
  // Steps by whole characters, because a Unicode blank can take several bytes: U+3000 takes three.
  while (begin < end) {
    auto [c, len] = char_at(bytes, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  while (end > begin) {
    const std::size_t start = char_start_before(bytes, end);
    if (!is_white_space(char_at(bytes, start).first)) break;
    end = start;
  }
  // This counts bytes, not characters. A non-ASCII character among the 64 still fails, since none
  // of its bytes is a hex digit.
  if (end - begin != 64) return Err{not_a_key};
  Wiped<32> secret;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(bytes[begin + 2 * i]);
    const int lo = hex_value(bytes[begin + 2 * i + 1]);
    if (hi < 0 || lo < 0) return Err{not_a_key};
    secret.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  // 64 good digits can still spell no key: zero and values from the curve order upwards are not
  // valid secp256k1 secrets.
  if (!secp256k1_secret_key_valid(SecpSecretKey(secret.bytes))) return Err{not_a_key};
  return secret.bytes;
}

// Passed around as a value, so callers of get_node_key_password can supply another source of
// password lines.
PasswordConsole system_password_console() {
  return [](const std::string& prompt) { return read_password_from_console(prompt); };
}

// The environment variable wins, and the console is asked only when it is unset. Since the
// variable is removed once read, a second call in the same process goes to the console.
Result<SecretText, NodeKeyError> get_node_key_password(std::string_view prompt, const PasswordConsole& console) {
  // Read in place rather than through a copy, so no stray copy of it is left behind.
  if (const char* value = std::getenv(SERVICE_KEY_PASSWORD_VARIABLE)) {
    // Must be copied before remove_env, because `value` points into the environment entry.
    SecretText password(value, std::strlen(value));
    // Out of the environment before anything else happens, so no child process, crash
    // report or /proc reader sees it afterwards; the entry's bytes are overwritten too.
    (void)remove_env(SERVICE_KEY_PASSWORD_VARIABLE);
    if (!is_valid_utf8(password.view())) return Err{NodeKeyError(NodeKeyError::Kind::PasswordNotText)};
    return password;
  }
  auto line = console(std::string(prompt));
  if (!line.ok()) {
    // Having no console becomes PasswordNeeded, whose text names the variable to set instead.
    if (line.error().kind() == ConsoleError::Kind::NotConsole)
      return Err{NodeKeyError(NodeKeyError::Kind::PasswordNeeded)};
    if (line.error().kind() == ConsoleError::Kind::Interrupted)
      return Err{NodeKeyError(NodeKeyError::Kind::PromptInterrupted)};
    return Err{NodeKeyError::read(line.error().text())};
  }
  return SecretText(std::move(line).value());
}

// After the magic come the version at byte 7, the name length n at byte 8, the name, three u32
// costs, the salt and the box. For the 7-byte name "regtest" the costs start at 16, the salt at 28
// and the box at 44. The magic is not looked at here, so the caller must have checked it with
// is_encrypted_node_key_file.
Result<ByteArray<32>, NodeKeyError> decrypt_node_key_file(ByteSpan b, Network network, std::string_view password) {
  const NodeKeyError not_a_key(NodeKeyError::Kind::NotAKey);
  const NodeKeyError damaged(NodeKeyError::Kind::WrongPasswordOrDamaged);
  const std::size_t size = b.size();
  if (size <= 7) return Err{not_a_key};
  // The version is judged before the rest of the layout, so a file in another format version gets
  // that message and not the one for a file without a key.
  if (b[7] != 1) return Err{NodeKeyError::unsupported_version(b[7])};
  if (size == 8) return Err{not_a_key};
  const std::size_t n = b[8];
  // n comes from the file and shifts every later offset, so it is bounded before it is used in
  // one.
  if (n > MAX_NAME || size < 9 + n) return Err{not_a_key};
  const std::string_view name(reinterpret_cast<const char*>(b.data() + 9), n);
  const std::string_view expected = network_name(network);
  // The name is whatever the file holds, so only a known network name is repeated in the message.
  if (name != expected)
    return Err{NodeKeyError::wrong_network(is_network_name(name) ? std::string(name) : "another network",
                                           std::string(expected))};
  // The subtraction can't wrap, since size is known to be at least 9 + n.
  if (size - (9 + n) < SETTINGS_SIZE) return Err{not_a_key};
  const std::size_t header_size = 9 + n + SETTINGS_SIZE;

  // The box is authenticated together with the whole header, so a change to any header byte makes
  // the opening fail. The bytes and their order must match what was used when the file was
  // encrypted.
  Bytes aad;
  aad.reserve(NODE_KEY_INFO.size() + 1 + header_size);
  aad.insert(aad.end(), NODE_KEY_INFO.begin(), NODE_KEY_INFO.end());
  aad.push_back('|');
  aad.insert(aad.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(header_size));

  const std::uint32_t memory = read_u32(b, 9 + n);
  const std::uint32_t passes = read_u32(b, 13 + n);
  const std::uint32_t lanes = read_u32(b, 17 + n);
  // The file sets its own costs, so they are bounded before argon2id spends that memory and time.
  if (memory < NODE_KEY_MIN_MEMORY_KIB || memory > NODE_KEY_MAX_MEMORY_KIB || passes < 1 ||
      passes > NODE_KEY_MAX_PASSES || lanes < 1 || lanes > NODE_KEY_MAX_LANES)
    return Err{not_a_key};
  Wiped<32> file_key;
  {
    // The inner scope wipes the stretched password as soon as the file key has been derived from
    // it.
    Wiped<32> stretched;
    if (!argon2id(as_bytes(password), b.subspan(21 + n, SALT_SIZE), memory, passes, lanes, stretched.bytes))
      return Err{not_a_key};
    static const ByteArray<32> NO_SALT{};  // RFC 5869: no salt is a hash length of zeros
    // The info string ties the key to this use: the same stretched password under another string
    // would give an unrelated key.
    std::optional<Bytes> derived = hkdf_sha256(stretched.bytes, NO_SALT, as_bytes(NODE_KEY_INFO), 32);
    if (!derived || derived->size() != 32) return Err{not_a_key};
    std::copy(derived->begin(), derived->end(), file_key.bytes.begin());
    secure_wipe(derived->data(), derived->size());
  }

  const ByteSpan box = b.subspan(header_size);
  // From here on every failure is reported as damaged, because a failed authentication can't tell
  // a wrong password from altered bytes.
  if (box.size() < MIN_BOX || box.size() > MAX_BOX || box[0] != 1) return Err{damaged};
  ByteArray<NONCE_SIZE> nonce;
  std::copy_n(box.begin() + 1, NONCE_SIZE, nonce.begin());
  WipedVector plain;
  {
    // What follows the first 25 bytes of the box is the ciphertext with its tag.
    std::optional<Bytes> opened = xchacha20poly1305_open(file_key.bytes, nonce, aad, box.subspan(MIN_BOX));
    if (!opened) return Err{damaged};
    // Moving takes over the allocation, so the plaintext stays in one place and WipedVector clears
    // it.
    plain.bytes = std::move(*opened);
  }
  // A box that opens may still hold fewer than 32 bytes, and the copy below needs exactly that
  // many.
  if (plain.bytes.size() != 32) return Err{damaged};
  Wiped<32> secret;
  std::copy(plain.bytes.begin(), plain.bytes.end(), secret.bytes.begin());
  if (!secp256k1_secret_key_valid(SecpSecretKey(secret.bytes))) return Err{damaged};
  return secret.bytes;
}

// Expects a secret that passed secp256k1_secret_key_valid, as both readers above ensure. If no
// public key can be made, the NodeKey carries a default-constructed one.
NodeKey make_node_key_pair(const ByteArray<32>& secret, const NetworkParams& params) {
  const std::optional<SecpPublicKey> pub = secp256k1_public_key(SecpSecretKey(secret));
  return NodeKey(params, secret, pub.value_or(SecpPublicKey{}));
}

Result<LoadedNodeKey, NodeKeyError> load_helper_node_key(const std::string& path, const NetworkParams& params,
                                                         const PasswordConsole& console) {
  NodeKeyFileBytes file;
  // A warning does not stop the load; it is handed back with the key for the caller to show.
  NodeKeyFileRead read = QMAR_TRY(read_node_key_file(path, file));
  Wiped<32> secret;
  if (is_encrypted_node_key_file(file.span())) {
    SecretText password = QMAR_TRY(get_node_key_password(NODE_KEY_PROMPT, console));
    QMAR_CHECK(take_secret(decrypt_node_key_file(file.span(), params.network, password.view()), secret.bytes));
  } else if (params.network == Network::mainnet) {
    // Decided before the text is parsed, so on mainnet a file without the magic gets this answer
    // whether or not it holds a key.
    return Err{NodeKeyError(NodeKeyError::Kind::PlainOnMainnet)};
  } else {
    QMAR_CHECK(take_secret(parse_plain_node_key(file.span()), secret.bytes));
  }
  // The NodeKey is built from `secret` before the local copy is wiped on return.
  return LoadedNodeKey{make_node_key_pair(secret.bytes, params), std::move(read.warning)};
}

}  // namespace qmar
