// The merged-mining proof decoders: the node's encoding (which must round-trip), the pool
// software's serialization and the parent coinbase parser, and the full check over
// whatever decodes. A refusal is an expected outcome; a crash, an overrun or a value that
// does not re-encode to its bytes is not.
#include <cstdlib>

#include "common/uint256.h"
#include "consensus/merged_mining.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar;
  const ByteSpan input(data, size);
  const Hash256 block_hash = sha256(input);
  const std::uint8_t algo = size > 0 ? data[0] % 3 : 0;

  auto decoded = decode_exact(input, decode_merged_mining_proof);
  if (decoded.ok()) {
    Encoder e;
    encode_merged_mining_proof(*decoded, e);
    if (e.bytes() != Bytes(input.begin(), input.end())) std::abort();
    if (merged_mining_proof_size(*decoded) != size) std::abort();
    auto r = check_merged_mining_proof(*decoded, block_hash, MERGED_MINING_CHAIN_ID, algo, U256::max());
    if (!r.ok()) (void)r.error().text();
  } else {
    (void)decoded.error().text();
  }

  Decoder d(input);
  auto pool = parse_aux_pow(d);
  if (pool.ok()) {
    if (!pool->parent_hash.is_zero()) std::abort();
    Encoder e;
    encode_merged_mining_proof(*pool, e);
    auto again = decode_exact(e.bytes(), decode_merged_mining_proof);
    if (!again.ok() || !(*again == *pool)) std::abort();
    auto r = check_merged_mining_proof(*pool, block_hash, MERGED_MINING_CHAIN_ID, algo, U256::max());
    if (!r.ok()) (void)r.error().text();
  }

  auto coinbase = parse_parent_coinbase(input);
  if (coinbase.ok()) {
    if (coinbase->consumed > size || coinbase->script_start > coinbase->script_end ||
        coinbase->script_end > coinbase->consumed)
      std::abort();
  }
  return 0;
}
