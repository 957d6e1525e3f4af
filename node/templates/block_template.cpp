#include "node/templates/block_template.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "common/arith.h"
#include "common/codec.h"
#include "consensus/block_commitments.h"
#include "consensus/filter.h"
#include "consensus/merkle.h"
#include "consensus/merged_seeds.h"
#include "consensus/pow_rules.h"
#include "consensus/rewards.h"
#include "consensus/subsidy.h"
#include "node/chain/add_block.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_error.h"
#include "node/chain/chain_finality.h"
#include "node/chain/coin_views.h"
#include "node/chain/serve_records.h"
#include "node/chain/tip_checks.h"

namespace qmar::templates {

MinerError MinerError::waiting_for_votes(std::uint64_t have, std::uint64_t need) {
  MinerError e(Kind::WaitingForVotes);
  e.m_have = have;
  e.m_need = need;
  return e;
}

MinerError MinerError::chain_state(std::string text) {
  MinerError e(Kind::ChainState);
  e.m_text = std::move(text);
  return e;
}

MinerError MinerError::algorithm_capped(std::uint8_t algo) {
  MinerError e(Kind::AlgorithmCapped);
  e.m_algo = algo;
  return e;
}

MinerError MinerError::unsupported_algorithm(std::uint8_t algo) {
  MinerError e(Kind::UnsupportedAlgorithm);
  e.m_algo = algo;
  return e;
}

std::string MinerError::text() const {
  switch (m_kind) {
    case Kind::HeightTagOverflow: return "block height no longer fits the coinbase height tag";
    case Kind::RewardOverflow: return "reward total overflows";
    case Kind::WaitingForVotes:
      return "waiting for stake votes on the latest block (" + std::to_string(m_have) + " of " +
             std::to_string(m_need) + " so far)";
    case Kind::ChainState: return "could not read chain state: " + m_text;
    case Kind::AlgorithmCapped:
      return "algorithm " + std::to_string(m_algo) +
             " has 40 of the last 100 blocks while the cap is in force; wait, or mine another";
    case Kind::UnsupportedAlgorithm: return "unsupported proof-of-work algorithm " + std::to_string(m_algo);
  }
  return {};
}

TemplateError TemplateError::from(const MinerError& e) {
  TemplateError t;
  t.m_capped = e.kind() == MinerError::Kind::AlgorithmCapped;
  t.m_algo = e.algorithm();
  t.m_text = e.text();
  return t;
}

VoteCollection collect_block_votes(const VoteContext& context, std::uint64_t time) {
  VoteCollection out;
  if (!context.snapshot || !context.params) return out;
  const StakeSnapshot& snapshot = *context.snapshot;
  const std::uint64_t size = vote_committee_size(context.tip_time, time, snapshot.entries.size(), *context.params);
  const std::vector<StakeEntry> committee = draw_vote_committee(snapshot, context.work_hash, size);
  for (std::size_t seat = 0; seat < committee.size(); ++seat) {
    const StakeEntry& stake = committee[seat];
    if (context.burned.contains(stake.finality_key) || context.pooled.empty()) continue;
    const auto vote = std::find_if(context.pooled.begin(), context.pooled.end(), [&](const BlockVote& v) {
      return v.stake == stake.outpoint && v.block == context.tip;
    });
    if (vote == context.pooled.end()) continue;
    if (seat < CANCEL_SEATS && vote->choice == 0) ++out.rejects;
    out.votes.push_back(*vote);
    if (out.votes.size() == TEMPLATE_MAX_VOTES) break;
  }
  return out;
}

TemplateTransactions select_template_transactions(const mempool::Mempool& pool, std::uint64_t byte_budget,
                                                  std::uint64_t signature_budget, const ParallelFor& parallel) {
  TemplateTransactions out;
  // The walk weighs entries by what the rate index holds of them; only the chosen are read.
  std::vector<mempool::RatedEntry> chosen;
  std::uint64_t bytes = 0;
  std::uint64_t signatures = 0;
  const std::uint64_t smallest = pool.smallest_entry_size();
  pool.for_each_by_fee_rate([&](const mempool::RatedEntry& r) {
    // With less room left than the smallest entry needs, the rest of the walk skips them all.
    if (byte_budget - bytes < smallest) return false;
    if (r.size > byte_budget - bytes) return true;
    if (r.stake_outputs > signature_budget - signatures) return true;
    Amount sum = 0;
    if (__builtin_add_overflow(out.fee_sum, r.fee, &sum)) return false;
    chosen.push_back(r);
    out.fee_sum = sum;
    bytes += r.size;
    signatures += r.stake_outputs;
    return true;
  });
  out.transactions.resize(chosen.size());
  out.fees.resize(chosen.size());
  out.identities.resize(chosen.size());
  // Each run of entries also gathers the filter elements of its transactions, as
  // block_filter_elements would read them from the block.
  constexpr std::size_t RUN = 32;
  const std::size_t runs = (chosen.size() + RUN - 1) / RUN;
  std::vector<FilterElements> elements(runs);
  const auto decode = [&](std::size_t run) {
    const std::size_t end = std::min(chosen.size(), (run + 1) * RUN);
    FilterElements& mine = elements[run];
    // The entries lie wherever the heap put them: each would cost a wait for memory twice
    // (the entry, then its bytes). Asking ahead for both lets those waits overlap.
    constexpr std::size_t AHEAD = 8;
    for (std::size_t i = run * RUN; i < std::min(end, run * RUN + AHEAD); ++i) __builtin_prefetch(chosen[i].entry);
    for (std::size_t i = run * RUN; i < end; ++i) {
      if (i + AHEAD < end) __builtin_prefetch(chosen[i + AHEAD].entry);
      if (i + AHEAD / 2 < end) {
        const Bytes& ahead = chosen[i + AHEAD / 2].entry->encoded;
        for (std::size_t at = 0; at < ahead.size(); at += 64) __builtin_prefetch(ahead.data() + at);
      }
      const mempool::RatedEntry& r = chosen[i];
      Transaction& tx = out.transactions[i];
      tx = r.entry->tx();
      out.fees[i] = r.fee;
      out.identities[i] = TxIdentity{*r.txid, r.entry->wtxid, r.size};
      for (const TxOutput& o : tx.outputs)
        if (!o.kind.is_data()) mine.locks.push_back(o.lock);
      for (const TxInput& in : tx.inputs) {
        ByteArray<36>& op = mine.outpoints.emplace_back();
        std::memcpy(op.data(), in.prevout.txid.data(), 32);
        for (int b = 0; b < 4; ++b) op[32 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(in.prevout.index >> (8 * b));
      }
    }
  };
  if (parallel && runs > 1) {
    parallel(runs, decode);
  } else {
    for (std::size_t r = 0; r < runs; ++r) decode(r);
  }
  std::size_t locks = 0;
  std::size_t outpoints = 0;
  for (const FilterElements& e : elements) {
    locks += e.locks.size();
    outpoints += e.outpoints.size();
  }
  // Room for the coinbase's outputs, which the template adds.
  out.filter_elements.locks.reserve(locks + 16);
  out.filter_elements.outpoints.reserve(outpoints);
  for (const FilterElements& e : elements) {
    out.filter_elements.locks.insert(out.filter_elements.locks.end(), e.locks.begin(), e.locks.end());
    out.filter_elements.outpoints.insert(out.filter_elements.outpoints.end(), e.outpoints.begin(), e.outpoints.end());
  }
  return out;
}

namespace {

// An aligned run of 2^k items is a whole subtree of the merkle tree (an odd last node moves up
// unchanged, so the last, shorter run's root is what the tree holds at that level too); the
// runs' roots are then paired level by level as merkle_root pairs its nodes.
constexpr std::size_t MERKLE_RUN = 256;

std::size_t merkle_runs(std::size_t items) { return (items + MERKLE_RUN - 1) / MERKLE_RUN; }

Hash256 merkle_run_root(std::span<const Hash256> items, std::size_t run) {
  const std::size_t begin = run * MERKLE_RUN;
  return merkle_root(items.subspan(begin, std::min(MERKLE_RUN, items.size() - begin)));
}

Hash256 root_of_runs(std::vector<Hash256> level) {
  if (level.empty()) return Hash256::zero();
  while (level.size() > 1) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < level.size(); i += 2, ++out)
      level[out] = i + 1 < level.size() ? merkle_node_hash(level[i], level[i + 1]) : level[i];
    level.resize(out);
  }
  return level[0];
}

}  // namespace

