// Decodes a block and runs the context-free block rules over it, and the coinbase rules
// with an empty reward plan. Nothing may crash, and a block that passes must be what its
// bytes say: it re-encodes to exactly the input, its size is within the limit, and its
// first transaction is the coinbase. The check that hashes the transactions in its own
// batch and keeps their parsed keys gives the same verdict, and each key it kept is one of
// the block's keys that parses.
#include <cstdlib>

#include "common/amount.h"
#include "consensus/block_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qmar::ByteSpan input(data, size);
  auto r = qmar::decode_exact(input, qmar::decode_block);
  if (!r.ok()) return 0;
  const qmar::Block& block = *r;
  auto contents = qmar::check_block_contents(block, qmar::Hash256{});
  auto identified = qmar::identify_and_check_block_contents(block, qmar::Hash256{});
  if (identified.ok() != contents.ok()) std::abort();
  if (!contents.ok() && identified.error() != contents.error()) std::abort();
  if (identified.ok()) {
    for (std::size_t t = 0; t < block.transactions.size(); ++t) {
      if (identified->identities[t] != qmar::identify_transaction(block.transactions[t])) std::abort();
      const qmar::Transaction& tx = block.transactions[t];
      for (std::uint32_t i = 0; i < tx.inputs.size(); ++i) {
        const qmar::ParsedKeyLookup lookup = identified->keys.lookup(tx, t, i);
        for (const qmar::PublicKey33& key : tx.inputs[i].witness.keys)
          if (lookup(key) && !qmar::secp256k1_public_key_valid(key)) std::abort();
      }
    }
  }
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
