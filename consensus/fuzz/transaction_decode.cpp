// Decodes a whole transaction; whatever decodes must encode back to the same bytes, and
// its ids must be computable. The transaction is read both ways, returned (decode_tx) and
// in place (read_tx_into, as a block's list reads it): the two must agree on the outcome,
// the error and the transaction, and on how far they read, and the lists read in place must
// hold no more room than the input's length backs.
#include <cstdlib>

#include "consensus/transaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qmar::ByteSpan input(data, size);
  auto r = qmar::decode_exact(input, qmar::decode_tx);

  qmar::Decoder returned(input), in_place(input);
  auto by_value = qmar::decode_tx(returned);
  qmar::Transaction tx;
  auto status = qmar::read_tx_into(in_place, tx);
  if (by_value.ok() != status.ok() || returned.position() != in_place.position()) std::abort();
  if (!status.ok() && !(status.error() == by_value.error())) std::abort();
  if (status.ok() && !(tx == *by_value)) std::abort();
  // Whatever the counts claim, a list holds room for no more elements than the input could
  // encode (an outpoint is 36 bytes, an output at least 41), and twice that once the one
  // element past them was made for a read that ran out.
  if (tx.inputs.capacity() > 2 * (size / 36) + 1 || tx.outputs.capacity() > 2 * (size / 41) + 1) std::abort();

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
