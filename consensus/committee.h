// Finality committees: every validator with weight in an epoch sits in exactly one of the
// epoch's committee slots, by a swap-or-not shuffle seeded from the chain. Slot i of epoch
// e belongs to the block at height e x length + committee_slot_offset + i.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/hash.h"
#include "common/sha256_lanes.h"
#include "consensus/branch_view.h"
#include "consensus/params.h"

namespace qmar {

struct FinalityState;

inline constexpr unsigned SHUFFLE_ROUNDS = 90;

// The validator indices of one slot, in shuffled order.
using Committee = std::vector<std::uint32_t>;

// tagged_hash("QMAR/ffg/seed", work hash of the branch's block at (e - 1) x length || e);
// nothing for epoch 0 or when the branch has no work hash there.
std::optional<Hash256> committee_seed(const NetworkParams& params, std::uint64_t epoch, const BranchView& branch);

// The swap-or-not shuffle of `position` among `count` (position < count) under `seed`.
std::uint64_t shuffled_index(std::uint64_t position, std::uint64_t count, const Hash256& seed);

// shuffled_index(p, count, seed) for every p in [0, count), computed round by round so that
// each round's hashes are shared by all positions.
std::vector<std::uint64_t> shuffled_indices(std::uint64_t count, const Hash256& seed);

// The committees of an epoch whose validator weights are `weights` (one per validator
// index): finality_epoch_blocks - committee_slot_offset slots, some possibly empty.
std::vector<Committee> committees_from_weights(std::span<const std::uint64_t> weights, const NetworkParams& params,
                                               const Hash256& seed);

// committees_from_weights in steps, for a caller that spreads the draw's work (mostly the
// shuffle's SHUFFLE_ROUNDS rounds over every active validator) over time: the committees
// are the same however the rounds are cut.
class CommitteeDraw {
 public:
  CommitteeDraw(std::span<const std::uint64_t> weights, const NetworkParams& params, const Hash256& seed);
  // Runs the next `rounds` of the rounds left (all that are left when fewer remain).
  void shuffle(unsigned rounds);
  unsigned rounds_left() const { return m_rounds_left; }
  // The committees, once any rounds left have run.
  std::vector<Committee> committees();

 private:
  Hash256 m_seed;
  std::uint64_t m_slots;
  std::vector<std::uint32_t> m_active;  // the validators with weight, by index
  std::vector<std::uint32_t> m_order;   // the shuffled positions into m_active
  std::vector<std::uint8_t> m_bits;     // a round's block hashes
  unsigned m_rounds_left = 0;
};

// While one lives, the draw on the calling thread keeps to its portable forms (the library's
// hashes a block at a time, four pairs swapped at a time), as on a processor without SHA
// instructions or 32-byte lanes: so that one machine's tests run both forms of the draw.
class PortableDrawOnThisThread {
 public:
  PortableDrawOnThisThread();
  ~PortableDrawOnThisThread();
  PortableDrawOnThisThread(const PortableDrawOnThisThread&) = delete;
  PortableDrawOnThisThread& operator=(const PortableDrawOnThisThread&) = delete;

 private:
  PortableHashingOnThisThread m_hashing;
  bool m_before;
};

// The committees of `epoch` from the validator weights of that epoch in `state`.
std::vector<Committee> epoch_committees(const FinalityState& state, const NetworkParams& params, std::uint64_t epoch,
                                        const Hash256& seed);

}  // namespace qmar
