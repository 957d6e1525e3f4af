/*
 * Checks a block's contents, its header and its coinbase against the consensus rules and returns
 * the first broken rule as a BlockError. The contents checks can do their hashing and transaction
 * checks as a batch of jobs, but the results go to one shared function that reads them in a fixed
 * order, so the error does not depend on which job ends first. Header checks settle the context
 * rules before any proof-of-work hash is asked for. The coinbase is checked separately, from a
 * total and a reward plan the caller supplies.
 */
#include "consensus/block_check.h"

#include <optional>
#include <vector>

#include "common/amount.h"
#include "common/arith.h"
#include "consensus/block_commitments.h"
#include "consensus/filter.h"
#include "consensus/merged_seeds.h"
#include "consensus/merkle.h"
#include "consensus/tx_check.h"

namespace qmar {

namespace {

using BK = BlockError::Kind;

bool is_zero(const Hash256& h) { return h == Hash256{}; }

}  // namespace

// Comparing each type with the one before it is enough to refuse both wrong order and duplicates:
// types 3, 7, 7 fail at the third entry. An empty list passes.
Status<BlockError> check_block_extensions(std::span<const BlockExtension> extensions) {
  if (extensions.size() > MAX_BLOCK_EXTENSIONS) return Err{BlockError(BK::BadExtensions)};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    // Saturating, so a huge sum stays above the limit instead of wrapping round to a small number
    // that would pass.
    total = saturating_add(total, extensions[i].data.size());
    if (i > 0 && extensions[i].ext_type <= extensions[i - 1].ext_type) return Err{BlockError(BK::BadExtensions)};
  }
  if (total > MAX_BLOCK_EXTENSION_TOTAL) return Err{BlockError(BK::BadExtensions)};
  return {};
}

Status<BlockError> check_block_contents(const Block& block, const Hash256& parent_filter_root) {
  return check_block_contents(CheckedBlockView(block), parent_filter_root);
}

namespace {

// The rules after the stake-change counts, in their order. `filter` and `checked` (the
// transactions' own verdicts, block order) are what a batch worked out ahead, or nothing
// to work them out here.
Status<BlockError> contents_after_counts(const CheckedBlockView& view, const Hash256& parent_filter_root,
                                         const Hash256& merkle,
                                         const std::optional<Hash256>& filter, std::vector<Status<TxError>>* checked) {
  const Block& block = view.block();
  if (merkle != block.header.merkle_root) return Err{BlockError(BK::BadMerkleRoot)};
  QMAR_CHECK(check_block_extensions(block.extensions));
  if ((filter ? *filter : filter_root(block, parent_filter_root)) != block.header.filter_root)
    return Err{BlockError(BK::BadFilterRoot)};
  // Both callers have already refused an empty block, which this access to transaction 0 relies
  // on.
  if (!block.transactions[0].is_coinbase()) return Err{BlockError(BK::MissingCoinbase)};
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    const Transaction& tx = block.transactions[i];
    // Tested before the transaction's own verdict, so a second coinbase is reported as such even
    // if it would also fail check_transaction.
    if (i > 0 && tx.is_coinbase()) return Err{BlockError::tx(i, view.txid(i), TxError(TxError::Kind::UnexpectedCoinbase))};
    // A verdict worked out ahead is moved out, so the vector can be read only once.
    auto r = checked ? std::move((*checked)[i]) : check_transaction(tx, view.tx(i).size);
    if (!r.ok()) return Err{BlockError::tx(i, view.txid(i), r.error())};
  }
  return {};
}

// The limit holds for each list alone, not for their sum: 27,000 unbonding inputs beside 27,000
// new stakes pass, 27,001 in one list fail. decode_stake_changes has the same limit, so the lists
// of a block that passes here can be decoded again.
bool too_many_stake_changes(const StakeChanges& changes) {
  return changes.unbonding_inputs.size() > MAX_STAKE_CHANGE_ITEMS || changes.new_stakes.size() > MAX_STAKE_CHANGE_ITEMS ||
         changes.record_txids.size() > MAX_STAKE_CHANGE_ITEMS;
}

}  // namespace

