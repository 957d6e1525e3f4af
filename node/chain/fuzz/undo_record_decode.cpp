// Decodes an undo record as the column reader does. A record that decodes must encode back
// to the same bytes, except that loose boolean bytes come back as 1; a second round trip
// must then be exact. The reader of the cancels_parent flag alone must give the record's
// flag, or the very same error.
#include <cstdlib>

#include "node/chain/undo_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = qmar::decode_exact(qmar::ByteSpan(data, size), qmar::chain::decode_undo_record);
  auto flag = qmar::decode_exact(qmar::ByteSpan(data, size), qmar::chain::decode_undo_cancels_parent);
  if (flag.ok() != r.ok()) std::abort();
  if (!r.ok()) {
    if (flag.error().text() != r.error().text()) std::abort();
    return 0;
  }
  if (*flag != r->cancels_parent) std::abort();
  const qmar::Bytes once = qmar::chain::encode_undo_record(*r);
  if (once.size() != size) std::abort();
  auto again = qmar::decode_exact(once, qmar::chain::decode_undo_record);
  if (!again.ok() || !(*again == *r)) std::abort();
  if (qmar::chain::encode_undo_record(*again) != once) std::abort();
  return 0;
}
