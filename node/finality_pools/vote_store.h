// The signed finality votes the evidence pool has filed, each held once however many keys it
// is filed under, in blocks the store owns; the per-key maps hold a vote's number.
//
// A vote used to be a shared copy of its own: one allocation for the vote and its count,
// one for its key list, one for the map node naming it, and dropping a pool of 50,000
// votes freed all three in the key tree's order, which is not the order they were made in:
// 27.5 ms where a bare map of the same keys took 6.8. Here the votes sit in blocks of
// kBlockVotes, a number names a vote for as long as it is filed, and the store frees its
// votes block by block in the order they were filed.
//
// The number of a released vote is given out again, the last released first. Copies
// of a store hold the same votes under the same numbers; a moved-from store is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "consensus/finality_records.h"

namespace qmar::finality_pools {

class VoteStore {
 public:
  using Id = std::uint32_t;
  static constexpr std::size_t kBlockVotes = 64;

  VoteStore() = default;
  VoteStore(const VoteStore& other);
  VoteStore(VoteStore&& other) noexcept;
  VoteStore& operator=(const VoteStore& other);
  VoteStore& operator=(VoteStore&& other) noexcept;
  ~VoteStore() = default;

  // Stores the vote with one reference and returns its number.
  Id add(SignedFinalityVote vote);
  // One more reference to a held vote.
  void retain(Id id);
  // One reference fewer; the last one frees the vote and its number.
  void release(Id id);

  // A held vote; `id` must name one.
  const SignedFinalityVote& operator[](Id id) const { return slot(id).vote; }
  // Whether `id` names a held vote, and its references (0 when it names none).
  bool holds(Id id) const { return id < m_used && slot(id).references > 0; }
  std::uint32_t references(Id id) const { return holds(id) ? slot(id).references : 0; }
  // Votes held.
  std::size_t size() const { return m_held; }
  // Drops every vote.
  void clear();

 private:
  static constexpr Id kNone = UINT32_MAX;

  struct Slot {
    SignedFinalityVote vote;
    std::uint32_t references = 0;
    Id next_free = kNone;  // while free: the next free number
  };
  // Each block is reserved to kBlockVotes when made and never grows past it, so a vote stays
  // where it was put for as long as it is held.
  using Block = std::vector<Slot>;

  const Slot& slot(Id id) const { return m_blocks[id / kBlockVotes][id % kBlockVotes]; }
  Slot& slot(Id id) { return m_blocks[id / kBlockVotes][id % kBlockVotes]; }

  std::vector<Block> m_blocks;
  Id m_used = 0;  // numbers given out so far, held or free
  Id m_free = kNone;
  std::size_t m_held = 0;
};

}  // namespace qmar::finality_pools
