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

// The context past a header that passed: `next` is the windows with the header pushed.
void step_past(BranchContext& ctx, PowWindows next, const BlockHeader& header, const Hash256& id, const U256& work) {
  const std::uint64_t height = ctx.last_height + 1;
  ctx.windows = std::move(next);
  ctx.recent.push_back(WindowEntry{header.time, header.bits, header.algo});
  if (ctx.recent.size() > BRANCH_RECENT_ENTRIES) ctx.recent.erase(ctx.recent.begin());
  if (height % NATIVE_SEED_INTERVAL == 0) ctx.branch_seeds[height] = id;
  ctx.work += U512(work);
  ctx.last_header = header;
  ctx.last_id = id;
  ctx.last_height = height;
  ++ctx.count;
}

}  // namespace

Result<U256, BlockError> check_branch_header_of_id(BranchContext& ctx, const BlockHeader& header, const Hash256& id,
                                                   std::uint64_t now, const NetworkParams& params,
                                                   const ActiveChainLookup& lookup) {
  const Hash256 seed = QMAR_TRY(branch_native_seed(ctx, lookup));
  HeaderCheckContext hc{ctx.recent, ctx.windows, seed};
  QMAR_CHECK(check_header_context(header, ctx.last_id, hc, now, params));
  const U256 w = QMAR_TRY(normalized_header_work(header, ctx.last_header, ctx.last_height, ctx.windows, params));
  PowWindows next = ctx.windows;
  QMAR_CHECK(push_window_block(next, header, ctx.last_height + 1, seed));
  step_past(ctx, std::move(next), header, id, w);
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
  PowWindows next = ctx.windows;
  QMAR_CHECK(push_window_block(next, header, ctx.last_height + 1, seed));
  step_past(ctx, std::move(next), header, id, work);
  return {};
}

}  // namespace qmar
