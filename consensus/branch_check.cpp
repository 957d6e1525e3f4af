#include "consensus/branch_check.h"

#include "consensus/block_check.h"
#include "consensus/merged_seeds.h"

namespace qmar {

namespace {

BlockError unknown_seed() { return BlockError::pow_engine("a native seed below the fork is unknown"); }

}  // namespace

BranchContext new_branch_context(const BlockHeader& fork_header, const Hash256& fork_id, std::uint64_t fork_height,
                                 const PowWindows& windows, std::vector<WindowEntry> recent) {
  BranchContext ctx;
  ctx.windows = windows;
  if (recent.size() > BRANCH_RECENT_ENTRIES) recent.erase(recent.begin(), recent.end() - BRANCH_RECENT_ENTRIES);
  ctx.recent = std::move(recent);
  ctx.fork_height = fork_height;
  ctx.last_header = fork_header;
  ctx.last_id = fork_id;
  ctx.last_height = fork_height;
  return ctx;
}

Result<Hash256, BlockError> branch_native_seed(const BranchContext& ctx, const ActiveChainLookup& lookup) {
  // No branch reaches the last height; refuse rather than wrap.
  if (ctx.last_height == UINT64_MAX) return Err{unknown_seed()};
  const std::uint64_t s = native_seed_height(ctx.last_height + 1);
  std::optional<Hash256> seed;
  if (s > ctx.fork_height) {
    auto it = ctx.branch_seeds.find(s);
    if (it != ctx.branch_seeds.end()) seed = it->second;
  } else if (lookup) {
    seed = lookup(s);
  }
  if (!seed) return Err{unknown_seed()};
  return *seed;
}

Result<Hash256, BlockError> check_branch_header_pow(const BranchContext& ctx, const BlockHeader& header,
                                                    const PowProof& proof, PowHasher& hasher,
                                                    const NetworkParams& params, const ActiveChainLookup& lookup) {
  const Hash256 seed = QMAR_TRY(branch_native_seed(ctx, lookup));
  return check_pow_proof(header, proof, ctx.windows.height, seed, ctx.windows.seeds, hasher, params);
}

namespace {

// The context past a header that passed, its windows already pushed past it.
void step_past(BranchContext& ctx, const BlockHeader& header, const Hash256& id, const U256& work) {
  const std::uint64_t height = ctx.last_height + 1;
  ctx.recent.push_back(WindowEntry{header.time, header.bits, header.algo});
  if (ctx.recent.size() > BRANCH_RECENT_ENTRIES) ctx.recent.erase(ctx.recent.begin());
  if (height % NATIVE_SEED_INTERVAL == 0) ctx.branch_seeds[height] = id;
  ctx.work += U512(work);
  ctx.last_header = header;
  ctx.last_id = id;
  ctx.last_height = height;
  ++ctx.count;
}

// push_window_block on the context's own windows. Its only refusals that come after it has
// changed them are of the algorithm byte, so that is refused first: a header refused here
// leaves the windows as they were.
Status<BlockError> push_in_place(PowWindows& windows, const BlockHeader& header, std::uint64_t h,
                                 const Hash256& seed) {
  if (header.algo > MAX_POW_ALGO) return Err{BlockError::bad_algo(header.algo)};
  return push_window_block(windows, header, h, seed);
}

}  // namespace

Result<U256, BlockError> check_branch_header_of_id(BranchContext& ctx, const BlockHeader& header, const Hash256& id,
                                                   std::uint64_t now, const NetworkParams& params,
                                                   const ActiveChainLookup& lookup) {
  const Hash256 seed = QMAR_TRY(branch_native_seed(ctx, lookup));
  // The checks read the context where it is kept: a branch of 2,000 headers would otherwise
  // copy its windows (four algorithms' 101 entries, the recent algorithms and the seeds)
  // twice a header.
  QMAR_CHECK(check_header_context(header, ctx.last_id, ctx.recent, ctx.windows, seed, now, params));
  const U256 w = QMAR_TRY(normalized_header_work(header, ctx.last_header, ctx.last_height, ctx.windows, params));
  QMAR_CHECK(push_in_place(ctx.windows, header, ctx.last_height + 1, seed));
  step_past(ctx, header, id, w);
  return w;
}

Result<U256, BlockError> check_branch_header(BranchContext& ctx, const BlockHeader& header,
                                             const Hash256& proof_digest, std::uint64_t now,
                                             const NetworkParams& params, const ActiveChainLookup& lookup) {
  return check_branch_header_of_id(ctx, header, block_id_from_parts(header, proof_digest), now, params, lookup);
}

Status<BlockError> advance_checked_branch_header(BranchContext& ctx, const BlockHeader& header, const Hash256& id,
                                                 const U256& work, const ActiveChainLookup& lookup) {
  const Hash256 seed = QMAR_TRY(branch_native_seed(ctx, lookup));
  QMAR_CHECK(push_in_place(ctx.windows, header, ctx.last_height + 1, seed));
  step_past(ctx, header, id, work);
  return {};
}

}  // namespace qmar
