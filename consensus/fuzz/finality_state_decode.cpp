// Decodes a stored finality record. Whatever decodes must encode to bytes that decode to
// the same record (duplicate keys in the input collapse, so the first encoding may be
// shorter), and its root must be computable.
#include <cstdlib>

#include "consensus/finality_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qmar::ByteSpan input(data, size);
  auto r = qmar::decode_stored_state_record(input);
  if (!r.ok()) {
    (void)r.error().text();
    return 0;
  }
  qmar::Bytes once = qmar::encode_stored_state_record(*r);
  if (once.size() > size) std::abort();
  auto again = qmar::decode_stored_state_record(once);
  if (!again.ok() || !(*again == *r)) std::abort();
  if (qmar::encode_stored_state_record(*again) != once) std::abort();
  if (r->state.validator_index.size() > r->state.validators.size()) std::abort();
  (void)qmar::finality_state_root(r->state);
  return 0;
}
