// What a session asks its peer for next once a pre-synced branch exists: more headers of
// the branch, the same headers with their proofs of work, or the branch's blocks in
// batches. Pure planning over the chain (chain lock held by the caller); sending is the
// session's.
#pragma once

#include <cstdint>
#include <vector>

#include "common/hash.h"
#include "node/chain/chain.h"
#include "node/net/sync_state.h"
#include "wire/message.h"

namespace qmar {

inline constexpr std::size_t MAX_BLOCKS_PER_REQUEST = 500;

enum class SyncPlanKind : std::uint8_t { MoreHeaders = 0, ProvenHeaders = 1, Blocks = 2, Idle = 3 };

struct SyncPlan {
  SyncPlanKind kind = SyncPlanKind::Idle;
  // MoreHeaders, ProvenHeaders: the locator; Blocks: the block ids (1 to 500).
  std::vector<Hash256> ids;
  friend bool operator==(const SyncPlan&, const SyncPlan&) = default;
};

// One branch id followed by the active chain's block locator, at most 64 ids.
std::vector<Hash256> branch_locator(const chain::Chain& chain, const Hash256& first);

// Whether the branch has more work than the active tip (equal work wins with a greater
// height), does not leave below the finalized height, and reaches the network's minimum.
bool branch_beats_tip(const PresyncState& state, chain::Chain& chain);

// The next request for the pre-synced branch. Creates the proof phase once the branch is
// worth having; a new block batch comes only when every block of the last one is indexed.
SyncPlan schedule_block_download(PresyncState& state, chain::Chain& chain);

// Whether Wb x 10,000 >= Wo x share, exactly.
bool work_share_passes(const U512& branch_work, const U512& our_work, std::uint64_t share_per_10000);

}  // namespace qmar
