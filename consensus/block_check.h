// The block rules that need no chain state beyond what the caller hands in: the
// context-free checks of a block's contents, the checks of a header against its parent and
// the recent blocks, the proof of work through the caller's hasher, the extension area, the
// coinbase's outputs and a block's normalised work. Each reports the first rule broken.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/amount.h"
#include "common/hash.h"
#include "common/result.h"
#include "common/uint256.h"
#include "consensus/block.h"
#include "consensus/checked_block.h"
#include "consensus/errors.h"
#include "consensus/params.h"
#include "consensus/pow_check.h"
#include "consensus/pow_rules.h"
#include "consensus/rewards.h"
#include "consensus/witness_keys.h"

namespace qmar {

inline constexpr std::uint64_t MAX_BLOCK_SIZE = 1'000'000;  // without the proof of work
inline constexpr std::size_t MAX_BLOCK_EXTENSION_TOTAL = 65'536;
inline constexpr std::uint64_t DEV_FUND_PER_1000 = 5;
inline constexpr std::uint64_t LP_FUND_PER_1000 = 5;

// At most 8 extensions with at most 65,536 data bytes in all, types strictly ascending.
Status<BlockError> check_block_extensions(std::span<const BlockExtension> extensions);

// Size, stake-change counts, merkle root, extensions, filter root, the coinbase's place and
// check_transaction of every transaction, in that order.
Status<BlockError> check_block_contents(const Block& block, const Hash256& parent_filter_root);
// The same over a view of the block, reading its transaction ids and sizes from there. With
// `parallel`, the transactions' own checks run through it first; the verdict is the same,
// since the first failing transaction in block order still decides.
Status<BlockError> check_block_contents(const CheckedBlockView& view, const Hash256& parent_filter_root,
                                        const ParallelFor& parallel = {});

// What the contents check of a block worked out besides its verdict: each transaction's
// identity (for its CheckedBlockView) and the witness keys it parsed.
struct CheckedContents {
  std::vector<TxIdentity> identities;  // block order
  ParsedWitnessKeys keys;
};
// check_block_contents of a block not yet viewed, with its transactions hashed in the same
// batch as their own checks (one job each, through `parallel` when it is given) and their
// witness keys kept as those checks parsed them. The verdict is check_block_contents's.
Result<CheckedContents, BlockError> identify_and_check_block_contents(const Block& block,
                                                                      const Hash256& parent_filter_root,
                                                                      const ParallelFor& parallel = {});

// Parent, format, algorithm, extra field, bits, time against the median and the clock, the
// algorithm cap, and a merged RandomX seed.
Status<BlockError> check_header_context(const BlockHeader& header, const Hash256& expected_parent,
                                        const HeaderCheckContext& ctx, std::uint64_t now,
                                        const NetworkParams& params);
// The same check on a context's parts where they are kept (a branch's running windows),
// so that no copy of the windows is made for each header.
Status<BlockError> check_header_context(const BlockHeader& header, const Hash256& expected_parent,
                                        std::span<const WindowEntry> recent, const PowWindows& windows,
                                        const Hash256& expected_seed, std::uint64_t now,
                                        const NetworkParams& params);

// check_header_context, then check_pow_proof; the proof-of-work hash on success.
Result<Hash256, BlockError> check_header(const BlockHeader& header, const PowProof& proof,
                                         const Hash256& expected_parent, const HeaderCheckContext& ctx,
                                         std::uint64_t now, PowHasher& hasher, const NetworkParams& params);

// The coinbase of a block at `height` whose coinbase total (the finder's scaled subsidy
// share plus all fees) is `total`: the height in its lock, the dev-fund and liquidity-pool
// outputs, the voter outputs of the plan, payments only, then the finder outputs.
Status<BlockError> check_coinbase(const Transaction& coinbase, std::uint64_t height, Amount total,
                                  const NetworkParams& params, const RewardPlan& plan);

// What the block adds to chain work on top of its parent's.
Result<U256, BlockError> normalized_block_work(const Block& block, const BlockHeader& parent,
                                               std::uint64_t parent_height, const PowWindows& windows,
                                               const NetworkParams& params);

}  // namespace qmar
