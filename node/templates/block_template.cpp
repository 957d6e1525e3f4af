#include "node/templates/block_template.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/arith.h"
#include "common/codec.h"
#include "consensus/block_commitments.h"
#include "consensus/filter.h"
#include "consensus/hash_sort.h"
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
#include "node/chain/signature_pool.h"
#include "node/chain/tip_checks.h"
#include "node/templates/early_workers.h"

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

namespace {

// The entries a template takes, in the pool's fee-rate order.
struct Walk {
  std::vector<mempool::RatedEntry> chosen;
  Amount fee_sum = 0;
};

Walk walk_pool(const mempool::Mempool& pool, std::uint64_t byte_budget, std::uint64_t signature_budget) {
  // The walk weighs entries by what the rate index holds of them; only the chosen are read.
  Walk out;
  std::uint64_t bytes = 0;
  std::uint64_t signatures = 0;
  const std::uint64_t smallest = pool.smallest_entry_size();
  // No entry is smaller than the smallest, so the walk takes at most this many: room for them
  // all at once, where growing the list as it fills copied it a dozen times over.
  if (smallest > 0) out.chosen.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(pool.size(), byte_budget / smallest)));
  pool.for_each_by_fee_rate([&](const mempool::RatedEntry& r) {
    // With less room left than the smallest entry needs, the rest of the walk skips them all.
    if (byte_budget - bytes < smallest) return false;
    if (r.size > byte_budget - bytes) return true;
    if (r.stake_outputs > signature_budget - signatures) return true;
    Amount sum = 0;
    if (__builtin_add_overflow(out.fee_sum, r.fee, &sum)) return false;
    out.chosen.push_back(r);
    out.fee_sum = sum;
    bytes += r.size;
    signatures += r.stake_outputs;
    return true;
  });
  return out;
}

// The merkle tree's leaves are the coinbase, the chosen transactions, then the block's
// commitments. An aligned subtree of chosen transactions alone needs nothing else, so those
// are hashed beside the decoding, and the end only hashes the edges that hold the coinbase or
// the commitments.
//
// A subtree is a job of its own, and the batch ends with its slowest job: a subtree of 256
// leaves took 130 to 200 us, as long as a whole batch shared evenly over fifteen threads
// (3.7 ms of jobs), so a thread whose core ran slowed for it held the batch up by most of
// its length. Subtrees of 64 leaves take 40 to 110 us and keep the longest job well inside
// the batch; the few more roots above them cost some sixty node hashes at the end.
constexpr std::size_t SUBTREE_LEAVES = 64;

struct LeafBlock {
  std::size_t first = 0;  // leaf index
  std::size_t count = 0;  // a power of two
};

// The aligned blocks of at most SUBTREE_LEAVES leaves that [first, end) falls into, each as
// long as its alignment allows, in order.
std::vector<LeafBlock> aligned_blocks(std::size_t first, std::size_t end) {
  std::vector<LeafBlock> out;
  while (first < end) {
    std::size_t count = SUBTREE_LEAVES;
    while (first % count != 0 || first + count > end) count /= 2;
    out.push_back(LeafBlock{first, count});
    first += count;
  }
  return out;
}

// The root over `leaf_count` leaves (`leaf(i)` the i-th item, as merkle_root takes them), given
// the subtree roots of `blocks` (aligned, each whole within the leaves) in `roots`. An odd last
// node moves up unchanged, as merkle_root pairs its nodes.
template <class Leaf>
Hash256 merkle_root_from_blocks(std::size_t leaf_count, const Leaf& leaf, std::span<const LeafBlock> blocks,
                                std::span<const Hash256> roots) {
  if (leaf_count == 0) return Hash256::zero();
  const auto node = [&](const auto& self, std::size_t first, std::size_t count) -> std::optional<Hash256> {
    if (first >= leaf_count) return std::nullopt;
    const auto at = std::lower_bound(blocks.begin(), blocks.end(), first,
                                     [](const LeafBlock& b, std::size_t f) { return b.first < f; });
    if (at != blocks.end() && at->first == first && at->count == count)
      return roots[static_cast<std::size_t>(at - blocks.begin())];
    if (count == 1) return merkle_leaf_hash(leaf(first));
    const std::optional<Hash256> left = self(self, first, count / 2);
    const std::optional<Hash256> right = self(self, first + count / 2, count / 2);
    return right ? merkle_node_hash(*left, *right) : *left;
  };
  return *node(node, 0, std::bit_ceil(leaf_count));
}

