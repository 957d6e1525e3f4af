// Decodes a whole block; whatever decodes must encode back to the same bytes, and its id,
// size, merkle root, commitments and filter must be computable. The same bytes read by the
// block reader in stretches (of a length taken from the size) must give the same verdict:
// the same error at the same place, or the same block; and its transaction list must hold
// no more room than the input's length backs.
#include <cstdlib>

#include "consensus/block.h"
#include "consensus/block_commitments.h"
#include "consensus/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qmar::ByteSpan input(data, size);
  auto r = qmar::decode_exact(input, qmar::decode_block);
  {
    qmar::Decoder one(input), steps(input);
    auto whole = qmar::decode_block(one);
    qmar::BlockReader reader;
    const std::size_t stretch = 1 + size % 7;
    auto read = [&]() -> qmar::Status<qmar::DecodeError> {
      QMAR_CHECK(reader.start(steps));
      while (reader.transactions_left() > 0) QMAR_CHECK(reader.read_transactions(steps, stretch));
      return reader.finish(steps);
    }();
    if (read.ok() != whole.ok() || one.remaining() != steps.remaining()) std::abort();
    // Whatever the count claims, the block's list holds room for no more transactions than
    // the input could encode (16 bytes at the least), twice that past a read that ran out.
    if (reader.block().transactions.capacity() > 2 * (size / 16) + 1) std::abort();
    if (!read.ok() && !(read.error() == whole.error())) std::abort();
    if (read.ok() && qmar::encode_block(reader.block()) != qmar::encode_block(*whole)) std::abort();
  }
  if (!r.ok()) {
    (void)r.error().text();
    return 0;
  }
  if (qmar::encode_block(*r) != qmar::Bytes(input.begin(), input.end())) std::abort();
  qmar::Encoder proof;
  qmar::encode_pow_proof(r->pow_proof, proof);
  if (qmar::block_size_without_proof(*r) != size - proof.size()) std::abort();
  (void)qmar::block_id(*r);
  (void)qmar::block_merkle_root(*r);
  qmar::Encoder commitments;
  qmar::encode_block_commitments(qmar::build_block_commitments(*r), commitments);
  auto back = qmar::decode_exact(commitments.bytes(), qmar::decode_block_commitments);
  // The path of a decoded block has at most 32 entries, and each stake-change list of a block
  // of at most 62,500 transactions may still pass 27,000: then only the re-decode refuses it.
  if (!back.ok() && back.error().kind() != qmar::DecodeError::Kind::TooLong) std::abort();
  (void)qmar::filter_hash(qmar::build_block_filter(*r));
  return 0;
}
