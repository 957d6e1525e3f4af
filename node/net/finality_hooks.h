// What block intake asks of the finality pools (the attestation pool and the evidence
// pool), which another part of the node keeps. Block intake collects the signed finality
// votes that new blocks carry and decides when each step runs and under which lock; the
// pools' own work goes through these calls.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/hash.h"
#include "consensus/finality_records.h"

namespace qmar {

class Node;
namespace chain {
struct Chain;
}

// What a tip change means for the attestation pool: the blocks it disconnected, and the
// finality votes of each recent block it connected (oldest first).
struct BlockFinalityVotes {
  Hash256 block;
  std::vector<SignedFinalityVote> votes;
};
struct PoolTipChange {
  std::vector<Hash256> disconnected;
  std::vector<BlockFinalityVotes> connected;
};

struct FinalityIntakeHooks {
  // Called with the chain lock held, after a tip change: puts back the pooled signatures
  // that the disconnected blocks had taken out and that still fit the new tip, files the
  // votes of the recent connected blocks in the attestation pool, then prunes it below
  // `next_epoch` (the finality epoch of the next block). Takes the attestation-pool lock
  // itself.
  std::function<void(Node& node, chain::Chain& chain, const PoolTipChange& change, std::uint64_t next_epoch)>
      file_tip_votes;
  // Called with no node lock held: looks for conflicting votes among `votes` against the
  // evidence pool, pools what it finds and relays the evidence that applies now.
  std::function<void(Node& node, std::vector<SignedFinalityVote> votes)> search_evidence;
  // Called with no node lock held after a tip change: brings the pooled evidence in step
  // with the new tip.
  std::function<void(Node& node, bool reorganised)> settle_evidence;
};

}  // namespace qmar
