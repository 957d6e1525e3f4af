/*
 * Checks how a helper node's key file is read, decrypted and turned into a signing key. Files from
 * another program prove the format, while seal() builds encrypted files that the tests can damage
 * byte by byte. load_helper_node_key is then run as a whole: it reads the file, and for an
 * encrypted one takes the password from the environment or else from a console, which the tests
 * replace with small functions. The environment and standard input are shared by the whole
 * process, so the tests that touch them set them up first, and the redirected input is put back.
 * The last tests cover file permissions and the erasing of keys.
 */
#include "wallet-core/node_key_file.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/argon2.h"
#include "common/crypto.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

extern char** environ;

namespace qmar {
namespace {

using Kind = NodeKeyError::Kind;

Bytes read_file(const std::string& path) {
  // A file that can't be opened reads as empty; the callers notice it at their first check of the
  // contents.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The mode matters to the callers: anything readable by the group or by others brings a warning
// from read_node_key_file. The chmod sets it whatever the umask is.
void write_file(const std::string& path, ByteSpan bytes, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ::chmod(path.c_str(), mode);
}

nlohmann::json manifest() {
  std::ifstream in(test::testdata_path("node_key/files.json"));
  return nlohmann::json::parse(in);
}

// A console that must not be asked.
PasswordConsole no_console() {
  // The failure is recorded where the call happens, and the error returned afterwards lets the
  // code under test finish normally instead of hanging on a prompt.
  return [](const std::string&) -> Result<std::string, ConsoleError> {
    ADD_FAILURE() << "the console was asked";
    return Err{ConsoleError::not_console()};
  };
}

// The answer is copied into the function, but `prompt_seen` is kept as a pointer, so its string
// must outlive the console.
PasswordConsole console_answering(std::string answer, std::string* prompt_seen = nullptr) {
  return [answer, prompt_seen](const std::string& prompt) -> Result<std::string, ConsoleError> {
    if (prompt_seen) *prompt_seen = prompt;
    return answer;
  };
}

// Writes an encrypted file the way the key tool does, through the node's own wrappers;
// used only to make damaged files whose damage is the point. The files made by the
// independent program are the ones that prove the format.
Bytes seal(const ByteArray<32>& secret, std::string_view network, std::string_view password, std::uint32_t memory,
           std::uint32_t passes, std::uint32_t lanes) {
  // The header is the magic, a version byte, the length of the network name, the name, three
  // little-endian 32-bit settings and 16 salt bytes. The box follows: a version byte, 24 nonce
  // bytes, 32 encrypted bytes and a 16-byte tag. For "regtest" that makes 7 + 1 + 1 + 7 + 12 + 16
  // = 44 bytes of header and 73 of box, 117 in all.
  Bytes header(NODE_KEY_MAGIC.begin(), NODE_KEY_MAGIC.end());
  header.push_back(1);
  header.push_back(static_cast<std::uint8_t>(network.size()));
  header.insert(header.end(), network.begin(), network.end());
  for (std::uint32_t v : {memory, passes, lanes})
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  // Salt and nonce are fixed, so equal arguments give equal files and a test can rely on byte
  // positions.
  for (int i = 0; i < 16; ++i) header.push_back(static_cast<std::uint8_t>(0xA0 + i));
  ByteArray<32> stretched{};
  // The salt is taken as the last 16 bytes of the header, so this must run after the salt is
  // appended and before anything else is.
  EXPECT_TRUE(argon2id(as_bytes(password), ByteSpan(header).last(16), memory, passes, lanes, stretched));
  const ByteArray<32> zeros{};
  // The stretched password isn't used as the key directly: HKDF derives the file key from it,
  // bound to NODE_KEY_INFO.
  const Bytes key = hkdf_sha256(stretched, zeros, as_bytes(NODE_KEY_INFO), 32).value();
  ByteArray<32> file_key;
  std::copy(key.begin(), key.end(), file_key.begin());
  ByteArray<24> nonce;
  nonce.fill(0x5A);
  // The whole header is authenticated along with the box. A changed setting or salt byte therefore
  // fails at the tag, even where the new value is allowed by itself.
  Bytes aad(NODE_KEY_INFO.begin(), NODE_KEY_INFO.end());
  aad.push_back('|');
  aad.insert(aad.end(), header.begin(), header.end());
  const Bytes sealed = xchacha20poly1305_seal(file_key, nonce, aad, secret);
  Bytes out = header;
  out.push_back(1);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// Filling with one byte also gives two values outside the range of secp256k1 secrets: 0 is too
// small, and 32 bytes of 0xFF are above the group order.
ByteArray<32> secret_of(std::uint8_t b) {
  ByteArray<32> s;
  s.fill(b);
  return s;
}

TEST(NodeKeyFile, FilesOfTheIndependentWriterOpenToTheirPublicKeys) {
  const nlohmann::json m = manifest();
  // The count guards the loop: an empty list in the manifest would otherwise let the test pass
  // unchecked.
  ASSERT_EQ(m["encrypted"].size(), 4u);
  for (const auto& entry : m["encrypted"]) {
    SCOPED_TRACE(entry["file"].get<std::string>());
    const Bytes file = read_file(test::testdata_path("node_key/" + entry["file"].get<std::string>()));
    ASSERT_TRUE(is_encrypted_node_key_file(file));
    const Network network = *parse_network_name(entry["network"].get<std::string>());
    auto secret = decrypt_node_key_file(file, network, entry["password"].get<std::string>());
    ASSERT_TRUE(secret.ok()) << secret.error().text();
    const NodeKey key = make_node_key_pair(*secret, params_for(network));
    // Comparing public keys checks the decrypted secret without the manifest having to hold it.
    EXPECT_EQ(to_hex(key.public_key()), entry["public_key"].get<std::string>());
    EXPECT_EQ(key.params().network, network);

    // One wrong character of the password.
    std::string wrong = entry["password"].get<std::string>() + "x";
    auto refused = decrypt_node_key_file(file, network, wrong);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "wrong password, or the node key file is damaged");
  }
  // A plain file names no network, so parsing takes none.
  for (const auto& entry : m["plain"]) {
    const Bytes file = read_file(test::testdata_path("node_key/" + entry["file"].get<std::string>()));
    ASSERT_FALSE(is_encrypted_node_key_file(file));
    auto secret = parse_plain_node_key(file);
    ASSERT_TRUE(secret.ok());
    EXPECT_EQ(to_hex(make_node_key_pair(*secret, regtest_params()).public_key()),
              entry["public_key"].get<std::string>());
  }
}

TEST(NodeKeyFile, ErrorTexts) {
  struct Case {
    NodeKeyError error;
    const char* text;
  };
  // The full wording is pinned because users act on it. Errors that carry a detail are built by a
  // named function; for wrong_network the file's network comes first and the running one second.
  const Case cases[] = {
      {NodeKeyError(Kind::PlainOnMainnet),
       "mainnet refuses a plain node key file: encrypt it with `qmar-keytool encrypt-node-key` (ADR 0109 #75)"},
      {NodeKeyError(Kind::BeforeDelegation),
       "helper nodes can't run on mainnet until delegation opens: its start height isn't set yet (checklist 1.5; "
       "PENDING #78)"},
      {NodeKeyError::read("No such file or directory (os error 2)"),
       "can't read or write the node key file: No such file or directory (os error 2)"},
      {NodeKeyError(Kind::NotAKey),
       "the node key file doesn't hold a key (64 hex digits, as qmar-keytool new-key writes, or an encrypted node "
       "key file)"},
      {NodeKeyError(Kind::PasswordNeeded),
       "the node key file is encrypted: set QMAR_SERVICE_KEY_PASSWORD or start from a terminal to be asked for its "
       "password"},
      {NodeKeyError(Kind::PasswordNotText), "QMAR_SERVICE_KEY_PASSWORD isn't valid text"},
      {NodeKeyError(Kind::PasswordTooShort), "the password must be at least 8 characters"},
      {NodeKeyError(Kind::PasswordMismatch), "the two passwords don't match"},
      {NodeKeyError(Kind::WrongPasswordOrDamaged), "wrong password, or the node key file is damaged"},
      {NodeKeyError::wrong_network("testnet", "regtest"), "the node key file is for testnet, but this is regtest"},
      {NodeKeyError::unsupported_version(2), "node key file version 2 isn't supported by this version"},
      {NodeKeyError::already_exists("/k"), "/k already exists; refusing to overwrite a key"},
      {NodeKeyError(Kind::Rng), "the operating system's random number generator failed"},
      {NodeKeyError(Kind::NotOurRecord), "this record names another node's key"},
      {NodeKeyError(Kind::RewardLockIsNode),
       "the record's reward address is the node key's own address: commission paid there could be spent by "
       "whoever has the helper's key file; name an address of a wallet instead"},
      {NodeKeyError(Kind::PromptInterrupted), "stopped at the password prompt; nothing was started"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// Byte offsets in a regtest file (n = 7).
constexpr std::size_t NAME_AT = 9, MEMORY_AT = 16, PASSES_AT = 20, LANES_AT = 24, SALT_AT = 28, BOX_AT = 44;

// Least significant byte first, as seal() writes the settings: 4'194'305 is 0x00400001 and becomes
// 01 00 40 00.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(NodeKeyFile, DecryptionRefusalsInTheirOrder) {
  // 16 KiB is the least memory Argon2 allows for 2 lanes, 8 for each. Raising the lanes or
  // lowering the memory alone would therefore break that rule too.
  const Bytes good = seal(secret_of(7), "regtest", "pw", 16, 1, 2);
  ASSERT_EQ(good.size(), 117u);
  // The undamaged file must open first; otherwise the refusals below could have another cause than
  // the change made.
  ASSERT_TRUE(decrypt_node_key_file(good, Network::regtest, "pw").ok());

  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    NodeKeyError expected;
  };
  const NodeKeyError not_a_key(Kind::NotAKey), damaged(Kind::WrongPasswordOrDamaged);
  // The version is judged before the length, so version 0 with nothing after it is still an
  // unsupported version. The name is judged before the settings: with its length set to 6, the
  // settings would be read one byte early and the passes would come out as 256, which is out of
  // range, yet the answer is the wrong network. Memory of 100 fails for 16 lanes because they need
  // 16 * 8 = 128. Settings within the limits but different from those used for sealing get as far
  // as the decryption and fail there.
  const Case cases[] = {
      {"magic only", [](Bytes& b) { b.resize(7); }, not_a_key},
      {"version 2", [](Bytes& b) { b[7] = 2; }, NodeKeyError::unsupported_version(2)},
      {"version 0, cut after it", [](Bytes& b) { b[7] = 0; b.resize(8); }, NodeKeyError::unsupported_version(0)},
      {"cut after the version", [](Bytes& b) { b.resize(8); }, not_a_key},
      {"name of 17 bytes", [](Bytes& b) { b[8] = 17; }, not_a_key},
      {"cut inside the name", [](Bytes& b) { b.resize(12); }, not_a_key},
      {"testnet's file", [](Bytes& b) { std::memcpy(&b[NAME_AT], "testnet", 7); },
       NodeKeyError::wrong_network("testnet", "regtest")},
      {"no network's name", [](Bytes& b) { std::memcpy(&b[NAME_AT], "regtess", 7); },
       NodeKeyError::wrong_network("another network", "regtest")},
      {"a name that isn't UTF-8", [](Bytes& b) { b[NAME_AT] = 0xFF; },
       NodeKeyError::wrong_network("another network", "regtest")},
      {"a shorter name", [](Bytes& b) { b[8] = 6; }, NodeKeyError::wrong_network("another network", "regtest")},
      {"settings cut short", [](Bytes& b) { b.resize(SALT_AT + 15); }, not_a_key},
      {"memory 7", [](Bytes& b) { put_u32(b, MEMORY_AT, 7); }, not_a_key},
      {"memory above 4 GiB", [](Bytes& b) { put_u32(b, MEMORY_AT, 4'194'305); }, not_a_key},
      {"no pass", [](Bytes& b) { put_u32(b, PASSES_AT, 0); }, not_a_key},
      {"65 passes", [](Bytes& b) { put_u32(b, PASSES_AT, 65); }, not_a_key},
      {"no lane", [](Bytes& b) { put_u32(b, LANES_AT, 0); }, not_a_key},
      {"17 lanes", [](Bytes& b) { put_u32(b, LANES_AT, 17); }, not_a_key},
      {"memory 100 for 16 lanes", [](Bytes& b) { put_u32(b, MEMORY_AT, 100); put_u32(b, LANES_AT, 16); }, not_a_key},
      {"memory 17 instead of 16", [](Bytes& b) { put_u32(b, MEMORY_AT, 17); }, damaged},
      {"two passes instead of one", [](Bytes& b) { put_u32(b, PASSES_AT, 2); }, damaged},
      {"one lane instead of two", [](Bytes& b) { put_u32(b, LANES_AT, 1); }, damaged},
      {"a salt byte", [](Bytes& b) { b[SALT_AT + 3] ^= 1; }, damaged},
      {"box version 2", [](Bytes& b) { b[BOX_AT] = 2; }, damaged},
      {"a nonce byte", [](Bytes& b) { b[BOX_AT + 5] ^= 0x80; }, damaged},
      {"a ciphertext byte", [](Bytes& b) { b[BOX_AT + 30] ^= 1; }, damaged},
      {"a tag byte", [](Bytes& b) { b.back() ^= 1; }, damaged},
      {"a box of 24 bytes", [](Bytes& b) { b.resize(BOX_AT + 24); }, damaged},
      {"a box of 25 bytes", [](Bytes& b) { b.resize(BOX_AT + 25); }, damaged},
      {"a box of 74 bytes", [](Bytes& b) { b.push_back(0); }, damaged},
      {"the tag cut short", [](Bytes& b) { b.resize(BOX_AT + 25 + 15); }, damaged},
  };
  // Box damage gives one and the same error, whether a byte or the length is wrong. Of the 73 box
  // bytes, the nonce takes 1 to 24, the encrypted secret 25 to 56 and the tag the rest, so offset
  // 5 hits the nonce and offset 30 the secret. Cut to 25 + 15 bytes, the box is shorter than even
  // the tag needs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each change starts from a fresh copy, so damage doesn't add up from case to case.
    Bytes b = good;
    c.change(b);
    auto got = decrypt_node_key_file(b, Network::regtest, "pw");
    ASSERT_FALSE(got.ok());
    // Whole errors are compared, not just their kinds, so a wrong version number or network name
    // in the error fails as well.
    EXPECT_EQ(got.error(), c.expected) << got.error().text();
  }
}

TEST(NodeKeyFile, DecryptedBytesMustBeAValidSecret) {
  // Both sealed correctly: the box is fine, what it holds isn't a key.
  auto zero = decrypt_node_key_file(seal(secret_of(0), "regtest", "pw", 8, 1, 1), Network::regtest, "pw");
  // The tag was right, so this refusal comes from the range check on the secret. It still uses the
  // common error for a damaged file.
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind(), Kind::WrongPasswordOrDamaged);
  auto order = decrypt_node_key_file(seal(secret_of(0xFF), "regtest", "pw", 8, 1, 1), Network::regtest, "pw");
  ASSERT_FALSE(order.ok());
  EXPECT_EQ(order.error().kind(), Kind::WrongPasswordOrDamaged);
}

TEST(NodeKeyFile, PlainForms) {
  const std::string digits = "1F" + std::string(62, '3');
  struct Case {
    std::string text;
    bool accepted;
  };
  // A secret must lie between 1 and the group order less one, which is why the last digit decides
  // between ...4141 and ...4140. White space is trimmed at the ends only: a blank between the
  // digits is refused.
  const Case cases[] = {
      {digits, true},
      {digits + "\r\n", true},
      {" \t\n" + digits + "\n\n", true},
      {"\u3000" + digits + "\u2028\u00A0", true},  // Unicode white space is trimmed too
      {digits.substr(1), false},                   // 63 digits
      {digits + "0", false},                       // 65
      {digits.substr(0, 63) + "g", false},
      {digits.substr(0, 32) + " " + digits.substr(32), false},
      {std::string("\xFF") + digits, false},  // not UTF-8
      {std::string(64, '0'), false},          // zero is no key
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141", false},  // the group order
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140", true},   // one below
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_plain_node_key(as_bytes(c.text));
    ASSERT_EQ(got.ok(), c.accepted);
    if (!got.ok()) {
      EXPECT_EQ(got.error().kind(), Kind::NotAKey);
    }
  }
  // The parsed value is the decoded bytes, so the upper-case 1F comes back as 1f.
  EXPECT_EQ(to_hex(*parse_plain_node_key(as_bytes(digits + "\r\n"))), "1f" + std::string(62, '3'));
}

TEST(NodeKeyFile, ReadsAtMost256Bytes) {
  test::TempDir dir;
  const std::string digits(64, '2');
  Bytes at_limit(as_bytes(digits).begin(), as_bytes(digits).end());
  // 64 digits and 192 blanks fill the limit exactly; one more blank makes the file too long,
  // although trimming would leave the same key.
  at_limit.resize(256, ' ');
  write_file(dir / "256", at_limit);
  NodeKeyFileBytes bytes;
  ASSERT_TRUE(read_node_key_file(dir / "256", bytes).ok());
  EXPECT_EQ(bytes.size, 256u);
  EXPECT_TRUE(parse_plain_node_key(bytes.span()).ok());

  Bytes over = at_limit;
  over.push_back(' ');
  write_file(dir / "257", over);
  // The buffer still holds the key of the previous file at this point. A refusal must clear it, so
  // that a caller who goes on using the buffer finds neither old nor new key bytes.
  auto refused = read_node_key_file(dir / "257", bytes);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), Kind::NotAKey);
  EXPECT_EQ(bytes.size, 0u);
  for (std::uint8_t b : bytes.bytes) ASSERT_EQ(b, 0) << "the refused file's bytes are wiped";

