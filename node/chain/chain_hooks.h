// What opening the chain needs of the layers built over it: tip choice (to move onto a
// better branch that was stored but not adopted before the last stop) and block intake (to
// replay an older store's blocks). They are handed in as calls so that loading depends on
// neither; the node passes standard_chain_hooks().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/block.h"
#include "node/chain/chain_error.h"

namespace qmar::chain {

struct Chain;

enum class TipOffer : std::uint8_t {
  Switched,  // a switch to the candidate was planned and committed
  NotTaken,  // the candidate does not win (or lies beyond a conflicting final checkpoint)
};

// choose_tip on an indexed candidate, then commit_state_changes of a planned switch. A
// candidate found invalid on the way is flagged (with the blocks up to it) before the
// error returns.
using OfferTip = std::function<Result<TipOffer, ChainError>(Chain& chain, const Hash256& candidate)>;

// add_block: indexes the block, stores it and follows up with tip choice and its commit.
// `arrival` is the Unix time the block came in, none when the clock reads before 1970.
using AddBlock = std::function<Result<void, ChainError>(Chain& chain, const Block& block,
                                                       std::optional<std::uint64_t> arrival)>;

struct ChainHooks {
  // Empty: no tip choice; the loader keeps the stored tip.
  OfferTip offer_tip;
  // Empty: blocks cannot be added; an older store is then refused as outdated rather than
  // set aside.
  AddBlock add_block;
};

// Tip choice and block intake as the node runs them.
ChainHooks standard_chain_hooks();

}  // namespace qmar::chain
