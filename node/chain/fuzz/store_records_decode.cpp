// The records of the chain store's value columns that have no reader of their own: the
// first byte picks the column, the rest is the stored value (or key) as it lies on disk,
// decoded whole as the column's reader does. Whatever decodes must encode back to exactly
// the input, since each of these encodings is canonical; a refusal must have a text.
//   0 "utxo" value: a coin        1 "stakes" value: a stake entry
//   2 "seeds" value: merged seeds 3 "proofs" value: a merged proof of work
//   4 "stakeroot:" value          5 "utxo" and "stakes" key: an outpoint
#include <cstdlib>

#include "common/codec.h"
#include "consensus/block.h"
#include "consensus/coin.h"
#include "consensus/merged_seeds.h"
#include "consensus/stake.h"
#include "consensus/stake_root.h"
#include "consensus/transaction.h"

namespace {

using namespace qmar;

template <class Read, class Write>
void round_trip(ByteSpan input, Read read, Write write) {
  auto r = decode_exact(input, read);
  if (!r.ok()) {
    (void)r.error().text();
    return;
  }
  Encoder e;
  write(*r, e);
  if (e.bytes() != Bytes(input.begin(), input.end())) std::abort();
  auto again = decode_exact(e.bytes(), read);
  if (!again.ok() || !(*again == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: round_trip(in, decode_coin, [](const Coin& c, Encoder& e) { encode_coin(c, e); }); break;
    case 1: round_trip(in, decode_stake_entry, encode_stake_entry); break;
    case 2: round_trip(in, decode_merged_seed_state, encode_merged_seed_state); break;
    case 3: round_trip(in, decode_pow_proof, encode_pow_proof); break;
    case 4: round_trip(in, decode_stake_root, encode_stake_root); break;
    case 5: round_trip(in, read_outpoint, write_outpoint); break;
  }
  return 0;
}
