// Reads a finality seed file of any content, as the signer and the start do. A file is
// taken exactly when it is at most 256 bytes of UTF-8 whose text, less the blanks around
// it, is an even number of at least 64 hex digits, and then the key is the one derived
// from the seed those digits spell. A refusal has a text.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/utf8.h"
#include "platform/file.h"
#include "wallet-core/finality_seed.h"
#include "testing/temp_dir.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}


const std::string& seed_path() {
  static const std::string path = qmar::test::process_temp_dir() + "/finality.seed";
  return path;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The seed the text spells, by the rule above; nothing when it spells none.
std::optional<qmar::Bytes> expected_seed(std::string_view text) {
  if (text.size() > qmar::SEED_FILE_LIMIT || !qmar::is_valid_utf8(text)) return std::nullopt;
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.size() < 2 * qmar::SEED_MIN_BYTES) return std::nullopt;
  return qmar::from_hex(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = seed_path();
  {
    qmar::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    check(fd.valid());
    check(qmar::write_all(fd.get(), qmar::ByteSpan(data, size)).ok());
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<qmar::Bytes> seed = expected_seed(text);
  auto read = qmar::read_finality_seed(path, qmar::Network::regtest);
  check(read.ok() == seed.has_value());
  if (!read.ok()) {
    check(!read.error().text().empty());
    return 0;
  }
  const std::optional<qmar::BlsSecretKey> key = qmar::derive_finality_secret(*seed);
  check(key.has_value() && key->bytes() == read->secret_key.bytes());
  check(!read->warning.has_value());  // the file is the owner's alone
  return 0;
}