  auto missing = read_node_key_file(dir / "none", bytes);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), Kind::Read);
  // Only the start is compared, because the rest is the system's own text for the failure.
  EXPECT_EQ(missing.error().text().rfind("can't read or write the node key file: ", 0), 0u);
}

TEST(NodeKeyFile, LoadByNetwork) {
  test::TempDir dir;
  const std::string plain = dir / "plain.key";
  // The variable is cleared next, as a password left in the environment would be used and the
  // console cases below wouldn't be reached.
  write_file(plain, as_bytes(std::string(64, 'a') + "\n"));
  ::unsetenv(SERVICE_KEY_PASSWORD_VARIABLE);

  auto on_regtest = load_helper_node_key(plain, regtest_params(), no_console());
  ASSERT_TRUE(on_regtest.ok()) << on_regtest.error().text();
  // write_file's default mode of 0600 gives no cause for a warning.
  EXPECT_FALSE(on_regtest->warning);
  auto on_testnet = load_helper_node_key(plain, testnet_params(), no_console());
  ASSERT_TRUE(on_testnet.ok());
  // The same file that loads on the other two networks is refused here, and without asking for a
  // password.
  auto on_mainnet = load_helper_node_key(plain, mainnet_params(), no_console());
  ASSERT_FALSE(on_mainnet.ok());
  EXPECT_EQ(on_mainnet.error().kind(), Kind::PlainOnMainnet);

  // An encrypted file asks the console when the environment has no password.
  const std::string sealed = dir / "sealed.key";
  // Memory 8 with one pass and one lane are the smallest settings the reader accepts, which keeps
  // the key stretching quick.
  write_file(sealed, seal(secret_of(9), "mainnet", "hunter22", 8, 1, 1));
  std::string prompt;
  auto asked = load_helper_node_key(sealed, mainnet_params(), console_answering("hunter22", &prompt));
  ASSERT_TRUE(asked.ok()) << asked.error().text();
  EXPECT_EQ(prompt, "Password for the helper node's key file: ");
  EXPECT_EQ(asked->key.secret(), secret_of(9));

  // The three console failures must stay apart: no console means that a password is needed, a
  // system error is reported as a read failure, and an interrupt has a kind of its own.
  auto not_console = load_helper_node_key(sealed, mainnet_params(), [](const std::string&) {
    return Result<std::string, ConsoleError>(Err{ConsoleError::not_console()});
  });
  ASSERT_FALSE(not_console.ok());
  EXPECT_EQ(not_console.error().kind(), Kind::PasswordNeeded);
  auto console_failed = load_helper_node_key(sealed, mainnet_params(), [](const std::string&) {
    return Result<std::string, ConsoleError>(Err{ConsoleError(OsError(EIO))});
  });
  ASSERT_FALSE(console_failed.ok());
  EXPECT_EQ(console_failed.error().kind(), Kind::Read);
  // Ctrl-C at the prompt is a stop, not a failure to read the file.
  auto interrupted = load_helper_node_key(sealed, mainnet_params(), [](const std::string&) {
    return Result<std::string, ConsoleError>(Err{ConsoleError::interrupted()});
  });
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error().kind(), Kind::PromptInterrupted);
}