Status<BlockError> check_block_contents(const CheckedBlockView& view, const Hash256& parent_filter_root,
                                        const ParallelFor& parallel) {
  const Block& block = view.block();
  if (block.transactions.empty()) return Err{BlockError(BK::Empty)};
  if (view.size_without_proof() > MAX_BLOCK_SIZE) return Err{BlockError(BK::TooLarge)};
  const StakeChanges changes = stake_changes_of_block(view);
  if (too_many_stake_changes(changes)) return Err{BlockError(BK::TooManyStakeChanges)};
  if (!parallel) {
    return contents_after_counts(view, parent_filter_root, merkle_root(block_merkle_leaves(view, changes)),
                                 std::nullopt, nullptr);
  }
  // With workers, the two roots are worked out beside the transactions' own checks (first,
  // so that neither is left to the end of the batch); every verdict is still read in the
  // order above.
  std::vector<Status<TxError>> checked(block.transactions.size());
  Hash256 merkle;
  Hash256 filter;
  // Jobs 0 and 1 are the roots and job i checks transaction i - 2, so 3 transactions make 5 jobs
  // and job 4 checks the last. Each job writes only its own variable or slot, so they need no
  // lock, but parallel must not return before all have ended, as the results are read right after.
  parallel(block.transactions.size() + 2, [&](std::size_t i) {
    if (i == 0) {
      merkle = merkle_root(block_merkle_leaves(view, changes));
    } else if (i == 1) {
      filter = filter_root(block, parent_filter_root);
    } else {
      checked[i - 2] = check_transaction(block.transactions[i - 2], view.tx(i - 2).size);
    }
  });
  return contents_after_counts(view, parent_filter_root, merkle, filter, &checked);
}

Result<CheckedContents, BlockError> identify_and_check_block_contents(const Block& block,
                                                                      const Hash256& parent_filter_root,
                                                                      const ParallelFor& parallel) {
  if (block.transactions.empty()) return Err{BlockError(BK::Empty)};
  const std::size_t n = block.transactions.size();
  CheckedContents out;
  out.identities.resize(n);
  out.keys = ParsedWitnessKeys(block);
  std::vector<Status<TxError>> checked(n);
  Hash256 filter;
  // Each job hashes one transaction and checks it, parsing its keys into their slots; the
  // filter root needs no hash of the batch and goes first. Every verdict is read below in
  // the order of the serial check, so the first rule broken still decides.
  const auto job = [&](std::size_t i) {
    if (i == 0) {
      filter = filter_root(block, parent_filter_root);
      return;
    }
    const Transaction& tx = block.transactions[i - 1];
    out.identities[i - 1] = identify_transaction(tx);
    const KeyValidity record = out.keys.recorder(tx, i - 1);
    checked[i - 1] = check_transaction(tx, out.identities[i - 1].size, &record);
  };
  if (parallel) {
    parallel(n + 1, job);
  } else {
    for (std::size_t i = 0; i <= n; ++i) job(i);
  }
  const CheckedBlockView view(block, out.identities);
  // The limits come after the batch because the view needs the identities the jobs filled in. They
  // are still tested before any verdict in checked is read, so TooLarge wins over a failed
  // transaction.
  if (view.size_without_proof() > MAX_BLOCK_SIZE) return Err{BlockError(BK::TooLarge)};
  const StakeChanges changes = stake_changes_of_block(view);
  if (too_many_stake_changes(changes)) return Err{BlockError(BK::TooManyStakeChanges)};
  // The merkle root is not one of the jobs, since its leaves need every transaction's witness id
  // and the stake changes.
  QMAR_CHECK(contents_after_counts(view, parent_filter_root, merkle_root(block_merkle_leaves(view, changes)),
                                   filter, &checked));
  return out;
}

Status<BlockError> check_header_context(const BlockHeader& header, const Hash256& expected_parent,
                                        const HeaderCheckContext& ctx, std::uint64_t now,
                                        const NetworkParams& params) {
  return check_header_context(header, expected_parent, ctx.recent, ctx.windows, ctx.expected_seed, now, params);
}

Status<BlockError> check_header_context(const BlockHeader& header, const Hash256& expected_parent,
                                        std::span<const WindowEntry> recent, const PowWindows& windows,
                                        const Hash256& expected_seed, std::uint64_t now,
                                        const NetworkParams& params) {
  if (header.parent != expected_parent) return Err{BlockError(BK::WrongParent)};
  const std::uint64_t height = windows.height;
  // One format is accepted at each height: with version5_height at 100, a header at 99 must have
  // format 4 and one at 100 format 5.
  const std::uint8_t format = height < params.version5_height ? HEADER_FORMAT_4 : HEADER_FORMAT_5;
  if (header_format(header.version) != format) return Err{BlockError::bad_version(header.version)};
  if (header.algo > MAX_POW_ALGO) return Err{BlockError::bad_algo(header.algo)};
  const auto algo = static_cast<PowAlgorithm>(header.algo);
  if ((algo == PowAlgorithm::sha256d || algo == PowAlgorithm::scrypt) && !is_zero(header.extra)) {
    return Err{BlockError(BK::BadExtraField)};
  }
  const std::uint32_t required = QMAR_TRY(next_required_bits(header.algo, windows.algos, params));
  if (header.bits != required) return Err{BlockError::wrong_bits(header.bits, required)};
  if (header.time <= median_time_past(recent)) return Err{BlockError(BK::TimeTooOld)};
  // The latest time allowed is itself accepted: with now at 1,000 and max_future_time at 60, a
  // time of 1,060 passes and 1,061 fails. Saturating keeps a very large now from wrapping to a
  // tiny limit.
  const std::uint64_t latest = saturating_add(now, params.max_future_time);
  if (header.time > latest) return Err{BlockError(BK::TimeTooNew)};
  QMAR_CHECK(check_algorithm_cap(header.algo, header.time, recent, windows, params));
  // The expected seed is accepted as it is; only a different one has to pass as a merged seed for
  // this height.
  if (algo == PowAlgorithm::randomx && header.extra != expected_seed) {
    QMAR_CHECK(check_merged_seed(windows.seeds, header.extra, height));
  }
  return {};
}

