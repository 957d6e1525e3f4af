/*
 * Turns the text of a seed file into a BLS secret key, and writes the marker for a seed that has
 * been used. read_finality_seed reads the file into a buffer that wipes itself, checks and trims
 * the text, decodes the hex digits and passes the bytes to derive_finality_secret. Once the file
 * is open, every failure gives the same not_a_seed error. The access check comes last and can only
 * add a warning.
 */
#include "wallet-core/finality_seed.h"

#include "platform/file.h"
#include "platform/owner_only.h"
#include "wallet-core/internal/text_checks.h"

namespace qmar {
namespace {

// The destructor clears the file's text on every way out of the reader, early returns included.
struct WipedBuffer {
  // The one byte past the limit is what reveals a file that is too long: 257 bytes read means more
  // than 256, with no need to ask for the file's size.
  ByteArray<SEED_FILE_LIMIT + 1> bytes{};
  ~WipedBuffer() { secure_wipe(bytes.data(), bytes.size()); }
};

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<BlsSecretKey> derive_finality_secret(ByteSpan seed) {
  std::optional<BlsSecretKey> key = bls_derive_master_eip2333(seed);
  if (!key) return std::nullopt;
  // Each key is derived from the one before it, so the order of the indices is part of the result.
  for (std::uint32_t index : FINALITY_KEY_PATH) {
    // The parent is wiped by its destructor when it is replaced.
    BlsSecretKey child = bls_derive_child_eip2333(*key, index);
    key = child;
  }
  return key;
}

Result<FinalitySeed, SignerError> read_finality_seed(const std::string& path, Network) {
  auto opened = open_for_reading(path);
  if (!opened.ok()) return Err{SignerError::io("opening", path, opened.error().text())};
  UniqueFd file = std::move(opened).value();
  WipedBuffer buf;
  auto got = read_up_to(file.get(), buf.bytes.data(), buf.bytes.size());
  if (!got.ok() || *got > SEED_FILE_LIMIT) return Err{SignerError::not_a_seed(path)};
  const std::string_view text(reinterpret_cast<const char*>(buf.bytes.data()), *got);
  if (!internal::is_valid_utf8(text)) return Err{SignerError::not_a_seed(path)};
  // Trimming moves two indices instead of copying, so the digits stay in the one buffer that is
  // wiped.
  std::size_t begin = 0, end = *got;
  while (begin < end && is_blank(buf.bytes[begin])) ++begin;
  while (end > begin && is_blank(buf.bytes[end - 1])) --end;
  const std::size_t digits = end - begin;
  // 63 digits fail as odd, and 62 fail because they make only 31 bytes. The most a file can hold,
  // 256 digits, makes 128 bytes and just fills WipedSeed.
  if (digits % 2 != 0 || digits / 2 < SEED_MIN_BYTES) return Err{SignerError::not_a_seed(path)};
  struct WipedSeed {
    ByteArray<SEED_FILE_LIMIT / 2> bytes{};
    ~WipedSeed() { secure_wipe(bytes.data(), bytes.size()); }
  } seed;
  for (std::size_t i = 0; i < digits / 2; ++i) {
    const int hi = hex_value(buf.bytes[begin + 2 * i]);
    const int lo = hex_value(buf.bytes[begin + 2 * i + 1]);
    if (hi < 0 || lo < 0) return Err{SignerError::not_a_seed(path)};
    seed.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  std::optional<BlsSecretKey> key = derive_finality_secret(ByteSpan(seed.bytes.data(), digits / 2));
  if (!key) return Err{SignerError::not_a_seed(path)};
  FinalitySeed out{*key, std::nullopt};
  // Asks about the open descriptor rather than the path, so the answer concerns the very file that
  // was read even if the path now names another.
  auto access = check_owner_only_access(file.get());
  if (access.ok() && access->exposure != Exposure::none) {
    out.warning = "WARNING: the finality seed " + path +
                  " can be read by other accounts on this PC, and its key signs for stakes; make it readable by "
                  "this account only (" + file_fix_command(path) + ")\n";
  }
  return out;
}

BlsPublicKey derive_finality_key(const BlsSecretKey& secret_key) {
  // The key came from the derivation, which never yields zero or a scalar out of range.
  return bls_public_key(secret_key).value_or(BlsPublicKey{});
}

Status<std::string> write_used_marker(const std::string& path) {
  // Put in place whole and flushed: a marker cut short by a crash still counts as a marker,
  // but a half-written one would look like damage to whoever reads it.
  if (auto w = replace_file_atomically(path, as_bytes(USED_MARKER_TEXT)); !w.ok()) return Err{w.error().text()};
  return {};
}

}  // namespace qmar
