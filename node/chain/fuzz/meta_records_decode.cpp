// Runs every decoder of the "meta" column's small records over the same input; whatever
// decodes must encode back to exactly the input.
#include <cstdlib>

#include "node/chain/meta_records.h"

using namespace qmar;
using namespace qmar::chain;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteSpan input(data, size);
  Bytes bytes(input.begin(), input.end());
  auto check = [&](const Bytes& encoded) {
    if (encoded != bytes) std::abort();
  };
  if (auto totals = decode_totals(input); totals.ok()) check(encode_totals(*totals));
  if (auto epoch = decode_final_epoch(input); epoch.ok()) check(encode_final_epoch(*epoch));
  if (auto tip = decode_tip(input); tip.ok()) check(Bytes(tip->bytes.begin(), tip->bytes.end()));
  if (auto format = decode_format(input)) check(encode_format(*format));
  if (auto staged = decode_staged_switch(input); staged.ok()) check(encode_staged_switch(*staged));
  if (auto conflict = decode_finality_conflict_exact(input); conflict.ok()) {
    check(finality_conflict_bytes(*conflict));
  } else {
    (void)conflict.error().text();
  }
  // "fund-totals": the tip id, then the three sums.
  if (size >= 32) {
    if (auto fund = decode_fund_totals(input.subspan(32)); fund.ok()) {
      Hash256 tip;
      std::copy_n(data, 32, tip.bytes.begin());
      check(encode_fund_totals(tip, *fund));
    }
  }
  return 0;
}
