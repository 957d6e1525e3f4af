#include "node/chain/chain_hooks.h"

#include "node/chain/add_block.h"
#include "node/chain/tip_choice.h"

namespace qmar::chain {

ChainHooks standard_chain_hooks() {
  ChainHooks hooks;
  hooks.offer_tip = [](Chain& chain, const Hash256& candidate) -> Result<TipOffer, ChainError> {
    auto change = QMAR_TRY(choose_and_commit_tip(chain, candidate));
    return change ? TipOffer::Switched : TipOffer::NotTaken;
  };
  // A replayed block goes through the same checks as one from a peer, and a block that
  // extends the best branch is connected and committed before the next one is read.
  hooks.add_block = [](Chain& chain, const Block& block,
                       std::optional<std::uint64_t> arrival) -> Result<void, ChainError> {
    (void)QMAR_TRY(add_block(chain, block, arrival.value_or(0), choose_and_commit_tip));
    return {};
  };
  return hooks;
}

}  // namespace qmar::chain