TEST(NodeKeyFile, PasswordNeededWithoutATerminal) {
  // The real console layer on a standard input that is no terminal: refused at once,
  // nothing read from it.
  test::TempDir dir;
  const std::string sealed = dir / "sealed.key";
  write_file(sealed, seal(secret_of(9), "regtest", "hunter22", 8, 1, 1));
  // The redirected input holds the right password, so code that read it would succeed and be
  // caught by the checks below.
  write_file(dir / "input", as_bytes("hunter22\n"));
  ::unsetenv(SERVICE_KEY_PASSWORD_VARIABLE);
  // Keeps the real standard input under another descriptor, so that it can be put back after the
  // call.
  const int saved = ::dup(STDIN_FILENO);
  const int input = ::open((dir / "input").c_str(), O_RDONLY);
  // This must come before the redirection: a failed assertion leaves the test at once, and here
  // standard input is still untouched.
  ASSERT_GE(input, 0);
  ::dup2(input, STDIN_FILENO);
  auto got = load_helper_node_key(sealed, regtest_params(), system_password_console());
  // The position has to be read while the input is still redirected; afterwards descriptor 0 is
  // the old input again.
  const off_t position = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(input);
  // The checks wait until standard input is restored, so a failure here doesn't leave later tests
  // reading from the file.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), Kind::PasswordNeeded);
  EXPECT_EQ(position, 0) << "nothing was read from the redirected input";
}