// The filter's hashes are sorted in parts by their top bits, each part on its own: a part
// holds the hashes below the next part's, so the parts laid end to end are the whole list in
// order, and the workers can sort them side by side.
constexpr unsigned PART_BITS = 5;
constexpr std::size_t PARTS = std::size_t{1} << PART_BITS;

// How many times a part's job checks for the last runs' end before it sleeps on it (about
// 100 microseconds on the processors this runs on, a pause taking some 25 ns).
constexpr int SORT_SPINS = 4000;

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

std::size_t part_of(std::uint64_t hash) { return static_cast<std::size_t>(hash >> (64 - PART_BITS)); }

// Some hashes grouped by part: the part p's are at [starts[p], starts[p + 1]).
struct HashesByPart {
  std::vector<HashedFilterElement> hashes;
  std::array<std::uint32_t, PARTS + 1> starts{};

  std::span<const HashedFilterElement> part(std::size_t p) const {
    return std::span<const HashedFilterElement>(hashes).subspan(starts[p], starts[p + 1] - starts[p]);
  }
};

HashesByPart group_by_part(std::span<const HashedFilterElement> in) {
  HashesByPart out;
  for (const HashedFilterElement& e : in) ++out.starts[part_of(e.hash) + 1];
  for (std::size_t p = 1; p <= PARTS; ++p) out.starts[p] += out.starts[p - 1];
  out.hashes.resize(in.size());
  std::array<std::uint32_t, PARTS> at;
  std::copy(out.starts.begin(), out.starts.end() - 1, at.begin());
  for (const HashedFilterElement& e : in) out.hashes[at[part_of(e.hash)]++] = e;
  return out;
}

// The hashes of one part from every group, ordered by hash. The hashes are uniform, so the
// bits below the part's spread them evenly over buckets of a few each: a counting pass, a
// scatter and an insertion sort of each bucket cost a few steps per element, without the
// mispredicted branches of merging or of a comparison sort.
std::vector<HashedFilterElement> sort_part(std::span<const HashesByPart> groups, std::size_t p) {
  std::size_t total = 0;
  for (const HashesByPart& g : groups) total += g.starts[p + 1] - g.starts[p];
  if (total == 0) return {};
  const unsigned bits = std::clamp(static_cast<unsigned>(std::bit_width(total)), 4u, 19u) - 3;
  const auto bucket = [&](std::uint64_t hash) { return static_cast<std::size_t>((hash << PART_BITS) >> (64 - bits)); };
  std::vector<std::uint32_t> starts((std::size_t{1} << bits) + 1, 0);
  for (const HashesByPart& g : groups)
    for (const HashedFilterElement& e : g.part(p)) ++starts[bucket(e.hash) + 1];
  for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  std::vector<HashedFilterElement> out(total);
  std::vector<std::uint32_t> at(starts.begin(), starts.end() - 1);
  for (const HashesByPart& g : groups)
    for (const HashedFilterElement& e : g.part(p)) out[at[bucket(e.hash)]++] = e;
  // A bucket much fuller than its share (one element many times over, or hashes ground to
  // share their top bits) is sorted by a split in three, so that no choice of elements makes
  // the sort quadratic.
  constexpr std::size_t INSERTION_MOST = 32;
  for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
    if (starts[b + 1] - starts[b] > INSERTION_MOST) {
      sort_crowded_by_hash(out.data() + starts[b], out.data() + starts[b + 1],
                           [](const HashedFilterElement& e) { return e.hash; });
      continue;
    }
    for (std::size_t i = starts[b] + 1; i < starts[b + 1]; ++i) {
      const HashedFilterElement e = out[i];
      std::size_t j = i;
      for (; j > starts[b] && e.hash < out[j - 1].hash; --j) out[j] = out[j - 1];
      out[j] = e;
    }
  }
  return out;
}

