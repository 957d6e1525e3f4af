// Block intake's work in the attestation and evidence pools, installed into every node at
// its making: the votes a new tip's blocks carry filed and their signatures taken out of the
// pool, the pool pruned to the coming epoch, the search of those votes for conflicts with
// what the pool holds, and the re-check of pooled evidence against the new tip.
#pragma once

#include "node/net/finality_hooks.h"

namespace qmar {

FinalityIntakeHooks pool_finality_hooks();

}  // namespace qmar
