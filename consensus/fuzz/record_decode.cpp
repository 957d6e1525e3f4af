// The first byte picks one of the staking and finality record decoders; the rest is
// decoded as a whole value, and whatever decodes must encode back to the same bytes.
#include <cstdlib>

#include "consensus/delegation_records.h"
#include "consensus/finality_records.h"
#include "consensus/hash_lock.h"
#include "consensus/stake.h"
#include "consensus/vote.h"

namespace {

using namespace qmar;

// Read turns the span into a value or an error, and Write appends that value to the Encoder; a
// mismatch aborts, which the fuzzer records as a crash.
template <class Read, class Write>
void round_trip(ByteSpan input, Read read, Write write) {
  auto r = decode_exact(input, read);
  // Refused input is a normal outcome; building the error text here runs that code under the
  // fuzzer too.
  if (!r.ok()) {
    (void)r.error().text();
    return;
  }
  Encoder e;
  write(*r, e);
  // Comparing bytes rather than values also catches a decoder that accepts two spellings of one
  // value, since the second would re-encode differently.
  if (e.bytes() != Bytes(input.begin(), input.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without this, data[0] would be read out of bounds and size - 1 would wrap.
  if (size == 0) return 0;
  ByteSpan in(data + 1, size - 1);
  // A first byte of 23 gives 23 % 10 = 3, the stake snapshot. The modulus must match the number of
  // cases, and changing it remaps saved inputs.
  switch (data[0] % 10) {
    case 0: round_trip(in, decode_block_vote, encode_block_vote); break;
    case 1: round_trip(in, decode_attestation, encode_attestation); break;
    case 2: round_trip(in, decode_evidence, encode_evidence); break;
    case 3: round_trip(in, decode_stake_snapshot, encode_stake_snapshot); break;
    case 4: round_trip(in, decode_node_record, [](const NodeRecord& r, Encoder& e) { encode_node_record(r, e); });
      break;
    case 5:
      // This encoder returns its bytes instead of writing to an Encoder, so the lambda appends
      // them.
      round_trip(in, decode_delegation_list, [](const std::vector<DelegationRecord>& r, Encoder& e) {
        e.write_raw(encode_delegation_list(r));
      });
      break;
    case 6: round_trip(in, decode_delegation_entry, encode_delegation_entry); break;
    case 7: round_trip(in, decode_helper_node, encode_helper_node); break;
    case 8: round_trip(in, decode_hash_lock, [](const HashLock& h, Encoder& e) { encode_hash_lock(h, e); }); break;
    case 9: round_trip(in, decode_registry_opening, encode_registry_opening); break;
  }
  return 0;
}
