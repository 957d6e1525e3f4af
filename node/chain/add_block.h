// How a block enters the chain: checked against its parent and the chain (header in its
// context, proof of work, finality data, contents), given its chain work and merged-seed
// state, stored with its index entry in one synced batch, and then offered to tip choice.
// Also the smaller steps on the same road: the ancestor walk, the pre-check a peer session
// runs before it builds a RandomX machine for a new seed, keeping the conflict record on the
// best tip of a conflicting branch, and the lone check of an evidence item.
//
// Every caller holds the chain lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/block.h"
#include "consensus/finality_records.h"
#include "consensus/finality_state.h"
#include "consensus/params.h"
#include "consensus/pow_rules.h"
#include "node/chain/chain.h"
#include "node/chain/chain_error.h"

namespace qmar::chain {

// The blocks a committed tip switch put on the active chain and took off it, by id: a long
// switch would hold every one of them decoded, many times their stored bytes, so whoever
// follows the change up reads each block back from the store in its turn.
struct TipChange {
  std::vector<Hash256> connected;
  std::vector<Hash256> disconnected;
};

// A block the caller holds decoded already (the block it just added, say), so that a
// follower of a tip change need not read that one back.
struct HeldBlock {
  Hash256 id;
  const Block* block = nullptr;
};

// One block of a tip change, decoded while it lives: `held`'s when it is that block, else
// read from the store. A block that cannot be read is not ok().
class ChangedBlock {
 public:
  ChangedBlock(const Chain& chain, const Hash256& id, const HeldBlock& held = {});
  ChangedBlock(const ChangedBlock&) = delete;
  ChangedBlock& operator=(const ChangedBlock&) = delete;

  bool ok() const { return m_block != nullptr; }
  const Block& operator*() const { return *m_block; }
  const Block* operator->() const { return m_block; }

 private:
  std::optional<Block> m_read;
  const Block* m_block = nullptr;
};

// Tip choice for an indexed candidate with the commit of a planned switch: the change when
// the tip moved, nothing when the candidate does not win.
using TipFollowUp = std::function<Result<std::optional<TipChange>, ChainError>(Chain& chain, const Hash256& candidate)>;

struct AddBlockOutcome {
  enum class Kind : std::uint8_t {
    Known,       // already indexed, and no switch followed
    Indexed,     // new, stored and indexed; the tip did not change
    TipChanged,  // the tip moved: `change` says how
  };
  Kind kind = Kind::Known;
  Hash256 id;
  TipChange change;
};

// Checks, stores and indexes the block, then runs `follow_up` on it (an empty one offers
// nothing: the block stays a candidate). `now` is the current Unix time, 0 before 1970. A
// block refused before it is stored leaves no trace.
Result<AddBlockOutcome, ChainError> add_block(Chain& chain, const Block& block, std::uint64_t now,
                                              const TipFollowUp& follow_up = {});
// The same for a block whose id (block_id of the block) the caller has worked out already:
// a peer's block is hashed once on its way in, not once more here.
Result<AddBlockOutcome, ChainError> add_block(Chain& chain, const Block& block, const Hash256& id, std::uint64_t now,
                                              const TipFollowUp& follow_up = {});

// The ancestor of `id` at `height` (the block itself at its own height); nothing when the id
// is not indexed, lies below the height, or the walk leaves the index.
std::optional<Hash256> ancestor_at_height(const Chain& chain, const Hash256& id, std::uint64_t height);

// What the proof-of-work check of a block with a new merged RandomX seed needs.
struct SeedPreparation {
  HeaderCheckContext context;
  std::uint64_t height = 0;
  Hash256 native_seed;
};

// For a merged RandomX block (a Monero proof) whose seed the chain's checker has no machine
// for and would newly take in: the context its proof check needs. Nothing for any other
// block, or when a step of the check fails (the block's own checks will say why).
std::optional<SeedPreparation> check_header_in_context(Chain& chain, const Block& block, std::uint64_t now);

// Keeps the stored conflict record on the best tip of the branch whose final checkpoint
// conflicts with this node's: false when the chain's record is for another checkpoint (or
// there is none), true when it is this one's, rewriting it when the candidate is new.
Result<bool, ChainError> record_ffg_conflict(Chain& chain, const Hash256& candidate, std::uint64_t conflict_epoch,
                                             const Hash256& conflict_block);

// The finality keys an evidence item would burn if it were carried in a block at `height`
// on `state`: nothing when the item is malformed, finality is off, its votes are too old, or
// it does not apply.
std::optional<std::set<BlsKey48>> check_finality_record(const NetworkParams& params, const FinalityState* state, std::uint64_t height,
                                                        const Evidence& evidence);

}  // namespace qmar::chain
