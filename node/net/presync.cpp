#include "node/net/presync.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "consensus/merged_seeds.h"
#include "consensus/pow_check.h"
#include "consensus/pow_rules.h"
#include "node/chain/add_block.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_queries.h"
#include "pow-algos/kawpow_engine.h"

namespace qmar {

namespace {

PresyncOutcome outcome(PresyncKind kind, std::string reason) { return PresyncOutcome{kind, std::move(reason)}; }

Err<PresyncOutcome> refuse(PresyncKind kind, std::string reason) { return Err{outcome(kind, std::move(reason))}; }

// Seeds at or below the fork come from the fork block's own ancestors, gathered under the
// chain lock before each batch (update_presync_state), so the checks need no chain access.
ActiveChainLookup seed_lookup(const PresyncState& state) {
  return [&state](std::uint64_t height) -> std::optional<Hash256> {
    auto it = state.seed_ids.find(height);
    if (it == state.seed_ids.end()) return std::nullopt;
    return it->second;
  };
}

bool at_sample_height(const PresyncState& state, std::uint64_t height) {
  const std::uint64_t above = height - state.fork_height;
  if (state.limits.sample_interval == 0) return above == 0;
  return above % state.limits.sample_interval == 0;
}

// The id the branch phase recorded for a height, when it kept one: every height while
// all_ids is whole, else the sample heights and the branch tip.
std::optional<Hash256> recorded_id(const PresyncState& state, std::uint64_t height) {
  if (height <= state.fork_height || height > state.branch.last_height) return std::nullopt;
  if (!state.all_ids_overflowed) {
    const std::uint64_t index = height - state.fork_height - 1;
    if (index < state.all_ids.size()) return state.all_ids[index];
    return std::nullopt;
  }
  if (height == state.branch.last_height) return state.branch.last_id;
  if (!at_sample_height(state, height)) return std::nullopt;
  const std::uint64_t above = height - state.fork_height;
  // A sample is taken at every multiple; the first at fork + interval.
  const std::uint64_t index = above / state.limits.sample_interval - 1;
  if (index < state.sample_ids.size()) return state.sample_ids[index];
  return std::nullopt;
}

// The work the branch phase found for the header it accepted at a height, while it kept
// every id: then each header of the proof walk up to this height was compared with the one
// the branch phase accepted there, so the header at this height, with the same id, comes
// after the same headers and the branch phase's verdict on its rules stands. Nothing once
// only samples are kept.
std::optional<U256> recorded_work(const PresyncState& state, std::uint64_t height) {
  if (state.all_ids_overflowed || height <= state.fork_height) return std::nullopt;
  const std::uint64_t index = height - state.fork_height - 1;
  if (index >= state.all_works.size() || index >= state.all_ids.size()) return std::nullopt;
  return state.all_works[index];
}

// The proof-of-work service of the proof phase: KawPow contexts from a locked cache, and
// RandomX checks collected rather than hashed, so that they can be hashed together at the
// end of the batch, grouped by seed, on every core.
struct DeferredRandomX {
  chain::RandomXCheck check;
  Hash256 block_id;
  std::size_t proved = 0;  // the header's place among the batch's proved headers
};

// A header whose proof ran in this batch, with what its block will need of the check.
struct ProvedHeader {
  Hash256 hwp;  // hash_header_with_proof
  Hash256 id;
  chain::CheckedHeader record;
  std::size_t randomx = 0;  // RandomX checks deferred for it
};

class DeferringHasher final : public PowHasher {
 public:
  DeferringHasher(PowCache& cache, std::vector<DeferredRandomX>& out, const Hash256& block_id, std::size_t proved)
      : m_direct(cache), m_out(out), m_block_id(block_id), m_proved(proved) {}
  Status<BlockError> randomx_vm(const Hash256&) override { return {}; }
  Result<const KawPowContext*, BlockError> kawpow_context(std::uint64_t epoch) override {
    return m_direct.kawpow_context(epoch);
  }
  Result<Hash256, BlockError> randomx_check(const Hash256& seed, ByteSpan data, const U256& target) override {
    m_out.push_back(
        DeferredRandomX{chain::RandomXCheck{seed, Bytes(data.begin(), data.end()), target}, m_block_id, m_proved});
    return Hash256{};  // only the work hash reads it, and pre-sync computes none
  }

