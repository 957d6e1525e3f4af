/*
 * Takes a block into the chain and carries out what follows from it. The chain lock covers the
 * add, the pool updates and the gathering of votes; signature checks, the evidence search and
 * announcements wait for its release. Attestation and evidence work goes through hooks that may be
 * absent. Before intake, a session can check a proof that needs a RandomX seed from the chain,
 * using a second cache, and queue the verified hashes for the add. Two classifiers then sort block
 * errors into bans, retries and quiet endings.
 */
#include "node/net/block_intake.h"

#include <string>
#include <utility>

#include "common/bytes.h"
#include "consensus/pow_rules.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_finality.h"
#include "node/chain/serve_records.h"
#include "node/chain/tip_choice.h"
#include "node/net/relay.h"
#include "pow-algos/randomx_engine.h"

namespace qmar {
namespace {

// Clamped at 0, since a clock below 7,200 would otherwise wrap to a cutoff far in the future. At
// 10,000 the cutoff is 2,800.
std::uint64_t hours_ago_cutoff(std::uint64_t now) { return now > VOTE_EXAMINE_SECONDS ? now - VOTE_EXAMINE_SECONDS : 0; }

// A clock read of 0 (before 1970) examines every block rather than none.
bool recent_enough(const BlockHeader& header, std::uint64_t now) {
  return now == 0 || header.time >= hours_ago_cutoff(now);
}

std::string conflict_notice_text(const chain::FinalityConflict& c) {
  return std::string("CONFLICTING FINALITY: a ") +
         (c.has_votes ? "fully checked" : "longer than this node checks, so unverified,") + " branch (tip " +
         to_hex(c.candidate.bytes) + ", forking at height " + std::to_string(c.fork_height) + ") finalised epoch " +
         std::to_string(c.conflict_epoch) + " at block " + to_hex(c.conflict_block.bytes) +
         ", against this node's final epoch " + std::to_string(c.own_final_epoch) + " at block " +
         to_hex(c.own_final_block.bytes) +
         ". This node stays on its own chain. Stakers found signing both sides are burned when this node's "
         "evidence reaches a block. Switch with `choosefinal <tip hash>` only on the project's signed "
         "announcement of which chain the network follows, never on anyone else's word.\n";
}

// The votes the evidence search looks at: those already checked (a connected block's, a
// checked conflicting branch's) and a side-branch block's, whose signatures are checked
// only once the chain lock is released.
struct VotesToExamine {
  std::vector<SignedFinalityVote> checked;
  std::optional<chain::UnverifiedVotes> side_branch;
};

// Steps under the chain lock after the block was added: the pending conflict notice, the
// mempool and the attestation pool when the tip moved, the votes to examine.
VotesToExamine follow_up_locked(Node& node, const chain::AddBlockOutcome& outcome, const Block& block,
                                const FinalityIntakeHooks* hooks) REQUIRES(node.chain_mutex) {
  chain::Chain& chain = node.chain;
  VotesToExamine found;
  std::vector<SignedFinalityVote>& examined = found.checked;
  // Each notice is acted on once; the stored record stays for RPC.
  if (chain.conflict_branch) {
    node.log(conflict_notice_text(chain.conflict_branch->first));
    // Plain assignment loses nothing, as the list is still empty here; the tip-change path below
    // appends to it.
    examined = std::move(chain.conflict_branch->second);
    chain.conflict_branch.reset();
  }

  if (outcome.kind == chain::AddBlockOutcome::Kind::TipChanged) {
    {
      // The mempool lock is taken inside the chain lock. Code that holds the mempool lock must not
      // go on to take the chain lock, or the two can deadlock.
      MutexLock pool(node.mempool_mutex);
      node.mempool.update_for_tip(outcome.change.connected, outcome.change.disconnected, chain,
                                  chain::HeldBlock{outcome.id, &block});
    }
    const std::uint64_t epoch_blocks = chain.network().finality_epoch_blocks;
    // The active list starts at height 0, so its size is the height of the next block. With epochs
    // of 100 blocks and a tip at 199, the size is 200 and the epoch 2. An epoch length of 0 gives
    // 0 instead of a division by zero.
    const std::uint64_t next_epoch = epoch_blocks == 0 ? 0 : chain.active.size() / epoch_blocks;
    const std::uint64_t now = node.unix_now();
    PoolTipChange pool_change;
    // What the disconnected blocks took out of the attestation pool goes back where it still
    // fits, as their transactions go back to the mempool.
    pool_change.disconnected = outcome.change.disconnected;
    for (const Hash256& id : outcome.change.connected) {
      const chain::IndexEntry* entry = chain.entry(id);
      if (entry == nullptr || !recent_enough(entry->header, now)) continue;
      auto votes = chain::block_finality_votes(chain, id, chain::PendingBlockData{});
      // Votes that can't be read are passed over: the block is already connected, and the tip
      // change stands without them.
      if (!votes.ok()) continue;
      pool_change.connected.push_back(BlockFinalityVotes{id, std::move(votes).value()});
    }
    // Has to run before the loop below, which moves the votes out of pool_change and leaves its
    // lists empty.
    if (hooks && hooks->file_tip_votes) hooks->file_tip_votes(node, chain, pool_change, next_epoch);
    for (BlockFinalityVotes& b : pool_change.connected)
      for (SignedFinalityVote& v : b.votes) examined.push_back(std::move(v));
  } else if (outcome.kind == chain::AddBlockOutcome::Kind::Indexed && recent_enough(block.header, node.unix_now())) {
    if (auto candidates = chain::block_attestation_candidates(chain, outcome.id);
        candidates.ok() && !candidates->votes.empty())
      found.side_branch = std::move(candidates).value();
  }
  return found;
}

void announce_tip(Node& node, const Hash256& announced, std::optional<std::uint64_t> origin)
    EXCLUDES(node.chain_mutex) {
  std::optional<msg::TipNotice> notice;
  {
    MutexLock lock(node.chain_mutex);
    // The notice is built under the lock and sent after it. The tip is read afresh, so it can be a
    // later one than `announced` if another block came in between; the block id message still
    // carries `announced`. Without a readable justified epoch just the block id goes out.
    if (auto justified = chain::justification_at_tip(node.chain); justified.ok())
      notice = msg::TipNotice{node.chain.tip_id(), *justified};
  }
  if (notice) (void)relay_message(node, Message(*notice), origin);
  (void)relay_message(node, Message(msg::BlockIds{{announced}}), origin);
}

void upgrade_watch(Node& node) EXCLUDES(node.chain_mutex) {
  std::vector<std::uint8_t> bits;
  {
    MutexLock lock(node.chain_mutex);
    const std::uint64_t length = node.chain.active.size();
    const std::uint64_t period = node.params.deployment_period;
    if (period == 0 || length < period) return;
    const std::uint64_t window = length / period;
    // The exchange stores the window and returns the one before, so of several callers in the same
    // window one goes on to log. With a period of 1,000, lengths 2,000 to 2,999 all give window 2.
    if (node.upgrade_window_seen.exchange(window) == window) return;
    bits = chain::upgrade_signal_counts(node.chain);
  }
  for (std::uint8_t bit : bits)
    node.log("warning: upgrade required: most recent blocks signal upgrade bit " + std::to_string(bit) +
             ", which this node does not know\n");
}

void format5_watch(Node& node) EXCLUDES(node.chain_mutex, node.peers_mutex) {
  // From the version 5 height on, the sweep runs at each tip change that reaches it, so an old
  // peer that connects later is caught at a following one.
  if (node.active_length() < node.params.version5_height) return;
  std::vector<std::shared_ptr<Peer>> old;
  {
    MutexLock lock(node.peers_mutex);
    // The shared pointers keep the peers alive once the lock is released, so logging and closing
    // run without holding up other users of the peer map.
    for (const auto& [id, peer] : node.peers)
      if (peer->protocol <= 29) old.push_back(peer);
  }
  for (const std::shared_ptr<Peer>& peer : old) {
    node.log("dropping peer " + node.peer_for_log(peer->address) + ": protocol " + std::to_string(peer->protocol) +
             " can't follow header format 5\n");
    (void)close_peer(*peer);
  }
}

}  // namespace

chain::TipFollowUp node_tip_follow_up() {
  return [](chain::Chain& chain, const Hash256& candidate) { return chain::choose_and_commit_tip(chain, candidate); };
}

Result<chain::AddBlockOutcome, chain::ChainError> accept_block(Node& node, const Block& block,
                                                               std::optional<std::uint64_t> origin) {
  return accept_block(node, block, block_id(block), origin);
}

Result<chain::AddBlockOutcome, chain::ChainError> accept_block(Node& node, const Block& block, const Hash256& id,
                                                               std::optional<std::uint64_t> origin) {
  // Held for the whole call, so one set of hooks serves all the steps below and stays alive
  // throughout.
  const std::shared_ptr<const FinalityIntakeHooks> hooks = node.finality_hooks();
  const std::uint64_t now = node.unix_now();
  chain::AddBlockOutcome outcome;
  VotesToExamine found;
  std::uint64_t tip_height = 0;
  {
    MutexLock lock(node.chain_mutex);
    auto added = chain::add_block(node.chain, block, id, now, node_tip_follow_up());
    if (!added.ok()) return Err{std::move(added).error()};
    outcome = std::move(added).value();
    found = follow_up_locked(node, outcome, block, hooks.get());
    // Copied while the lock is held, because the best-header comparison further down runs without
    // it and another thread may have moved the tip by then.
    tip_height = node.chain.tip_height();
  }

  // BLS checks, the side branch's and the evidence search's, never run under the chain lock:
  // a block with 64 attestations of 64 keys would hold every session for a good part of a
  // second.
  std::vector<SignedFinalityVote> examined = std::move(found.checked);
  // Without a search hook the side branch's signatures aren't checked at all, as nothing would use
  // the result.
  if (found.side_branch && hooks && hooks->search_evidence)
    for (SignedFinalityVote& v : chain::keep_verified_votes(std::move(*found.side_branch))) examined.push_back(std::move(v));
  if (hooks && hooks->search_evidence && !examined.empty()) hooks->search_evidence(node, std::move(examined));

  // Votes of a block that left the tip in place have been examined by now; what follows concerns a
  // moved tip.
  if (outcome.kind != chain::AddBlockOutcome::Kind::TipChanged) return outcome;

  // The flag is true when the switch disconnected blocks, and false when the chain was simply
  // extended.
  if (hooks && hooks->settle_evidence) hooks->settle_evidence(node, !outcome.change.disconnected.empty());
  // What was refused at the old tip may be valid at the new one.
  node.rejected_txs.clear();
  announce_tip(node, outcome.id, origin);
  upgrade_watch(node);
  // Blocks of a catch-up are old by design: only a tip near the best header proven to us
  // tells how the chain's clock keeps up.
  if (tip_near_best_header(tip_height, node.best_header_height.load()))
    if (std::string line = node.block_times.add_sample(now, block.header.time); !line.empty()) node.log(line);
  format5_watch(node);
  return outcome;
}

// ---- the session's own proof check ----

Status<BlockError> SessionPowContext::randomx_vm(const Hash256& seed) {
  // The order of the tests matters: a seed that already has a machine short-circuits the condition
  // and takes nothing from the allowance.
  if (!m_cache.has_randomx_vm(seed) && !m_allowance.try_take(m_clock.monotonic()))
    return Err{BlockError::pow_engine(NEW_SEED_ALLOWANCE_TEXT)};
  return m_direct.randomx_vm(seed);
}

Result<const KawPowContext*, BlockError> SessionPowContext::kawpow_context(std::uint64_t epoch) {
  return m_direct.kawpow_context(epoch);
}

Result<Hash256, BlockError> SessionPowContext::randomx_check(const Hash256& seed, ByteSpan blob, const U256& target) {
  // Going through this class's own randomx_vm applies the allowance before any hashing; a refusal
  // returns from here.
  QMAR_CHECK(randomx_vm(seed));
  const Hash256 hash = QMAR_TRY(m_direct.randomx_check(seed, blob, target));
  // A failed check has already returned, so what gets recorded is a hash that passed, keyed by the
  // same seed, blob and target.
  chain::RandomXResult record = chain::randomx_result_key(seed, blob, target);
  record.hash = hash;
  m_verified.push_back(record);
  return hash;
}

// PowEngine is left out on purpose of the ban: it reports an engine that wasn't ready, which says
// nothing about the sender's work.
bool is_bad_work_error(const BlockError& error) {
  switch (error.kind) {
    case BlockError::Kind::InsufficientWork:
    case BlockError::Kind::BadMix:
    case BlockError::Kind::BadAuxPow:
    case BlockError::Kind::BadMoneroProof:
    case BlockError::Kind::ProofNotAllowed:
    case BlockError::Kind::MergedNonce:
      return true;
    default:
      return false;
  }
}

SessionProofCheck check_block_proof_in_session(Node& node, const Block& block, NewSeedAllowance& allowance) {
  std::optional<chain::SeedPreparation> preparation;
  std::shared_ptr<chain::SharedPowCache> second;
  std::shared_ptr<chain::PowChecker> main_checker;
  {
    MutexLock lock(node.chain_mutex);
    preparation = chain::check_header_in_context(node.chain, block, node.unix_now());
    // An empty preparation means there is nothing to check here. The default result is Intake, so
    // the block goes on to accept_block.
    if (!preparation) return {};
    // Copying the shared pointers keeps the cache and the checker alive after the chain lock is
    // released, so the slow proof check doesn't hold up the chain.
    second = node.chain.pow_cache;
    main_checker = node.chain.pow_checker;
  }
  if (!second || !main_checker) return {};

  // Declared before the context, and so released after it: the context works directly on the
  // locked cache.
  std::lock_guard second_lock(second->mutex);
  SessionPowContext context(second->cache, allowance, node.clock);
  auto checked = check_pow_proof(block.header, block.pow_proof, preparation->height, preparation->native_seed,
                                 preparation->context.windows.seeds, context, node.params);
  if (!checked.ok()) {
    const BlockError& error = checked.error();
    // Tested before the bad-work case and kept apart from it, so that a used-up seed allowance
    // leads to a later retry and not to a ban.
    if (error.kind == BlockError::Kind::PowEngine) return {SessionProofCheck::Kind::Deferred, error};
    if (is_bad_work_error(error)) return {SessionProofCheck::Kind::BadWork, error};
    return {};  // intake checks the block again and reports
  }
  // Taken while the second cache's lock is still held. The order is second cache, then main
  // checker; taking them the other way round elsewhere could deadlock.
  std::lock_guard main_lock(main_checker->mutex);
  for (const chain::RandomXResult& r : context.verified()) main_checker->queue.push(r);
  return {};
}

BlockRefusalAction block_refusal_action(const chain::ChainError& error) {
  switch (error.kind()) {
    case chain::ChainError::Kind::Orphan:
      return BlockRefusalAction::Orphan;
    case chain::ChainError::Kind::InvalidParent:
    case chain::ChainError::Kind::KnownInvalid:
      return BlockRefusalAction::EndQuietly;
    case chain::ChainError::Kind::Invalid: {
      // An error of kind Invalid has to carry its block error, which is dereferenced here.
      const BlockError& e = *error.block_error();
      if (is_bad_work_error(e)) return BlockRefusalAction::BanBadWork;
      if (e.kind == BlockError::Kind::TimeTooNew || e.kind == BlockError::Kind::PowEngine)
        return BlockRefusalAction::Refuse;
      // A block error not singled out above ends here, so a newly added kind leads to a ban unless
      // it gets a case of its own.
      return BlockRefusalAction::BanInvalid;
    }
    case chain::ChainError::Kind::Store:
    case chain::ChainError::Kind::WrongChain:
    case chain::ChainError::Kind::OutdatedData:
    case chain::ChainError::Kind::Corrupt:
    case chain::ChainError::Kind::Refused:
      return BlockRefusalAction::StoreFailure;
  }
  // The switch has no default label, which lets a compiler warn about an unlisted kind; this
  // return covers a value outside the cases.
  return BlockRefusalAction::StoreFailure;
}

}  // namespace qmar
