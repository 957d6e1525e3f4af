// Decodes a whole BlockCommitments record (peers send it with a block's votes); whatever
// decodes must encode back to the same bytes.
#include <cstdlib>

#include "consensus/block_commitments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qmar::ByteSpan input(data, size);
  auto r = qmar::decode_exact(input, qmar::decode_block_commitments);
  if (!r.ok()) {
    (void)r.error().text();
    return 0;
  }
  qmar::Encoder e;
  qmar::encode_block_commitments(*r, e);
  if (e.bytes() != qmar::Bytes(input.begin(), input.end())) std::abort();
  (void)qmar::stake_changes_root(r->stake_changes);
  return 0;
}
