#include "node/chain/chain_hooks.h"

#include "node/chain/tip_choice.h"

namespace qmar::chain {

// Block intake is not part of the chain library's hooks yet: an older store is refused
// rather than rebuilt until it is.
ChainHooks standard_chain_hooks() {
  ChainHooks hooks;
  hooks.offer_tip = [](Chain& chain, const Hash256& candidate) -> Result<TipOffer, ChainError> {
    auto change = QMAR_TRY(choose_and_commit_tip(chain, candidate));
    return change ? TipOffer::Switched : TipOffer::NotTaken;
  };
  return hooks;
}

}  // namespace qmar::chain
