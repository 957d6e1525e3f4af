// The block votes the node holds for its tip: the first valid vote of each committee stake,
// passed on to peers once and read back by block templates, the rebroadcast and the helper
// node. Pure: the node keeps it under a mutex of its own.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "common/hash.h"
#include "consensus/transaction.h"
#include "consensus/vote.h"

namespace qmar::votes {

class VotePool {
 public:
  // Drops every vote whose block is not `tip`: a new tip's first vote clears the old tip's.
  void retain_tip_votes(const Hash256& tip);
  // Pools the vote unless its stake already has one (whatever its choice): the first vote of
  // a stake stays, so a stake cannot flip its vote by sending another. True when pooled.
  bool insert_first(const BlockVote& vote);

  // The votes on `block`, in stake order.
  std::vector<BlockVote> votes_for_block(const Hash256& block) const;
  // The pooled vote of a stake, of any block.
  std::optional<BlockVote> vote_of(const OutPoint& stake) const;
  std::size_t size() const { return m_votes.size(); }

 private:
  std::map<OutPoint, BlockVote> m_votes;
};

}  // namespace qmar::votes
