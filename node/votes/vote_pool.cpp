/*
 * Keeps at most one vote per stake in a map ordered by stake, so reading by block walks the whole
 * map while reading by stake is a direct search.
 */
#include "node/votes/vote_pool.h"

namespace qmar::votes {

void VotePool::retain_tip_votes(const Hash256& tip) {
  std::erase_if(m_votes, [&](const auto& kv) { return kv.second.block != tip; });
}

// try_emplace leaves an existing entry untouched and then reports false.
bool VotePool::insert_first(const BlockVote& vote) { return m_votes.try_emplace(vote.stake, vote).second; }

std::vector<BlockVote> VotePool::votes_for_block(const Hash256& block) const {
  std::vector<BlockVote> out;
  for (const auto& [stake, vote] : m_votes)
    if (vote.block == block) out.push_back(vote);
  return out;
}

std::optional<BlockVote> VotePool::vote_of(const OutPoint& stake) const {
  auto it = m_votes.find(stake);
  if (it == m_votes.end()) return std::nullopt;
  return it->second;
}

}  // namespace qmar::votes
