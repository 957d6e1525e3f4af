// Header pre-sync of a peer's side branch: a BranchContext starts at the fork point and
// checks each further header against its predecessor with the full header rules, the proof
// of work and the seed rules, advancing its own proof-of-work windows, recent times, seeds
// and work. A failed check leaves the context as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "common/uint256.h"
#include "consensus/block.h"
#include "consensus/block_header.h"
#include "consensus/errors.h"
#include "consensus/params.h"
#include "consensus/pow_check.h"
#include "consensus/pow_rules.h"

namespace qmar {

// The branch keeps what its rules look back on: the median-time window, and the block ids
// at each RandomX seed epoch.
inline constexpr std::size_t BRANCH_RECENT_ENTRIES = MEDIAN_TIME_WINDOW;
inline constexpr std::uint64_t NATIVE_SEED_INTERVAL = RANDOMX_SEED_EPOCH;

// The block id of the active chain at a height, or nothing.
using ActiveChainLookup = std::function<std::optional<Hash256>(std::uint64_t height)>;

struct BranchContext {
  PowWindows windows;                        // after the branch's latest header
  std::vector<WindowEntry> recent;           // at most 11, oldest first
  std::uint64_t fork_height = 0;
  BlockHeader last_header;                   // the fork header at first
  Hash256 last_id;
  std::uint64_t last_height = 0;
  std::map<std::uint64_t, Hash256> branch_seeds;  // the branch's own blocks at multiples of 2048
  U512 work;                                 // normalised work of the headers checked so far
  std::uint64_t count = 0;                   // headers checked
};

BranchContext new_branch_context(const BlockHeader& fork_header, const Hash256& fork_id, std::uint64_t fork_height,
                                 const PowWindows& windows, std::vector<WindowEntry> recent);

// The native RandomX seed of the next header: the branch's own block when the seed height
// lies above the fork, else the active chain's; PowEngine "a native seed below the fork is
// unknown" when the one that should have it has none.
Result<Hash256, BlockError> branch_native_seed(const BranchContext& ctx, const ActiveChainLookup& lookup);

// check_pow_proof of the next header with its proof.
Result<Hash256, BlockError> check_branch_header_pow(const BranchContext& ctx, const BlockHeader& header,
                                                    const PowProof& proof, PowHasher& hasher,
                                                    const NetworkParams& params, const ActiveChainLookup& lookup);

// Checks the next header (given the digest of its proof) and, when it passes, advances the
// context past it; returns its normalised work.
Result<U256, BlockError> check_branch_header(BranchContext& ctx, const BlockHeader& header,
                                             const Hash256& proof_digest, std::uint64_t now,
                                             const NetworkParams& params, const ActiveChainLookup& lookup);

// check_branch_header of a header whose block id (block_id_from_parts of the header and the
// digest of its proof) the caller has worked out already, for the context to record: a batch
// whose ids were needed before its check then hashes each header once, not twice.
Result<U256, BlockError> check_branch_header_of_id(BranchContext& ctx, const BlockHeader& header, const Hash256& id,
                                                   std::uint64_t now, const NetworkParams& params,
                                                   const ActiveChainLookup& lookup);

// Advances the context past a header that check_branch_header passed before in a context
// equal to this one, given the id and the work that check found: the context ends as that
// check left it, without checking the header again. Fails only as that check would have
// (a seed it cannot find, the windows refusing the header).
Status<BlockError> advance_checked_branch_header(BranchContext& ctx, const BlockHeader& header, const Hash256& id,
                                                 const U256& work, const ActiveChainLookup& lookup);

}  // namespace qmar