Hash256 spread_merkle_root(std::span<const Hash256> items, const ParallelFor& parallel) {
  std::vector<Hash256> level(merkle_runs(items.size()));
  const auto job = [&](std::size_t r) { level[r] = merkle_run_root(items, r); };
  if (parallel && level.size() > 1) {
    parallel(level.size(), job);
  } else {
    for (std::size_t r = 0; r < level.size(); ++r) job(r);
  }
  return root_of_runs(std::move(level));
}

namespace {

MinerError chain_state(const chain::ChainError& e) { return MinerError::chain_state(e.text()); }

#define QMAR_CHAIN_READ(expr)                                       \
  ({                                                                \
    auto _read = (expr);                                            \
    if (!_read.ok()) return Err{chain_state(_read.error())};        \
    std::move(_read).value();                                       \
  })

std::uint64_t encoded_size_of(const Attestation& a) {
  Encoder e;
  encode_attestation(a, e);
  return e.bytes().size();
}

std::uint64_t encoded_size_of(const Evidence& ev) {
  Encoder e;
  encode_evidence(ev, e);
  return e.bytes().size();
}

}  // namespace

Result<Block, MinerError> build_block_template(chain::Chain& chain, const mempool::Mempool& pool,
                                               const Hash256& payout_lock, std::uint64_t now,
                                               std::span<const BlockVote> votes, std::uint8_t algo,
                                               const FinalityContent& finality) {
  const NetworkParams& params = chain.network();
  const Hash256 tip = chain.tip_id();
  const std::uint64_t height = chain.active.size();

  const ParallelFor parallel = chain::parallel_checks_of(chain);

  const PowWindows windows = QMAR_CHAIN_READ(chain::header_context(chain, tip));
  auto bits = next_required_bits(algo, windows.algos, params);
  if (!bits.ok()) return Err{MinerError::unsupported_algorithm(algo)};

  Hash256 extra;
  if (algo == static_cast<std::uint8_t>(PowAlgorithm::randomx)) {
    const auto seed = chain::ancestor_at_height(chain, tip, native_seed_height(height));
    if (!seed) return Err{chain_state(chain::ChainError::corrupt(chain::corrupt_text::ANCESTOR_MISSING))};
    extra = *seed;
  }

  const std::vector<WindowEntry> recent = chain::collect_recent_headers(chain, tip, 61);
  const std::uint64_t floor = saturating_add(median_time_past(recent), 1);

  const chain::SharedSnapshot snapshot = QMAR_CHAIN_READ(chain::snapshot_for_block(chain, tip));
  const bool voting = QMAR_CHAIN_READ(chain::voting_active_at(chain, tip));
  const chain::IndexEntry* tip_entry = chain.entry(tip);
  const std::uint64_t tip_time = tip_entry ? tip_entry->header.time : 0;
  const Hash256 work_hash = QMAR_CHAIN_READ(chain::voted_block_work_hash(chain, tip));
  const FinalityState tip_state = QMAR_CHAIN_READ(chain::tip_finality_state(chain));

  const bool capped = algorithm_cap_exceeded(algo, windows);
  const std::uint64_t late = saturating_add(tip_time, params.algo_cap_lapse - 1);
  const std::uint64_t earliest = std::max(now, floor);
  const bool pull_back = !capped && late >= floor;
  const auto since_tip = [&](std::uint64_t t) { return t > tip_time ? t - tip_time : 0; };

  std::uint64_t time = earliest;
  VoteCollection chosen;
  if (voting) {
    VoteContext context;
    context.tip_time = tip_time;
    context.snapshot = snapshot;
    context.params = &params;
    context.work_hash = work_hash;
    for (const BlsKey48& k : tip_state.burned_keys) context.burned.insert(k);
    context.pooled = votes;
    context.tip = tip;
    VoteCollection first = collect_block_votes(context, earliest);
    bool pulled = false;
    if (pull_back && earliest > late) {
      VoteCollection second = collect_block_votes(context, late);
      if (second.votes.size() >= TEMPLATE_MIN_VOTES) {
        chosen = std::move(second);
        time = late;
        pulled = true;
      }
    }
    if (!pulled) {
      if (first.votes.size() < TEMPLATE_MIN_VOTES && since_tip(earliest) < params.committee_growth_cap)
        return Err{MinerError::waiting_for_votes(first.votes.size(), TEMPLATE_MIN_VOTES)};
      chosen = std::move(first);
    }
  } else if (pull_back && since_tip(earliest) < 3601 && late < earliest) {
    time = late;
  }
  const bool cancels = voting && chosen.rejects >= CANCEL_REJECTS;

  TemplateTransactions selected;
  bool elements_current = true;  // selected.filter_elements are those of selected.transactions
  if (!cancels) {
    std::uint64_t finality_bytes = 0;
    for (const Attestation& a : finality.attestations) finality_bytes = saturating_add(finality_bytes, encoded_size_of(a));
    std::uint64_t evidence_checks = 0;
    for (const Evidence& ev : finality.evidence) {
      finality_bytes = saturating_add(finality_bytes, encoded_size_of(ev));
      evidence_checks = saturating_add(evidence_checks, saturating_add(ev.proofs.size(), 2));
    }
    const std::uint64_t byte_budget = finality_bytes > TEMPLATE_BYTE_BUDGET ? 0 : TEMPLATE_BYTE_BUDGET - finality_bytes;
    std::uint64_t signature_budget = params.block_signature_budget > finality.attestations.size()
                                         ? params.block_signature_budget - finality.attestations.size()
                                         : 0;
    signature_budget = signature_budget > evidence_checks ? signature_budget - evidence_checks : 0;
    selected = select_template_transactions(pool, byte_budget, signature_budget, parallel);
  }

  if (!selected.transactions.empty()) {
    std::optional<chain::TemplateVotes> template_votes;
    if (voting) template_votes = chain::TemplateVotes{chosen.votes, time};
    const std::set<Hash256> failing =
        QMAR_CHAIN_READ(chain::check_transactions_on_tip(chain, template_votes, selected.transactions));
    if (!failing.empty()) {
      TemplateTransactions kept;
      kept.fee_sum = selected.fee_sum;
      elements_current = false;
      for (std::size_t i = 0; i < selected.transactions.size(); ++i) {
        if (!failing.contains(selected.identities[i].txid)) {
          kept.transactions.push_back(std::move(selected.transactions[i]));
          kept.fees.push_back(selected.fees[i]);
          kept.identities.push_back(selected.identities[i]);
          continue;
        }
        if (kept.fee_sum < selected.fees[i]) return Err{MinerError::reward_overflow()};
        kept.fee_sum -= selected.fees[i];
      }
      selected = std::move(kept);
    }
  }

  const RewardPlan plan = QMAR_CHAIN_READ(chain::template_staking_reward(chain, chosen.votes, cancels));
  const Amount finder = scale_finder_reward(plan, block_subsidy(height, params).finder);
  Amount total = 0;
  if (__builtin_add_overflow(finder, selected.fee_sum, &total)) return Err{MinerError::reward_overflow()};
  const FundShares shares = split_fund_shares(total);
  Amount voter_cut = 0;
  if (__builtin_mul_overflow(plan.fund_cut, static_cast<Amount>(plan.shares.size()), &voter_cut))
    return Err{MinerError::reward_overflow()};
  Amount to_dev = 0;
  Amount to_pool = 0;
  if (__builtin_add_overflow(shares.dev, voter_cut, &to_dev) || __builtin_add_overflow(shares.lp, voter_cut, &to_pool))
    return Err{MinerError::reward_overflow()};

  Transaction coinbase;
  coinbase.version = 2;
  coinbase.outputs.push_back(TxOutput{to_dev, params.dev_fund_lock, OutputKind::pay()});
  coinbase.outputs.push_back(TxOutput{to_pool, params.liquidity_pool_lock, OutputKind::pay()});
  for (const VoterOutput& v : voter_reward_outputs(plan)) coinbase.outputs.push_back(TxOutput{v.amount, v.lock, OutputKind::pay()});
  if (shares.rest > 0) coinbase.outputs.push_back(TxOutput{shares.rest, payout_lock, OutputKind::pay()});
  if (height > UINT32_MAX) return Err{MinerError::height_tag_overflow()};
  coinbase.lock = static_cast<std::uint32_t>(height);

  if (capped && time < saturating_add(tip_time, params.algo_cap_lapse)) return Err{MinerError::algorithm_capped(algo)};

  Block block;
  block.transactions.reserve(selected.transactions.size() + 1);
  block.transactions.push_back(std::move(coinbase));
  for (Transaction& tx : selected.transactions) block.transactions.push_back(std::move(tx));
  if (voting) block.votes = std::move(chosen.votes);
  block.attestations = finality.attestations;
  if (!cancels) block.evidence = finality.evidence;
  block.header.version = chain::template_version_at(chain, height);
  block.header.parent = tip;
  block.header.extra = extra;
  block.header.time = time;
  block.header.nonce = 0;
  block.header.bits = *bits;
  block.header.algo = algo;

  {
    std::vector<TxIdentity> identities;
    identities.reserve(block.transactions.size());
    const Transaction& cb = block.transactions[0];
    identities.push_back(TxIdentity{txid(cb), wtxid(cb), tx_size(cb)});
    identities.insert(identities.end(), selected.identities.begin(), selected.identities.end());
    const CheckedBlockView view(block, std::move(identities));
    const std::vector<Hash256> leaves = block_merkle_leaves(view, stake_changes_of_block(view));
    const Hash256 parent_filter_root = tip_entry ? tip_entry->header.filter_root : Hash256();
    FilterElements& elements = selected.filter_elements;
    if (elements_current) {
      for (const TxOutput& o : block.transactions[0].outputs)
        if (!o.kind.is_data()) elements.locks.push_back(o.lock);
    }
    // The filter is one job and the merkle root's subtrees the others: the two roots read the
    // block and nothing of each other.
    Hash256 merkle;
    Hash256 filter;
    const auto filter_job = [&] {
      filter = elements_current
                   ? chain_filter_root(filter_hash(build_filter_from_elements(block.header.parent, elements)),
                                       parent_filter_root)
                   : filter_root(block, parent_filter_root);
    };
    if (parallel && block.transactions.size() > 64) {
      // One batch: the filter first, so that the longest job starts at once.
      std::vector<Hash256> subtrees(merkle_runs(leaves.size()));
      parallel(1 + subtrees.size(), [&](std::size_t j) {
        if (j == 0) return filter_job();
        subtrees[j - 1] = merkle_run_root(leaves, j - 1);
      });
      merkle = root_of_runs(std::move(subtrees));
    } else {
      filter_job();
      merkle = merkle_root(leaves);
    }
    block.header.merkle_root = merkle;
    block.header.filter_root = filter;
  }
  block.header.stake_root = QMAR_CHAIN_READ(chain::stake_root_for_template(chain, block, height));
  return block;
}

}  // namespace qmar::templates
