// Decodes a whole transaction; whatever decodes must encode back to the same bytes, and
// its ids must be computable.
#include <cstdlib>

#include "consensus/transaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qmar::ByteSpan input(data, size);
  auto r = qmar::decode_exact(input, qmar::decode_tx);
  if (!r.ok()) {
    (void)r.error().text();
    return 0;
  }
  if (qmar::encode_tx(*r) != qmar::Bytes(input.begin(), input.end())) std::abort();
  if (qmar::tx_size(*r) != size) std::abort();
  (void)qmar::txid(*r);
  (void)qmar::wtxid(*r);
  return 0;
}
