// The Monero proof decoders and parsers: the node's encoding of a proof (which must
// round-trip) with the full check over whatever decodes, and the Monero block, miner
// transaction, tx_extra and varint parsers over the raw bytes. A refusal is an expected
// outcome; a crash, an overrun or an extent outside the input is not.
#include <cstdlib>

#include "consensus/monero_proof.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar;
  const ByteSpan input(data, size);
  const Hash256 block_hash = sha256(input);
  static const Hash256 chain_id = sha256(as_bytes("fuzz chain"));

  auto decoded = decode_exact(input, decode_monero_proof);
  if (decoded.ok()) {
    Encoder e;
    encode_monero_proof(*decoded, e);
    if (e.bytes() != Bytes(input.begin(), input.end())) std::abort();
    auto blob = check_monero_proof(*decoded, block_hash, chain_id);
    if (!blob.ok()) (void)blob.error().text();
    // With the proof's own leaf, the check must get as far as the commitment.
    (void)check_monero_proof(*decoded, Hash256{}, chain_id);
  }

  auto block = parse_monero_block(input);
  if (block.ok()) {
    if (block->header_blob.size() > MAX_MONERO_HEADER || block->miner_tx.size() > MAX_MINER_TX ||
        block->header_blob.size() + block->miner_tx.size() > size)
      std::abort();
    (void)monero_miner_tx_branch(*block);
  }

  auto tx = parse_miner_tx(input);
  if (tx.ok()) {
    if (tx->end > size || tx->extra_start > tx->extra_end || tx->extra_end > tx->prefix_end ||
        tx->prefix_end >= tx->end)
      std::abort();
    (void)parse_tx_extra(input.subspan(tx->extra_start, tx->extra_end - tx->extra_start));
    (void)monero_miner_tx_hash(input, tx->prefix_end);
  }

  (void)parse_tx_extra(input);
  for (std::size_t pos = 0; pos < size && pos < 16; ++pos) {
    auto v = read_monero_varint(input, pos);
    if (v.ok() && (v->second <= pos || v->second > size)) std::abort();
  }
  return 0;
}
