/*
 * Keeps votes in fixed-size blocks and counts the references to each. Freed slots form a list that
 * starts at m_free and runs through next_free; add takes from it first and extends the last block
 * only when it is empty.
 */
#include "node/finality_pools/vote_store.h"

#include <utility>

namespace qmar::finality_pools {

VoteStore::VoteStore(const VoteStore& other) : m_used(other.m_used), m_free(other.m_free), m_held(other.m_held) {
  m_blocks.reserve(other.m_blocks.size());
  for (const Block& block : other.m_blocks) {
    Block& copy = m_blocks.emplace_back();
    // Copying the vector directly needn't keep its spare capacity, and a later add to a
    // part-filled block could then move its votes.
    copy.reserve(kBlockVotes);
    copy.insert(copy.end(), block.begin(), block.end());
  }
}

VoteStore::VoteStore(VoteStore&& other) noexcept
    : m_blocks(std::move(other.m_blocks)),
      m_used(std::exchange(other.m_used, 0)),
      m_free(std::exchange(other.m_free, kNone)),
      m_held(std::exchange(other.m_held, 0)) {
  other.m_blocks.clear();
}

VoteStore& VoteStore::operator=(const VoteStore& other) {
  // The copy is finished before anything here is replaced, so a failed allocation leaves this
  // store as it was.
  if (this != &other) *this = VoteStore(other);
  return *this;
}

VoteStore& VoteStore::operator=(VoteStore&& other) noexcept {
  if (this != &other) {
    m_blocks = std::move(other.m_blocks);
    other.m_blocks.clear();
    m_used = std::exchange(other.m_used, 0);
    m_free = std::exchange(other.m_free, kNone);
    m_held = std::exchange(other.m_held, 0);
  }
  return *this;
}

VoteStore::Id VoteStore::add(SignedFinalityVote vote) {
  Id id = m_free;
  if (id != kNone) {
    Slot& s = slot(id);
    m_free = s.next_free;
    s.vote = std::move(vote);
    s.references = 1;
    s.next_free = kNone;
  } else {
    id = m_used++;
    // With one full block, number 64 gives 64 / 64 = 1, the block count, so a second is opened.
    if (id / kBlockVotes == m_blocks.size()) m_blocks.emplace_back().reserve(kBlockVotes);
    m_blocks.back().push_back(Slot{std::move(vote), 1, kNone});
  }
  ++m_held;
  return id;
}

void VoteStore::retain(Id id) { ++slot(id).references; }

void VoteStore::release(Id id) {
  Slot& s = slot(id);
  if (--s.references > 0) return;
  s.vote = SignedFinalityVote{};  // gives the key list back now
  s.next_free = m_free;
  m_free = id;
  --m_held;
}

void VoteStore::clear() { *this = VoteStore(); }

}  // namespace qmar::finality_pools
