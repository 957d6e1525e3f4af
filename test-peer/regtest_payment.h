// A payment a regtest node accepts into its pool once it holds the blocks of
// make_regtest_blocks: the same chain made again, and a signed spend of a coinbase that has
// reached regtest's full maturity on it.
#pragma once

#include <cstddef>

#include "consensus/transaction.h"

namespace qmar {

// The chain of make_regtest_blocks(count) (count must be above 100, so that a coinbase is
// mature for the next block); a payment of its first coinbase, with a fee above the floor.
Transaction make_regtest_payment(std::size_t count);

}  // namespace qmar