// The entry of the variable in the environment block, or null.
char* environment_entry(const char* name) {
  // The '=' after the name must match too, or a variable whose longer name starts the same way
  // would be found. The pointer goes into the live block and isn't a copy, which lets the caller
  // look at the same bytes after the variable is gone.
  const std::size_t len = std::strlen(name);
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, name, len) == 0 && (*e)[len] == '=') return *e;
  return nullptr;
}

TEST(NodeKeyFile, EnvironmentPasswordIsRemovedAndOverwritten) {
  test::TempDir dir;
  const std::string sealed = dir / "sealed.key";
  const std::string password = "correct-horse-battery-staple-77";
  write_file(sealed, seal(secret_of(3), "regtest", password, 8, 1, 1));
  struct Case {
    std::string value;
    bool right;
  };
  // The variable must be removed and its bytes overwritten whether or not the password opens the
  // file. no_console() also shows that a variable that is set is used without asking.
  for (const Case& c : {Case{password, true}, Case{"a wrong password", false}, Case{"", false}}) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(::setenv(SERVICE_KEY_PASSWORD_VARIABLE, c.value.c_str(), 1), 0);
    // The entry has to be found before the load, since nothing leads to it afterwards.
    char* entry = environment_entry(SERVICE_KEY_PASSWORD_VARIABLE);
    ASSERT_NE(entry, nullptr);
    // Skips the name and the '=', so the check covers the password's bytes alone.
    char* value = entry + std::strlen(SERVICE_KEY_PASSWORD_VARIABLE) + 1;
    const std::size_t value_len = c.value.size();

    auto got = load_helper_node_key(sealed, regtest_params(), no_console());
    EXPECT_EQ(got.ok(), c.right);
    if (!got.ok()) {
      EXPECT_EQ(got.error().kind(), Kind::WrongPasswordOrDamaged);
    }
    // A removed variable doesn't prove that the password is gone from memory, so both are checked:
    // the name here and the old bytes below.
    EXPECT_EQ(std::getenv(SERVICE_KEY_PASSWORD_VARIABLE), nullptr);
    EXPECT_EQ(environment_entry(SERVICE_KEY_PASSWORD_VARIABLE), nullptr);
    // glibc keeps the memory of a setenv entry for reuse, so the old bytes can be looked at.
    for (std::size_t i = 0; i < value_len; ++i) ASSERT_EQ(value[i], '\0') << "byte " << i << " was left";
  }

  // Set but not text.
  ASSERT_EQ(::setenv(SERVICE_KEY_PASSWORD_VARIABLE, "\xC3\x28", 1), 0);
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 can't continue one, so the value isn't text. It
  // is refused before any decryption, and the variable is removed all the same.
  auto not_text = load_helper_node_key(sealed, regtest_params(), no_console());
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error().kind(), Kind::PasswordNotText);
  EXPECT_EQ(std::getenv(SERVICE_KEY_PASSWORD_VARIABLE), nullptr);
}

