// Block intake: the one road by which a block whose proof of work has been checked enters
// the chain, whether it came from a peer, from submitblock or from the node's own mining.
// Under the chain lock the block is added (and the tip chosen and switched); when the tip
// moved the mempool follows it. With the chain lock released the finality votes the new
// blocks carry are searched for evidence, the new tip is announced to the other peers, and
// three watches run: the upgrade-bit warning, the block-time clock check and the drop of
// peers that cannot follow header format 5.
//
// Also the peer session's own proof check of a block whose RandomX seed the chain has to
// supply: it runs with the chain lock released, rations new RandomX caches, and leaves the
// hashes it verified where add_block finds them, so no RandomX hash is computed twice.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/block.h"
#include "consensus/errors.h"
#include "consensus/pow_check.h"
#include "node/chain/add_block.h"
#include "node/chain/chain_error.h"
#include "node/chain/pow_check_context.h"
#include "node/net/node.h"
#include "node/net/seed_allowance.h"

namespace qmar {

// The text of the PowEngine refusal when a cell's new seed for the minute is used.
inline constexpr const char* NEW_SEED_ALLOWANCE_TEXT = "the allowance for RandomX caches for new seeds is used up";
// Votes of blocks stamped longer ago than this are not examined for evidence.
inline constexpr std::uint64_t VOTE_EXAMINE_SECONDS = 7'200;

// Adds the block and follows up (see above). The origin is the peer the block came from;
// none for RPC and mining. The chain's refusal comes back unchanged and nothing else
// happens; the caller decides about parents, bans and answers.
Result<chain::AddBlockOutcome, chain::ChainError> accept_block(Node& node, const Block& block,
                                                               std::optional<std::uint64_t> origin)
    EXCLUDES(node.chain_mutex, node.mempool_mutex, node.peers_mutex);
// The same for a block whose id (block_id of the block) the caller has worked out already.
Result<chain::AddBlockOutcome, chain::ChainError> accept_block(Node& node, const Block& block, const Hash256& id,
                                                               std::optional<std::uint64_t> origin)
    EXCLUDES(node.chain_mutex, node.mempool_mutex, node.peers_mutex);

// The tip choice and commit add_block follows up with in the node.
chain::TipFollowUp node_tip_follow_up();

// The proof-check environment of one peer session over the chain's second proof-of-work
// cache, which the caller keeps locked while it is used. A seed the cache has no machine
// for is built only when the allowance cell grants it; every RandomX result that meets its
// target is recorded for the chain's queue.
class SessionPowContext final : public PowHasher {
 public:
  SessionPowContext(PowCache& cache, NewSeedAllowance& allowance, const Clock& clock)
      : m_cache(cache), m_direct(cache), m_allowance(allowance), m_clock(clock) {}

  // allow_new_randomx_cache: a cached seed always; a new one when the cell grants it, else
  // PowEngine with NEW_SEED_ALLOWANCE_TEXT.
  Status<BlockError> randomx_vm(const Hash256& seed) override;
  Result<const KawPowContext*, BlockError> kawpow_context(std::uint64_t epoch) override;
  // check_and_record_randomx_work.
  Result<Hash256, BlockError> randomx_check(const Hash256& seed, ByteSpan blob, const U256& target) override;

  // The results verified so far, oldest first.
  const std::vector<chain::RandomXResult>& verified() const { return m_verified; }

 private:
  PowCache& m_cache;
  CachePowHasher m_direct;
  NewSeedAllowance& m_allowance;
  const Clock& m_clock;
  std::vector<chain::RandomXResult> m_verified;
};

// What the session's own proof check of a block found.
struct SessionProofCheck {
  enum class Kind : std::uint8_t {
    Intake,    // hand the block to accept_block (checked, or left to intake's own check)
    Deferred,  // the proof engine is not ready (a new seed's allowance is used up): ask again later
    BadWork,   // the proof of work failed: ban the peer for 24 hours
  };
  Kind kind = Kind::Intake;
  BlockError error;  // Deferred and BadWork: the refusal
};

// Step 4 of the session's block handling: for a block whose proof needs a RandomX seed
// context from the chain, the check under the chain's second proof-of-work cache with
// `allowance` (the node's for inbound peers, the session's own for outbound ones), the
// verified hashes then queued for add_block. Every other block gets Intake at once.
SessionProofCheck check_block_proof_in_session(Node& node, const Block& block, NewSeedAllowance& allowance)
    EXCLUDES(node.chain_mutex);

// Whether a block error is a failed proof of work (a 24-hour ban) rather than another
// rule failure.
bool is_bad_work_error(const BlockError& error);

// What a session does about a block accept_block refused (the session carries it out).
enum class BlockRefusalAction : std::uint8_t {
  Orphan,        // the parent is unknown: start a header sync (unless the parent was refused)
  EndQuietly,    // builds on an invalid block or was already found invalid: end, no ban
  BanBadWork,    // failed proof of work: 24-hour ban, end
  BanInvalid,    // another rule failure: "it sent an invalid block", 10 minutes, end
  Refuse,        // too new, or the proof engine was not ready: remember it as refused
  StoreFailure,  // the node could not store or read its chain: log, not the sender's fault
};
BlockRefusalAction block_refusal_action(const chain::ChainError& error);

}  // namespace qmar
