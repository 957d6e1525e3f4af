// Decodes a block and runs the context-free block rules over it, and the coinbase rules
// with an empty reward plan. Nothing may crash, and a block that passes must be what its
// bytes say: it re-encodes to exactly the input, its size is within the limit, and its
// first transaction is the coinbase.
#include <cstdlib>

#include "common/amount.h"
#include "consensus/block_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qmar::ByteSpan input(data, size);
  auto r = qmar::decode_exact(input, qmar::decode_block);
  if (!r.ok()) return 0;
  const qmar::Block& block = *r;
  auto contents = qmar::check_block_contents(block, qmar::Hash256{});
  if (!contents.ok()) {
    (void)contents.error().text();
    (void)contents.error().debug();
  } else {
    if (qmar::encode_block(block) != qmar::Bytes(input.begin(), input.end())) std::abort();
    if (qmar::block_size_without_proof(block) > qmar::MAX_BLOCK_SIZE) std::abort();
    if (block.transactions.empty() || !block.transactions[0].is_coinbase()) std::abort();
    for (std::size_t i = 1; i < block.transactions.size(); ++i)
      if (block.transactions[i].is_coinbase()) std::abort();
  }
  if (!block.transactions.empty()) {
    auto cb = qmar::check_coinbase(block.transactions[0], block.transactions[0].lock, 50 * qmar::COIN,
                                   qmar::regtest_params(), qmar::RewardPlan{});
    if (!cb.ok()) (void)cb.error().text();
  }
  return 0;
}