// How many of a run's latest locks a lock is looked for among before the run takes it.
constexpr std::size_t RECENT_LOCKS = 4;

// Whether `lock` is one of the last RECENT_LOCKS of `locks`. The filter counts an element once
// however often it comes, and chosen transactions paying one lock (one payee's many payments,
// or one wallet's change) mostly lie close together in the fee-rate order: a lock a run already
// took a few outputs back is left out there, rather than hashed, sorted, laid out and compared
// with its copies in the filter's coding, where one lock paid by all 2,900 chosen transactions
// made the coding's longest run of equal hashes. Those the window misses still count once.
bool among_last_locks(const std::vector<Hash256>& locks, const Hash256& lock) {
  const std::size_t n = locks.size();
  for (std::size_t k = n > RECENT_LOCKS ? n - RECENT_LOCKS : 0; k < n; ++k)
    if (locks[k] == lock) return true;
  return false;
}

// What a template reads of its chosen entries, worked out on the workers run by run.
struct Gathered {
  // The transactions after `lead` empty places (the block's coinbase goes in the first: the
  // block takes the list as it is); fees and identities have none.
  TemplateTransactions txs;
  // The filter's elements of the chosen transactions: each run's bytes, and (with a filter
  // key) their hashes under it, grouped by part, and every part's hashes sorted (PARTS of
  // them; none without a key).
  std::vector<FilterElements> elements;
  std::vector<HashesByPart> hashed;
  std::vector<std::vector<HashedFilterElement>> sorted_parts;
  // The aligned subtrees of chosen transactions alone, by leaf index (the coinbase is leaf
  // 0), and their roots.
  std::vector<LeafBlock> subtrees;
  std::vector<Hash256> subtree_roots;
  // Chosen transactions with an output other than a payment or with extensions: only these
  // can change the block's stake commitments, in their order.
  std::vector<std::size_t> staking;
  bool extensions = false;  // some chosen transaction carries extensions
};