 private:
  CachePowHasher m_direct;
  std::vector<DeferredRandomX>& m_out;
  Hash256 m_block_id;
  std::size_t m_proved;
};

bool is_kawpow_native(const HeaderWithProof& h) {
  return h.header.algo == static_cast<std::uint8_t>(PowAlgorithm::kawpow) &&
         h.pow_proof.kind() != PowProof::Kind::MergedMining;
}

}  // namespace

PresyncOutcome leaves_release_checkpoint() {
  return outcome(PresyncKind::Unusable, "a branch leaving the release's checkpoint");
}

std::vector<Hash256> header_ids(std::span<const HeaderWithProofDigest> headers) {
  std::vector<Hash256> ids;
  ids.reserve(headers.size());
  for (const HeaderWithProofDigest& h : headers) ids.push_back(block_id_from_parts(h.header, h.proof_digest));
  return ids;
}

std::vector<Hash256> header_ids(std::span<const HeaderWithProof> headers) {
  std::vector<Hash256> ids;
  ids.reserve(headers.size());
  for (const HeaderWithProof& h : headers) ids.push_back(block_id_of_header_with_proof(h));
  return ids;
}

Result<BranchContext, PresyncOutcome> find_fork_point(const chain::Chain& chain, const Hash256& id) {
  const chain::IndexEntry* entry = chain.entry(id);
  if (!entry) return refuse(PresyncKind::Unusable, "the fork point went missing");
  auto windows = chain::header_context(chain, id);
  if (!windows.ok()) return refuse(PresyncKind::Unusable, windows.error().text());
  const Hash256 fork_id = block_id_from_parts(entry->header, entry->proof_digest);
  std::vector<WindowEntry> recent = chain::collect_recent_headers(chain, id, BRANCH_RECENT_ENTRIES);
  return new_branch_context(entry->header, fork_id, entry->height, *windows, std::move(recent));
}

Result<PresyncState, PresyncOutcome> handle_unconnected_headers(chain::Chain& chain, const Hash256& parent_id,
                                                               const PresyncLimits& limits, std::uint64_t now) {
  const chain::IndexEntry* parent = chain.entry(parent_id);
  if (!parent) return refuse(PresyncKind::Unusable, "headers that connect to nothing we have");
  if (parent->invalid) return refuse(PresyncKind::Misbehaving, "headers on an invalid branch");

  PresyncState state;
  if (const auto& cp = chain.network().assumed_checkpoint) {
    if (parent->height < cp->height) {
      if (chain.tip_height() >= cp->height && chain.active[cp->height] == cp->block_hash)
        return Err{leaves_release_checkpoint()};
      state.must_meet_checkpoint = true;
      state.checkpoint_height = cp->height;
      state.checkpoint_id = cp->block_hash;
    } else {
      const std::optional<Hash256> at = chain::ancestor_at_height(chain, parent_id, cp->height);
      if (!at || *at != cp->block_hash) return Err{leaves_release_checkpoint()};
    }
  }
  const U512 fork_work = parent->chain_work;
  const std::uint64_t fork_height = parent->height;
  state.branch = QMAR_TRY(find_fork_point(chain, parent_id));
  state.params = &chain.network();
  state.limits = limits;
  state.fork_id = parent_id;
  state.fork_height = fork_height;
  state.fork_work = fork_work;
  state.last_progress = now;
  state.last_batch_full = true;
  return state;
}

void update_presync_state(PresyncState& state, const chain::Chain& chain, std::span<const Hash256> ids) {
  state.through_invalid = false;
  // In the proof phase each id is looked up once, for both whether the batch runs through
  // an invalid block and whether its header is indexed and valid; the branch phase needs
  // only the first and stops at the first invalid block.
  std::vector<std::uint8_t>* flags = state.proof_phase ? &state.proof_phase->indexed_flags : nullptr;
  if (flags) {
    flags->clear();
    flags->reserve(ids.size());
  }
  for (const Hash256& id : ids) {
    const chain::IndexEntry* e = chain.entry(id);
    if (e && e->invalid) state.through_invalid = true;
    if (flags)
      flags->push_back(e && !e->invalid ? 1 : 0);
    else if (state.through_invalid)
      break;
  }
  const std::uint64_t t = state.proof_phase ? state.proof_phase->branch.last_height : state.branch.last_height;
  for (std::uint64_t k = 1; k <= ids.size(); ++k) {
    const std::uint64_t seed_height = native_seed_height(t + k);
    if (seed_height > state.fork_height) break;
    if (state.seed_ids.contains(seed_height)) continue;
    if (auto id = chain::ancestor_at_height(chain, state.fork_id, seed_height)) state.seed_ids.emplace(seed_height, *id);
  }
}

PresyncStatus check_presync_headers(PresyncState& state, std::span<const HeaderWithProofDigest> headers, bool full,
                                    std::uint64_t now, std::span<const Hash256> ids) {
  const bool given_ids = ids.size() == headers.size();
  if (state.proof_phase) return refuse(PresyncKind::Misbehaving, "headers without proofs where proofs were asked for");
  if (state.through_invalid) return refuse(PresyncKind::Misbehaving, "a branch through a block known to be invalid");
  const ActiveChainLookup lookup = seed_lookup(state);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const HeaderWithProofDigest& h = headers[i];
    if (h.header.parent != state.branch.last_id)
      return refuse(PresyncKind::Misbehaving, "headers that don't follow one another");
    if (state.branch.count >= state.limits.max_branch_headers)
      return refuse(PresyncKind::Misbehaving, "a branch longer than a presync weighs");
    auto checked = given_ids ? check_branch_header_of_id(state.branch, h.header, ids[i], now, *state.params, lookup)
                             : check_branch_header(state.branch, h.header, h.proof_digest, now, *state.params, lookup);
    if (!checked.ok()) {
      const BlockError& e = checked.error();
      if (e.kind == BlockError::Kind::TimeTooNew) {
        // Not a fault of the peer's: the header may be fine a few minutes from now, and the
        // next batch continues from the last header taken.
        state.saw_future_header = true;
        state.last_batch_full = false;
        return {};
      }
      if (e.kind == BlockError::Kind::PowEngine) return refuse(PresyncKind::Unusable, "a header this node can't check");
      return refuse(PresyncKind::Misbehaving, e.text());
    }
    state.last_progress = now;
    const std::uint64_t height = state.branch.last_height;
    if (state.must_meet_checkpoint && height == state.checkpoint_height) {
      if (state.branch.last_id != state.checkpoint_id) return Err{leaves_release_checkpoint()};
      state.must_meet_checkpoint = false;
    }
    if (at_sample_height(state, height)) state.sample_ids.push_back(state.branch.last_id);
    if (!state.all_ids_overflowed) {
      if (state.all_ids.size() < state.limits.record_all_limit) {
        state.all_ids.push_back(state.branch.last_id);
        state.all_works.push_back(*checked);
      } else {
        state.all_ids.clear();
        state.all_ids.shrink_to_fit();
        state.all_works.clear();
        state.all_works.shrink_to_fit();
        state.all_ids_overflowed = true;
      }
    }
  }
  state.last_batch_full = full;
  return {};
}

