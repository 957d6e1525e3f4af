// Reads a signing record from arbitrary text: a refusal is fine, a crash is not, and a
// record that reads writes back to a text that reads as the same record.
#include <cstdlib>
#include <string_view>

#include "wallet-core/signing_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = qmar::record_from_json(text);
  if (!r.ok()) return 0;
  auto again = qmar::record_from_json(qmar::record_to_json(*r));
  if (!again.ok() || !(*again == *r)) std::abort();
  return 0;
}
