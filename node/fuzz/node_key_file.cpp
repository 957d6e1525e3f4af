// Reads a node key file of any content, length and access mode, as a start does. Input:
// one byte that picks the file's mode (bits 0-2) and whether there is a file at all (bit 7),
// then the file's bytes. A 32-byte private file gives the key its bytes make and stays as it
// was; an exposed one is refused with the fix hint; other lengths are "damaged" and stay as
// they were; a missing or empty file gives a new private 32-byte key.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "node/node_key.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

qmar::Bytes slurp(const std::string& path) {
  qmar::Bytes out(64);
  qmar::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  check(fd.valid());
  auto n = qmar::read_up_to(fd.get(), out.data(), out.size());
  check(n.ok());
  out.resize(*n);
  return out;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  check(::stat(path.c_str(), &st) == 0);
  return st.st_mode & 0777;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar;
  if (size == 0 || size > 65) return 0;
  static const mode_t MODES[] = {0600, 0400, 0640, 0604, 0620, 0602, 0644, 0700};
  const mode_t mode = MODES[data[0] & 7];
  const bool present = (data[0] & 0x80) == 0;
  const ByteSpan content(data + 1, size - 1);
  const std::string dir = qmar::test::process_temp_dir();
  const std::string key_path = join_path(dir, NODE_KEY_FILE);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove(entry.path(), ec);

  if (present) {
    UniqueFd fd(::open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    check(fd.valid() && write_all(fd.get(), content).ok());
    check(::fchmod(fd.get(), mode) == 0);
  }
  const bool exposed = (mode & 077) != 0;

  auto key = load_or_create_node_key(dir);
  if (!present || content.empty()) {
    check(key.ok());
    Bytes made = slurp(key_path);
    check(made.size() == NODE_KEY_LENGTH && mode_of(key_path) == 0600);
    X25519Secret secret;
    std::memcpy(secret.data(), made.data(), secret.size());
    check(derive_static_keypair(secret).public_key == key->public_key);
  } else if (content.size() == NODE_KEY_LENGTH && !exposed) {
    check(key.ok());
    X25519Secret secret;
    std::memcpy(secret.data(), content.data(), secret.size());
    check(derive_static_keypair(secret).public_key == key->public_key);
    check(slurp(key_path) == Bytes(content.begin(), content.end()));
  } else if (content.size() == NODE_KEY_LENGTH) {
    check(!key.ok() && key.error().kind() == NodeKeyFileError::Kind::File &&
          key.error().file_error().kind() == PrivateFileError::Kind::Exposed);
    check(key.error().text().find("(chmod 600 -- '") != std::string::npos);
  } else {
    check(!key.ok() && key.error().kind() == NodeKeyFileError::Kind::Damaged);
    check(slurp(key_path) == Bytes(content.begin(), content.end()));
  }
  return 0;
}