Result<Hash256, BlockError> check_header(const BlockHeader& header, const PowProof& proof,
                                         const Hash256& expected_parent, const HeaderCheckContext& ctx,
                                         std::uint64_t now, PowHasher& hasher, const NetworkParams& params) {
  // Run first so that a header breaking a context rule never reaches the hasher.
  QMAR_CHECK(check_header_context(header, expected_parent, ctx, now, params));
  return check_pow_proof(header, proof, ctx.windows.height, ctx.expected_seed, ctx.windows.seeds, hasher, params);
}

// Outputs are matched by position: dev fund, liquidity pool, the plan's voters, then the finder's.
// With a total of 1,000,000, each fund's own share is 5,000 and the finder's part 990,000. If
// fund_cut is 10 and the plan has 3 shares, each fund output must be 5,030, while the finder's
// part stays 990,000.
Status<BlockError> check_coinbase(const Transaction& coinbase, std::uint64_t height, Amount total,
                                  const NetworkParams& params, const RewardPlan& plan) {
  if (coinbase.lock != height) return Err{BlockError(BK::BadCoinbaseHeight)};
  const Amount dev = mul_div(total, DEV_FUND_PER_1000, 1000).value_or(0);
  const Amount lp = mul_div(total, LP_FUND_PER_1000, 1000).value_or(0);
  const Amount finder = total >= dev + lp ? total - dev - lp : 0;
  const auto& outs = coinbase.outputs;
  if (outs.size() < 2) return Err{BlockError(BK::MissingFundOutputs)};

  const std::optional<Amount> fund_cut = checked_mul(plan.fund_cut, plan.shares.size());
  if (!fund_cut) return Err{BlockError(BK::RewardOverflow)};
  const std::optional<Amount> dev_sum = checked_add(dev, *fund_cut);
  const std::optional<Amount> lp_sum = checked_add(lp, *fund_cut);
  if (!dev_sum || !lp_sum) return Err{BlockError(BK::RewardOverflow)};
  const Amount dev_total = *dev_sum, lp_total = *lp_sum;
  if (outs[0].lock != params.dev_fund_lock || outs[0].amount != dev_total) return Err{BlockError(BK::BadDevFundOutput)};
  if (outs[1].lock != params.liquidity_pool_lock || outs[1].amount != lp_total) {
    return Err{BlockError(BK::BadLpOutput)};
  }
  const std::vector<VoterOutput> voters = voter_reward_outputs(plan);
  // The subtraction cannot go below zero, since fewer than 2 outputs were refused above.
  if (outs.size() - 2 < voters.size()) return Err{BlockError(BK::BadStakingOutputs)};
  for (std::size_t i = 0; i < voters.size(); ++i) {
    if (outs[2 + i].lock != voters[i].lock || outs[2 + i].amount != voters[i].amount) {
      return Err{BlockError(BK::BadStakingOutputs)};
    }
  }
  for (const TxOutput& o : outs) {
    if (!o.kind.is_pay()) return Err{BlockError(BK::BadCoinbaseOutputKind)};
  }
  const std::size_t first_finder = 2 + voters.size();
  for (std::size_t i = first_finder; i < outs.size(); ++i) {
    if (outs[i].amount == 0) return Err{BlockError(BK::BadFinderOutputs)};
  }
  Amount paid = 0;
  for (std::size_t i = first_finder; i < outs.size(); ++i) {
    const std::optional<Amount> sum = checked_add(paid, outs[i].amount);
    if (!sum) return Err{BlockError(BK::RewardOverflow)};
    paid = *sum;
  }
  // Paying less than the finder's part fails just like paying more. With no finder outputs paid is
  // 0, which passes only when the finder's part is 0 too.
  if (paid != finder) return Err{BlockError(BK::BadFinderOutputs)};
  return {};
}

Result<U256, BlockError> normalized_block_work(const Block& block, const BlockHeader& parent,
                                               std::uint64_t parent_height, const PowWindows& windows,
                                               const NetworkParams& params) {
  return normalized_header_work(block.header, parent, parent_height, windows, params);
}

}  // namespace qmar
