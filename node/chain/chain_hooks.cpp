#include "node/chain/chain_hooks.h"

namespace qmar::chain {

// Tip choice and block intake are not part of the chain library yet: until they are, the
// loader keeps the stored tip and an older store is refused rather than rebuilt.
ChainHooks standard_chain_hooks() { return ChainHooks{}; }

}  // namespace qmar::chain