// Decodes the chosen entries in runs of RUN through `parallel`, after `lead` empty places,
// gathering the filter's elements of each run (hashed under `key`, when given, and those
// hashes sorted part by part once every run is in) and, with `subtrees`, hashing the merkle
// subtrees of chosen transactions alone.
Gathered gather(const Walk& walk, const ParallelFor& parallel, const SipKey* key, bool subtrees, std::size_t lead) {
  const std::vector<mempool::RatedEntry>& chosen = walk.chosen;
  Gathered out;
  out.txs.fee_sum = walk.fee_sum;
  constexpr std::size_t RUN = 32;
  const std::size_t runs = (chosen.size() + RUN - 1) / RUN;
  std::vector<std::vector<std::size_t>> staking;
  std::vector<char> extensions;
  if (subtrees) out.subtrees = aligned_blocks(1, 1 + chosen.size());
  out.subtree_roots.resize(out.subtrees.size());
  const std::size_t parts = key && runs > 0 ? PARTS : 0;

  // The lists the runs write into are the batch's first job, not made before it: made up
  // front they held every thread off the batch for 45 to 60 us (a block's list of some 2,900
  // transactions, their fees and identities, made and cleared on one thread), while the
  // subtrees, which need none of them, could be hashed (timed beside each other in one
  // process, templates so took 0.89 to 0.93 of the time in their fastest rounds). The runs
  // wait for them, and so do the parts through the runs; a run that comes first (jobs handed
  // out in another order) makes them itself, so that no thread waits on a job none holds.
  constexpr std::uint32_t PENDING = 0, READY = 1, FAILED = 2;
  std::atomic<std::uint32_t> made{PENDING};
  std::atomic<bool> making{false};
  const auto make_lists = [&] {
    if (making.load(std::memory_order_relaxed) || making.exchange(true, std::memory_order_relaxed)) return;
    // Marked however it ends: a list that could not be made (memory ran out) fails the
    // batch, and the runs waiting for it leave.
    struct Mark {
      std::atomic<std::uint32_t>& made;
      std::uint32_t state = FAILED;
      ~Mark() {
        made.store(state, std::memory_order_release);
        made.notify_all();
      }
    } mark{made};
    out.txs.transactions.resize(lead + chosen.size());
    out.txs.fees.resize(chosen.size());
    out.txs.identities.resize(chosen.size());
    out.elements.resize(runs);
    out.hashed.resize(runs);
    if (parts > 0) out.sorted_parts.resize(PARTS);
    staking.resize(runs);
    extensions.resize(runs, 0);
    mark.state = READY;
  };
  // Whether the lists were made, made here when no thread has begun them.
  const auto lists_made = [&] {
    make_lists();
    std::uint32_t state = made.load(std::memory_order_acquire);
    for (int spins = 0; state == PENDING && spins < SORT_SPINS; ++spins) {
      spin_pause();
      state = made.load(std::memory_order_acquire);
    }
    for (; state == PENDING; state = made.load(std::memory_order_acquire)) made.wait(PENDING, std::memory_order_acquire);
    return state == READY;
  };

  // The entries lie wherever the heap put them: each would cost a wait for memory twice (the
  // entry, then its bytes). Asking ahead lets those waits overlap.
  constexpr std::size_t AHEAD = 8;
  const auto subtree = [&](std::size_t b) {
    const LeafBlock block = out.subtrees[b];
    std::array<Hash256, SUBTREE_LEAVES> items;
    const std::size_t first = block.first - 1;  // the chosen entry of the block's first leaf
    for (std::size_t i = 0; i < std::min(block.count, AHEAD); ++i) __builtin_prefetch(chosen[first + i].entry);
    for (std::size_t i = 0; i < block.count; ++i) {
      if (i + AHEAD < block.count) __builtin_prefetch(chosen[first + i + AHEAD].entry);
      items[i] = chosen[first + i].entry->wtxid;
    }
    out.subtree_roots[b] = merkle_root(std::span<const Hash256>(items.data(), block.count));
  };
  const auto decode = [&](std::size_t run) {
    const std::size_t begin = run * RUN;
    const std::size_t end = std::min(chosen.size(), begin + RUN);
    if (!lists_made()) return;
    FilterElements& mine = out.elements[run];
    // Room for a payment and its change each, spending two coins: most runs never grow.
    mine.locks.reserve(2 * (end - begin));
    mine.outpoints.reserve(2 * (end - begin));
    for (std::size_t i = begin; i < std::min(end, begin + AHEAD); ++i) __builtin_prefetch(chosen[i].entry);
    for (std::size_t i = begin; i < end; ++i) {
      if (i + AHEAD < end) __builtin_prefetch(chosen[i + AHEAD].entry);
      if (i + AHEAD / 2 < end) {
        const Bytes& ahead = chosen[i + AHEAD / 2].entry->encoded;
        for (std::size_t at = 0; at < ahead.size(); at += 64) __builtin_prefetch(ahead.data() + at);
      }
      const mempool::RatedEntry& r = chosen[i];
      Transaction& tx = out.txs.transactions[lead + i];
      tx = r.entry->tx();
      out.txs.fees[i] = r.fee;
      out.txs.identities[i] = TxIdentity{*r.txid, r.entry->wtxid, r.size};
      bool pays_only = tx.extensions.empty();
      if (!tx.extensions.empty()) extensions[run] = 1;
      for (const TxOutput& o : tx.outputs) {
        if (!o.kind.is_data() && !among_last_locks(mine.locks, o.lock)) mine.locks.push_back(o.lock);
        if (!o.kind.is_pay()) pays_only = false;
      }
      if (!pays_only) staking[run].push_back(i);
      // The outpoint's encoding, as the block filter takes it: the txid, then the index as a
      // u32 little-endian.
      for (const TxInput& in : tx.inputs) {
        ByteArray<36>& op = mine.outpoints.emplace_back();
        std::memcpy(op.data(), in.prevout.txid.data(), 32);
        for (int b = 0; b < 4; ++b) op[32 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(in.prevout.index >> (8 * b));
      }
    }
    if (!key) return;
    std::vector<HashedFilterElement> hashed;
    hashed.reserve(mine.size());
    for (const Hash256& lock : mine.locks) hashed.push_back(HashedFilterElement::of(*key, lock.span()));
    for (const ByteArray<36>& op : mine.outpoints) hashed.push_back(HashedFilterElement::of(*key, ByteSpan(op)));
    out.hashed[run] = group_by_part(hashed);
  };
  // A part is sorted once every run is decoded. A thread that takes a part's job takes the
  // runs no thread has started first, then waits for the others: it never waits on a run that
  // no thread holds, in whatever order the jobs are handed out.
  const std::unique_ptr<std::atomic<bool>[]> started(new std::atomic<bool>[runs]());
  std::atomic<std::uint32_t> decoded{0};
  const auto decode_once = [&](std::size_t run) {
    if (started[run].load(std::memory_order_relaxed) || started[run].exchange(true, std::memory_order_relaxed)) return;
    // Counted whether or not the decode got through (memory ran out): the sort jobs wait for
    // every run, and the batch's failure comes back to the caller once they have all ended.
    struct Counted {
      std::atomic<std::uint32_t>& decoded;
      std::size_t runs;
      ~Counted() {
        if (decoded.fetch_add(1, std::memory_order_release) + 1 == runs) decoded.notify_all();
      }
    } counted{decoded, runs};
    decode(run);
  };
  const auto sort_job = [&](std::size_t p) {
    for (std::size_t run = 0; run < runs; ++run) decode_once(run);
    // The last runs are under way on other threads and take some tens of microseconds: a
    // while of spinning sees them end without a sleep and a wake on the way to the end of
    // the batch; a thread the host has stopped is waited for asleep.
    std::uint32_t seen = decoded.load(std::memory_order_acquire);
    for (int spins = 0; seen < runs && spins < SORT_SPINS; ++spins) {
      spin_pause();
      seen = decoded.load(std::memory_order_acquire);
    }
    for (; seen < runs; seen = decoded.load(std::memory_order_acquire)) decoded.wait(seen, std::memory_order_acquire);
    // Every run has waited for the lists, so whether they were made is known by now.
    if (made.load(std::memory_order_acquire) != READY) return;
    // Each element once: the copies of one element share its hash, and so its part, and the
    // filter's coding after the batch then needs neither to look for them nor to count.
    std::vector<HashedFilterElement> sorted = sort_part(out.hashed, p);
    sorted.resize(move_distinct_to_front(sorted));
    out.sorted_parts[p] = std::move(sorted);
  };
  // The lists first; then the subtrees, each longer than a run's decoding; the parts last.
  const std::size_t trees = out.subtrees.size();
  const std::size_t jobs = 1 + trees + runs + parts;
  const auto job = [&](std::size_t j) {
    if (j == 0) return make_lists();
    if (j <= trees) return subtree(j - 1);
    if (j <= trees + runs) return decode_once(j - 1 - trees);
    sort_job(j - 1 - trees - runs);
  };
  if (parallel && jobs > 1) {
    parallel(jobs, job);
  } else {
    for (std::size_t j = 0; j < jobs; ++j) job(j);
  }
  for (std::size_t r = 0; r < runs; ++r) {
    out.staking.insert(out.staking.end(), staking[r].begin(), staking[r].end());
    out.extensions = out.extensions || extensions[r] != 0;
  }
  return out;
}

}  // namespace

