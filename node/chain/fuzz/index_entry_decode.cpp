// Decodes a stored index entry; whatever decodes must encode back to the same bytes, apart
// from the status byte, which reads any nonzero value as "invalid" and is written as 1.
#include <cstdlib>

#include "node/chain/index_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qmar::ByteSpan input(data, size);
  auto r = qmar::chain::decode_index_entry_exact(input);
  if (!r.ok()) {
    (void)r.error().text();
    return 0;
  }
  qmar::Bytes again = qmar::chain::index_entry_bytes(*r);
  qmar::Bytes expected(input.begin(), input.end());
  constexpr std::size_t status_offset = 217 + 8 + 64;
  expected[status_offset] = expected[status_offset] != 0 ? 1 : 0;
  if (again != expected) std::abort();
  return 0;
}