TEST(NodeKeyFile, WarnsOfAFileOthersCanRead) {
  test::TempDir dir;
  const std::string path = dir / "helper.key";
  write_file(path, as_bytes(std::string(64, 'b')), 0644);
  NodeKeyFileBytes bytes;
  auto read = read_node_key_file(path, bytes);
  ASSERT_TRUE(read.ok());
  // The exposed file is still read; the warning comes along with a successful result.
  ASSERT_TRUE(read->warning);
  EXPECT_EQ(*read->warning, "WARNING: the helper node's key file " + path +
                                " can be read by other accounts on this PC; make it readable by this account "
                                "only (chmod 600 -- '" + path + "')\n");
  ::chmod(path.c_str(), 0640);
  // Either kind of exposure is enough: 0640 opens the file to the group alone. The modes 0600 and
  // 0400 both keep it to the owner and bring no warning.
  EXPECT_TRUE(read_node_key_file(path, bytes)->warning);
  ::chmod(path.c_str(), 0600);
  EXPECT_FALSE(read_node_key_file(path, bytes)->warning);
  ::chmod(path.c_str(), 0400);
  EXPECT_FALSE(read_node_key_file(path, bytes)->warning);
}

TEST(NodeKeyFile, ErasedKeyIsZeroAndSignsNothing) {
  NodeKey key = make_node_key_pair(secret_of(5), regtest_params());
  Hash256 digest;
  digest.bytes.fill(0x42);
  // Signing first shows that the key works, so the empty result after erase() can be put down to
  // the erasing.
  const std::optional<SecpSignature> before = key.sign(digest);
  ASSERT_TRUE(before);
  EXPECT_TRUE(ecdsa_verify(key.public_key(), digest, *before));
  key.erase();
  EXPECT_TRUE(key.erased());
  // The secret is looked at directly, because a key could refuse to sign and still hold its bytes.
  for (std::uint8_t b : key.secret()) EXPECT_EQ(b, 0);
  EXPECT_FALSE(key.sign(digest));

  // A move leaves no usable copy behind.
  NodeKey first = make_node_key_pair(secret_of(6), regtest_params());
  NodeKey second = std::move(first);
  EXPECT_TRUE(first.erased());  // NOLINT(bugprone-use-after-move): that is the point
  // The moved-from key behaves like an erased one and gives no signature, while the new owner
  // signs as usual.
  EXPECT_FALSE(first.sign(digest));
  EXPECT_TRUE(second.sign(digest));

  ByteArray<32> raw = secret_of(8);
  // The same erasing for secrets held as a plain array, outside a NodeKey.
  erase_secret_key(raw);
  EXPECT_EQ(raw, ByteArray<32>{});
}

}  // namespace
}  // namespace qmar
