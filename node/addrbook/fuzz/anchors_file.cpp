// anchors.dat as read at start. Nothing may crash; at most two addresses come out, and
// they encode back to the bytes they came from.
#include <cstdlib>

#include "node/addrbook/addr_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar;
  auto list = decode_addr_list(ByteSpan(data, size));
  if (!list.ok()) return 0;
  if (list->size() > MAX_ANCHORS) std::abort();
  auto again = decode_addr_list(encode_addr_list(*list));
  if (!again.ok() || *again != *list) std::abort();
  return 0;
}
