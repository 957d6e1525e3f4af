// Valid regtest blocks for a node that holds only the genesis block: what a test peer feeds
// a node, and the same blocks made again by another run (they depend on nothing but their
// arguments), with broken copies for the peers that misbehave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/amount.h"
#include "consensus/block.h"
#include "consensus/transaction.h"

namespace qmar {

// Blocks at heights 1..count on genesis, each with its coinbase alone, except that with
// `large` the last one carries payments that fan coinbases out into many small outputs, up
// to close to the block size limit (count must then be above 101, so that regtest's
// coinbases have matured; 112 fills the block).
std::vector<Block> make_regtest_blocks(std::size_t count, bool large = false);

// A payment the tip of make_regtest_blocks(count) can take next: it spends the oldest
// coinbase that has matured by then (count must be at least 101), leaving a fee.
Transaction regtest_payment(std::size_t count, Amount fee = 10'000);
// `n` payments of the matured coinbase after the one regtest_payment spends (at 101 blocks
// two have matured), with the fees first_fee, first_fee + 1, ... (so each is a transaction of
// its own) and a broken signature.
std::vector<Transaction> regtest_broken_payments(std::size_t count, std::size_t n, Amount first_fee = 20'000);

// `n` payments the tip of make_regtest_blocks(112, true) can take: each spends one of the
// small outputs the last block fanned out, into as many outputs as bring it close to `size`
// bytes (at most 2,000 outputs: some 90,000 bytes) of one unit each, and pays the rest of
// the output it spends as its fee.
std::vector<Transaction> regtest_wide_payments(std::size_t n, std::size_t size);

// A copy whose coinbase no longer matches the header's merkle root, with good work: a rule
// failure, not a proof-of-work one.
Block with_broken_merkle_root(const Block& block);
// A copy whose header hash misses its target.
Block with_failing_work(const Block& block);

}  // namespace qmar
