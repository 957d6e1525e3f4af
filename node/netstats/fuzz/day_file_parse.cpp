// Reads a day file; whatever is accepted must survive being written and read again.
#include <cstdlib>

#include "node/netstats/stats_day.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qmar::ByteSpan input(data, size);
  auto r = qmar::netstats::parse_day_file(input);
  if (!r.ok()) {
    (void)r.error().text();
    return 0;
  }
  auto again = qmar::netstats::parse_day_file(qmar::netstats::encode_day_file(*r));
  if (!again.ok() || !(*again == *r)) std::abort();
  return 0;
}
