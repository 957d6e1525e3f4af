// Headers-first pre-sync of a peer's side branch. Headers that leave the active chain are
// not stored: the session follows the branch in its PresyncState, checking each header
// against the branch's own context, keeping the ids at sample heights and adding up the
// work. Only a branch worth having is fetched again with its proofs of work, which must
// be the headers seen before; their ids then queue for download. A peer can make the node
// walk a fake branch only for the work that branch claims, and one that shows one branch
// and proves another is caught at the sample heights.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/block.h"
#include "consensus/block_header.h"
#include "node/chain/chain.h"
#include "node/net/sync_state.h"

namespace qmar {

// Why a pre-sync step refused. The session acts on the kind alone; the reason is for tests
// and debugging and is never printed.
enum class PresyncKind : std::uint8_t {
  BadWork = 0,      // a proof of work failed: 24-hour ban
  Misbehaving = 1,  // a protocol break: the session ends, no ban
  Restart = 2,      // drop the pre-sync and sync again from the tip
  Unusable = 3,     // drop the pre-sync and pause header sync
};

struct PresyncOutcome {
  PresyncKind kind = PresyncKind::Unusable;
  std::string reason;
  friend bool operator==(const PresyncOutcome&, const PresyncOutcome&) = default;
};

using PresyncStatus = Status<PresyncOutcome>;

// A new pre-sync from the indexed `parent_id` that a peer's first unknown header builds on.
// Chain lock held.
Result<PresyncState, PresyncOutcome> handle_unconnected_headers(chain::Chain& chain, const Hash256& parent_id,
                                                               const PresyncLimits& limits, std::uint64_t now);

// The branch context at an indexed block. Chain lock held.
Result<BranchContext, PresyncOutcome> find_fork_point(const chain::Chain& chain, const Hash256& id);

// Before each batch: whether the batch runs through a block known invalid, the seed blocks
// below the fork the batch's heights need, and (in the proof phase) which of the batch's
// blocks are already indexed and valid. Chain lock held.
void update_presync_state(PresyncState& state, const chain::Chain& chain, std::span<const Hash256> ids);

// A headers reply in the branch phase. `full`: the reply held 2,000 headers, so more may
// follow. Headers accepted before a refused one stay applied. `ids`, when it holds one id for
// each header, are their block ids as header_ids gives them (the session has them already);
// otherwise each header's id is worked out here.
PresyncStatus check_presync_headers(PresyncState& state, std::span<const HeaderWithProofDigest> headers, bool full,
                                    std::uint64_t now, std::span<const Hash256> ids = {});

// A proven-headers reply in the proof phase: each header must be the one recorded for its
// height, and its proof of work must hold. RandomX proofs are hashed together at the end,
// grouped by seed and spread over `threads` machines. Takes the checker's lock and the
// second cache's lock, one at a time; the chain lock must not be held.
PresyncStatus handle_headers_with_proofs(PresyncState& state, std::span<const HeaderWithProof> headers,
                                         chain::PowChecker& main_cache, chain::SharedPowCache& second_cache,
                                         std::uint64_t now, unsigned threads);
// The same with the headers' ids (header_ids of the headers) already worked out.
PresyncStatus handle_headers_with_proofs(PresyncState& state, std::span<const HeaderWithProof> headers,
                                         std::span<const Hash256> header_ids, chain::PowChecker& main_cache,
                                         chain::SharedPowCache& second_cache, std::uint64_t now, unsigned threads);

PresyncOutcome leaves_release_checkpoint();

// The block ids of a headers reply, in order.
std::vector<Hash256> header_ids(std::span<const HeaderWithProofDigest> headers);
std::vector<Hash256> header_ids(std::span<const HeaderWithProof> headers);

// The number of headers the branch has accepted since its fork point.
inline std::uint64_t branch_headers(const PresyncState& state) { return state.branch.count; }

}  // namespace qmar
