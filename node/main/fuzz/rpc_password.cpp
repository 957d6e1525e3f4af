// Checks arbitrary RPC password texts. An accepted password is the text less at most one
// line feed and then one carriage return, at least 32 bytes of printable ASCII without a
// blank; a refused one is refused for a reason that holds.
#include <cstdlib>
#include <string_view>

#include "node/main/rpc_password.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = qmar::check_rpc_password_text(text);
  std::string_view core = text;
  if (core.ends_with('\n')) core.remove_suffix(1);
  if (core.ends_with('\r')) core.remove_suffix(1);
  bool printable = true;
  for (unsigned char c : core) printable = printable && c >= 0x21 && c <= 0x7E;
  if (got.ok()) {
    if (*got != core || !printable || core.size() < 32) std::abort();
  } else if (got.error() == qmar::RpcPasswordFault::not_printable) {
    if (printable) std::abort();
  } else if (printable && core.size() >= 32) {
    std::abort();  // too short, yet 32 printable ASCII characters
  }
  return 0;
}