std::vector<HashedFilterElement> sort_filter_hashes(const std::vector<std::vector<HashedFilterElement>>& runs) {
  std::vector<HashesByPart> groups;
  groups.reserve(runs.size());
  for (const auto& run : runs) groups.push_back(group_by_part(run));
  std::vector<HashedFilterElement> out;
  for (std::size_t p = 0; p < PARTS; ++p) {
    const std::vector<HashedFilterElement> part = sort_part(groups, p);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

TemplateTransactions select_template_transactions(const mempool::Mempool& pool, std::uint64_t byte_budget,
                                                  std::uint64_t signature_budget, const ParallelFor& parallel) {
  return gather(walk_pool(pool, byte_budget, signature_budget), parallel, nullptr, false, 0).txs;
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
  while (level.size() > 1) merkle_level_up(level);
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
  // Woken now, the workers are up by the time the pool walk is done.
  EarlyWorkers early(chain::signature_pool_of(chain), pool.size() >= EARLY_WORKERS_FROM);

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

  Gathered gathered;
  TemplateTransactions& selected = gathered.txs;
  // The roots worked out beside the decoding hold while the chain keeps every chosen
  // transaction.
  bool gathered_current = true;
  const SipKey filter_key_of_tip = filter_key(tip);
  // The evidence the block carries: none when it cancels its parent.
  std::vector<Evidence> carried_evidence;
  if (!cancels) {
    std::uint64_t finality_bytes = 0;
    for (const Attestation& a : finality.attestations) finality_bytes = saturating_add(finality_bytes, encoded_size_of(a));
    std::uint64_t signature_budget = params.block_signature_budget > finality.attestations.size()
                                         ? params.block_signature_budget - finality.attestations.size()
                                         : 0;
    // Each evidence item was chosen on its own, within what one block may check; together
    // they (with the attestations) can cost more than that, and a block over its signature
    // checks is refused. The items that still fit are carried, in their order, and the others
    // wait in their pool for a later block.
    for (const Evidence& ev : finality.evidence) {
      const std::uint64_t checks = saturating_add(ev.proofs.size(), 2);
      if (checks > signature_budget) continue;
      signature_budget -= checks;
      finality_bytes = saturating_add(finality_bytes, encoded_size_of(ev));
      carried_evidence.push_back(ev);
    }
    const std::uint64_t byte_budget = finality_bytes > TEMPLATE_BYTE_BUDGET ? 0 : TEMPLATE_BYTE_BUDGET - finality_bytes;
    const Walk walk = walk_pool(pool, byte_budget, signature_budget);
    ParallelFor batch = parallel;
    if (early.active()) batch = [&early](std::size_t n, const std::function<void(std::size_t)>& job) { early.run(n, job); };
    gathered = gather(walk, batch, &filter_key_of_tip, true, 1);
  } else {
    selected.transactions.resize(1);
  }
  early.close();
  // The chosen transactions follow the place of the coinbase.
  const auto chosen_txs = [&] { return std::span<Transaction>(selected.transactions).subspan(1); };

  // A block's deposits prove their finality keys before its evidence is applied, and the
  // chain refuses an inline proof for a key that is proven by then. The evidence was chosen
  // against the tip, where its keys had no proof: a chosen deposit under a key the carried
  // evidence proves inline is left out. The evidence goes first, so that a deposit cannot
  // keep a stake's burn out of every block (and the evidence burns that key too).
  std::set<Hash256> left_out;
  if (!carried_evidence.empty() && !gathered.staking.empty()) {
    std::set<BlsKey48> proved_inline;
    for (const Evidence& ev : carried_evidence)
      for (const InlineProof& p : ev.proofs) proved_inline.insert(p.key);
    for (std::size_t i : gathered.staking) {
      const std::vector<TxOutput>& outputs = chosen_txs()[i].outputs;
      if (std::any_of(outputs.begin(), outputs.end(), [&](const TxOutput& o) {
            return o.kind.is_stake() && proved_inline.contains(o.kind.stake.finality_key);
          }))
        left_out.insert(selected.identities[i].txid);
    }
  }
  // Only transactions with extensions can carry the registry records the tip may refuse.
  if (gathered.extensions) {
    // The records are checked on the state the block's own steps leave before them (its
    // votes, and at a staking epoch's first height the registry's epoch step), with block
    // voting on or not.
    const std::optional<chain::TemplateVotes> template_votes = chain::TemplateVotes{chosen.votes, time};
    std::vector<Transaction> rest;
    if (!left_out.empty()) {
      for (std::size_t i = 0; i < selected.identities.size(); ++i)
        if (!left_out.contains(selected.identities[i].txid)) rest.push_back(chosen_txs()[i]);
    }
    const std::span<const Transaction> checked_list = left_out.empty() ? std::span<const Transaction>(chosen_txs())
                                                                       : std::span<const Transaction>(rest);
    const std::set<Hash256> failing =
        QMAR_CHAIN_READ(chain::check_transactions_on_tip(chain, template_votes, checked_list));
    left_out.insert(failing.begin(), failing.end());
  }
  if (!left_out.empty()) {
    TemplateTransactions kept;
    kept.transactions.resize(1);
    kept.fee_sum = selected.fee_sum;
    gathered_current = false;
    for (std::size_t i = 0; i < selected.identities.size(); ++i) {
      if (!left_out.contains(selected.identities[i].txid)) {
        kept.transactions.push_back(std::move(chosen_txs()[i]));
        kept.fees.push_back(selected.fees[i]);
        kept.identities.push_back(selected.identities[i]);
        continue;
      }
      if (kept.fee_sum < selected.fees[i]) return Err{MinerError::reward_overflow()};
      kept.fee_sum -= selected.fees[i];
    }
    selected = std::move(kept);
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
  block.transactions.push_back(std::move(coinbase));
  if (voting) block.votes = std::move(chosen.votes);
  block.attestations = finality.attestations;
  block.evidence = std::move(carried_evidence);
  block.header.version = chain::template_version_at(chain, height);
  block.header.parent = tip;
  block.header.extra = extra;
  block.header.time = time;
  block.header.nonce = 0;
  block.header.bits = *bits;
  block.header.algo = algo;
  const Hash256 parent_filter_root = tip_entry ? tip_entry->header.filter_root : Hash256();

  if (gathered_current) {
    // The block's stake commitments come from the few chosen transactions that can change
    // them; the merkle leaves after the transactions' are the commitments, read off the
    // block while it holds the coinbase alone.
    Block staking;
    for (std::size_t i : gathered.staking) staking.transactions.push_back(chosen_txs()[i]);
    const std::vector<Hash256> ends = block_merkle_leaves(block, stake_changes_of_block(staking));
    const std::size_t chosen_count = selected.identities.size();
    const auto leaf = [&](std::size_t i) -> const Hash256& {
      if (i == 0) return ends[0];
      if (i <= chosen_count) return selected.identities[i - 1].wtxid;
      return ends[i - chosen_count];
    };
    block.header.merkle_root = merkle_root_from_blocks(chosen_count + ends.size(), leaf, gathered.subtrees,
                                                       gathered.subtree_roots);
    // The chosen transactions' hashes came sorted part by part, each element once; the
    // coinbase's few go into their parts unless a chosen transaction's output already paid
    // the same lock, and the parts are coded as they lie.
    std::vector<std::vector<HashedFilterElement>>& parts = gathered.sorted_parts;
    parts.resize(PARTS);
    for (const TxOutput& o : block.transactions[0].outputs) {
      if (o.kind.is_data()) continue;
      const HashedFilterElement e = HashedFilterElement::of(filter_key_of_tip, o.lock.span());
      std::vector<HashedFilterElement>& part = parts[part_of(e.hash)];
      const auto [first, last] = std::equal_range(part.begin(), part.end(), e, HashedFilterElement::before);
      const bool there = std::any_of(first, last, [&](const HashedFilterElement& x) {
        return std::equal(x.bytes.begin(), x.bytes.end(), e.bytes.begin(), e.bytes.end());
      });
      if (!there) part.insert(last, e);
    }
    block.header.filter_root = chain_filter_root(filter_hash(build_filter_from_distinct_parts(parts)), parent_filter_root);
  }
  // The block takes the decoded list whole, the coinbase in its first place.
  selected.transactions[0] = std::move(block.transactions[0]);
  block.transactions = std::move(selected.transactions);
  if (!gathered_current) {
    // Some chosen transaction was dropped: the roots are worked out afresh from the block.
    std::vector<TxIdentity> identities;
    identities.reserve(block.transactions.size());
    const Transaction& cb = block.transactions[0];
    identities.push_back(TxIdentity{txid(cb), wtxid(cb), tx_size(cb)});
    identities.insert(identities.end(), selected.identities.begin(), selected.identities.end());
    const CheckedBlockView view(block, std::move(identities));
    block.header.merkle_root = spread_merkle_root(block_merkle_leaves(view, stake_changes_of_block(view)), parallel);
    block.header.filter_root = filter_root(block, parent_filter_root);
  }
  block.header.stake_root = QMAR_CHAIN_READ(chain::stake_root_for_template(chain, block, height));
  return block;
}

}  // namespace qmar::templates
