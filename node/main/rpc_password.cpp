#include "node/main/rpc_password.h"

#include <algorithm>

#include "common/utf8.h"
#include "common/bytes.h"
#include "platform/file.h"
#include "node/command_line.h"

namespace qmar {
namespace {

constexpr std::size_t READ_CHUNK = 4096;
// Far above any one-line password; a path that never ends (a device, a pipe) stops here
// instead of taking all the memory there is.
constexpr std::size_t MAX_FILE_BYTES = 1 << 20;

// The number of scalar values of valid UTF-8: every byte that doesn't continue a sequence
// starts one.
std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// A string whose bytes are wiped when it goes.
struct WipedString {
  std::string s;
  ~WipedString() { secure_wipe(s.data(), s.size()); }
};

struct NotUtf8 {
  std::string text() const { return "stream did not contain valid UTF-8"; }
};

struct TooLarge {
  std::string text() const { return "the file is larger than 1 MiB"; }
};

}  // namespace

Result<std::string, RpcPasswordFault> check_rpc_password_text(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (count_scalars(text) < RPC_PASSWORD_MIN_CHARS) return Err{RpcPasswordFault::too_short};
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7E) return Err{RpcPasswordFault::not_printable};
  }
  return std::string(text);
}

Result<std::string, StartError> read_rpc_password_file(const std::string& path) {
  WipedString content;
  {
    auto fd = open_for_reading(path);
    if (!fd.ok()) return Err{StartError::from(fd.error()).within(start_context::reading_the_rpc_password_file(path))};
    // Grown by hand rather than by the string, so that no copy of the secret is left in
    // memory that was given back.
    std::size_t used = 0;
    for (;;) {
      if (content.s.size() - used < READ_CHUNK) {
        WipedString bigger;
        bigger.s.resize(content.s.size() * 2 + READ_CHUNK);
        std::copy_n(content.s.data(), used, bigger.s.data());
        std::swap(content.s, bigger.s);
      }
      auto n = read_up_to(fd->get(), reinterpret_cast<std::uint8_t*>(content.s.data() + used),
                          content.s.size() - used);
      if (!n.ok())
        return Err{StartError::from(n.error())
                       .within(start_context::reading_the_rpc_password_file(path))};
      if (*n == 0) break;
      used += *n;
      if (used > MAX_FILE_BYTES)
        return Err{StartError::from(TooLarge{}).within(start_context::reading_the_rpc_password_file(path))};
    }
    secure_wipe(content.s.data() + used, content.s.size() - used);
    content.s.resize(used);
  }
  if (!is_valid_utf8(content.s))
    return Err{StartError::from(NotUtf8{}).within(start_context::reading_the_rpc_password_file(path))};
  auto checked = check_rpc_password_text(content.s);
  if (!checked.ok()) {
    switch (checked.error()) {
      case RpcPasswordFault::too_short:
        return Err{start_failure::rpc_password_too_short(path)};
      case RpcPasswordFault::not_printable:
        return Err{start_failure::rpc_password_not_printable(path)};
    }
  }
  return std::move(checked).value();
}

}  // namespace qmar
