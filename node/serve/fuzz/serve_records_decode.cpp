// Decodes the stored serve values (the first byte picks which); whatever decodes must encode
// to bytes that decode to the same value.
#include <cstdlib>

#include "node/serve/serve_records.h"

namespace {

template <class Decode, class Encode>
void round_trip(qmar::ByteSpan input, Decode decode, Encode encode) {
  auto r = decode(input);
  if (!r.ok()) {
    (void)r.error().text();
    return;
  }
  auto again = decode(encode(*r));
  if (!again.ok() || !(*again == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  qmar::ByteSpan input(data + 1, size - 1);
  using namespace qmar::serve;
  switch (data[0] % 4) {
    case 0: round_trip(input, decode_votes_record, encode_votes_record); break;
    case 1: round_trip(input, decode_tx_page, encode_tx_page); break;
    case 2: round_trip(input, decode_snapshot_page, encode_snapshot_page); break;
    default: round_trip(input, decode_page_counts, encode_page_counts); break;
  }
  return 0;
}