PresyncStatus handle_headers_with_proofs(PresyncState& state, std::span<const HeaderWithProof> headers,
                                         chain::PowChecker& main_cache, chain::SharedPowCache& second_cache,
                                         std::uint64_t now, unsigned threads) {
  return handle_headers_with_proofs(state, headers, header_ids(headers), main_cache, second_cache, now, threads);
}

PresyncStatus handle_headers_with_proofs(PresyncState& state, std::span<const HeaderWithProof> headers,
                                         std::span<const Hash256> header_ids, chain::PowChecker& main_cache,
                                         chain::SharedPowCache& second_cache, std::uint64_t now, unsigned threads) {
  if (header_ids.size() != headers.size()) return refuse(PresyncKind::Misbehaving, "headers without their ids");
  if (!state.proof_phase) return refuse(PresyncKind::Misbehaving, "headers with proofs nobody asked for");
  if (state.through_invalid) return refuse(PresyncKind::Misbehaving, "a branch through a block known to be invalid");
  ProofPhase& phase = *state.proof_phase;
  const std::uint64_t left = state.branch.last_height - phase.branch.last_height;
  if (headers.empty() && left > 0) return refuse(PresyncKind::Restart, "no more headers of the branch it sent");
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(headers.size(), left));

  const ActiveChainLookup lookup = seed_lookup(state);
  BranchContext copy = phase.branch;
  std::vector<Hash256> ids;
  ids.reserve(m);
  std::vector<ProvedHeader> proved;  // the headers whose proofs ran
  std::vector<DeferredRandomX> deferred;
  for (std::size_t i = 0; i < m; ++i) {
    const HeaderWithProof& h = headers[i];
    if (h.header.parent != copy.last_id) return refuse(PresyncKind::Misbehaving, "headers that don't follow one another");
    const Hash256& id = header_ids[i];
    const std::uint64_t height = copy.last_height + 1;
    const std::optional<Hash256> want = recorded_id(state, height);
    if (want && *want != id) return refuse(PresyncKind::Restart, "headers that differ from the ones it sent before");
    const std::optional<U256> work_before = want ? recorded_work(state, height) : std::nullopt;
    // An indexed header's proof was checked when its block came in: it needs neither the
    // check nor the hash the verified headers are kept under.
    bool needs_pow = !(i < phase.indexed_flags.size() && phase.indexed_flags[i] == 1);
    Hash256 hwp;
    // The proof is checked against the context before this header; its verdict counts only
    // once the header has passed the rules, so that a rule failure is reported first.
    Result<Hash256, BlockError> pow = Hash256{};
    const std::size_t deferred_before = deferred.size();
    if (needs_pow) {
      hwp = chain::hash_header_with_proof(h);
      // One hold of the main cache's lock for whether the proof was seen and for its check,
      // unless the check needs the second cache.
      std::unique_lock<std::mutex> lock(main_cache.mutex);
      needs_pow = !main_cache.verified.contains(hwp);
      if (needs_pow && is_kawpow_native(h) &&
          !main_cache.cache.has_kawpow_context(height / KAWPOW_BLOCKS_PER_EPOCH)) {
        lock.unlock();
        std::lock_guard<std::mutex> second_lock(second_cache.mutex);
        DeferringHasher hasher(second_cache.cache, deferred, id, proved.size());
        pow = check_branch_header_pow(copy, h.header, h.pow_proof, hasher, *state.params, lookup);
      } else if (needs_pow) {
        DeferringHasher hasher(main_cache.cache, deferred, id, proved.size());
        pow = check_branch_header_pow(copy, h.header, h.pow_proof, hasher, *state.params, lookup);
      }
    }
    // A header the branch phase accepted at this height in this same context passed these
    // rules there; the walk only steps past it (the rules would say the same now, a later
    // time than then).
    Result<U256, BlockError> checked = Err{BlockError::pow_engine("")};
    if (work_before) {
      if (Status<BlockError> stepped = advance_checked_branch_header(copy, h.header, id, *work_before, lookup);
          stepped.ok())
        checked = *work_before;
      else
        checked = Err{std::move(stepped).error()};
    } else {
      checked = check_branch_header(copy, h.header, pow_proof_digest(h.pow_proof), now, *state.params, lookup);
    }
    if (!checked.ok()) {
      const BlockError& e = checked.error();
      if (e.kind == BlockError::Kind::TimeTooNew || e.kind == BlockError::Kind::PowEngine)
        return refuse(PresyncKind::Unusable, "a header this node can't check now");
      return refuse(PresyncKind::Misbehaving, e.text());
    }
    if (needs_pow) {
      if (!pow.ok()) {
        if (pow.error().kind == BlockError::Kind::PowEngine) return refuse(PresyncKind::Unusable, pow.error().text());
        return refuse(PresyncKind::BadWork, pow.error().text());
      }
      // A deferred RandomX hash is filled in once the group is hashed.
      proved.push_back(ProvedHeader{hwp, id, chain::CheckedHeader{*pow, *checked, now}, deferred.size() - deferred_before});
    }
    ids.push_back(id);
  }

  // The deferred RandomX hashes: grouped by seed, seeds in the order they first occur, so
  // each seed's machine is fetched (or built) once per batch.
  std::vector<Hash256> seed_order;
  std::map<Hash256, std::vector<std::size_t>> by_seed;
  for (std::size_t i = 0; i < deferred.size(); ++i) {
    auto [it, fresh] = by_seed.try_emplace(deferred[i].check.seed);
    if (fresh) seed_order.push_back(deferred[i].check.seed);
    it->second.push_back(i);
  }
  for (const Hash256& seed : seed_order) {
    std::vector<chain::RandomXCheck> checks;
    for (std::size_t i : by_seed[seed]) checks.push_back(deferred[i].check);
    std::vector<Result<Hash256, BlockError>> verdicts;
    verdicts.reserve(checks.size());
    // Block intake takes the main cache's lock while it holds the chain lock, so the main
    // cache is used a slice at a time: a block waits for one slice, never for the batch.
    const std::size_t slice = 4 * std::max(1u, threads);
    std::size_t next = 0;
    while (next < checks.size()) {
      const std::span<const chain::RandomXCheck> part(checks.data() + next, std::min(slice, checks.size() - next));
      std::lock_guard<std::mutex> lock(main_cache.mutex);
      if (!main_cache.cache.has_randomx_vm(seed)) break;
      for (auto& v : chain::hash_randomx_group(main_cache.cache, part, threads)) verdicts.push_back(std::move(v));
      next += part.size();
    }
    if (next < checks.size()) {
      const std::span<const chain::RandomXCheck> rest(checks.data() + next, checks.size() - next);
      std::lock_guard<std::mutex> lock(second_cache.mutex);
      for (auto& v : chain::hash_randomx_group(second_cache.cache, rest, threads)) verdicts.push_back(std::move(v));
    }
    const std::vector<std::size_t>& items = by_seed[seed];
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (verdicts[k].ok()) {
        proved[deferred[items[k]].proved].record.pow_hash = *verdicts[k];
        continue;
      }
      const BlockError& e = verdicts[k].error();
      if (e.kind == BlockError::Kind::InsufficientWork)
        return refuse(PresyncKind::BadWork, "header " + format_hash_hex(deferred[items[k]].block_id) +
                                                ": its proof of work doesn't meet its target");
      if (e.kind == BlockError::Kind::PowEngine) return refuse(PresyncKind::Unusable, e.text());
      return refuse(PresyncKind::BadWork, e.text());
    }
  }

  state.proven_count += proved.size();
  {
    std::lock_guard<std::mutex> lock(main_cache.mutex);
    main_cache.verified.reserve_for(proved.size());
    main_cache.checked.reserve_for(proved.size());
    for (const ProvedHeader& p : proved) {
      main_cache.verified.insert(p.hwp);
      // With more than one RandomX hash it is not known which one the block's work hash
      // takes, so such a block is checked again when it comes.
      if (p.randomx <= 1) main_cache.checked.insert(p.id, p.record);
    }
  }
  if (m > 0) state.last_progress = now;

  // Confirmation: ids move to the download queue up to the last one a recorded id vouches for.
  const std::size_t pending_before = phase.pending_ids.size();
  std::vector<Hash256> pending = phase.pending_ids;
  pending.insert(pending.end(), ids.begin(), ids.end());
  const std::uint64_t first_height = phase.branch.last_height + 1 - pending_before;
  std::optional<std::size_t> last_match;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    if (auto want = recorded_id(state, first_height + k)) {
      if (*want != pending[k]) return refuse(PresyncKind::Restart, "headers that differ from the ones it sent before");
      last_match = k;
    }
  }
  if (last_match) {
    phase.download_queue.insert(phase.download_queue.end(), pending.begin(),
                                pending.begin() + static_cast<std::ptrdiff_t>(*last_match + 1));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(*last_match + 1));
  }
  phase.pending_ids = std::move(pending);
  phase.branch = std::move(copy);
  return {};
}

}  // namespace qmar
