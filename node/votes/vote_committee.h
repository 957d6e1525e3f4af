// The committee that may vote on the tip, drawn once per tip and shared read-only with every
// caller.
//
// Consensus lets a block carry votes from a committee that grows with the time the block
// comes after its parent: 5 seats, one more per growth step, up to the growth cap. The draw
// is prefix-stable (the first k seats of a larger draw are the draw of k), so the cache draws
// the largest committee time can ever allow and each vote is judged against the seats open
// at the moment it arrives. A vote for a seat that only opens later is refused without
// blame: a peer whose clock runs ahead may hold it honestly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/params.h"
#include "consensus/stake.h"
#include "node/chain/chain.h"
#include "node/chain/chain_error.h"

namespace qmar::votes {

using SharedCommittee = std::shared_ptr<const std::vector<StakeEntry>>;
using SharedKeySet = std::shared_ptr<const std::set<BlsKey48>>;

struct VoteCommittee {
  Hash256 tip;
  std::uint64_t tip_time = 0;
  // Seat order; the largest committee the tip can have. Null while the tip's voter period
  // is not voting-active.
  SharedCommittee committee;
  // The finality keys the tip's finality state has burned.
  SharedKeySet burned;
};

// The most seats a committee of `stake_count` stakes can reach, however late the block.
std::uint64_t largest_committee_size(std::uint64_t stake_count, const NetworkParams& params);

// Draws the tip's committee; the caller holds the chain lock.
Result<VoteCommittee, chain::ChainError> build_vote_committee(chain::Chain& chain);

// The seats open at `now` (Unix seconds): as many as a block made now could carry.
std::uint64_t open_seats(const VoteCommittee& committee, std::uint64_t now, const NetworkParams& params);

// The seat of a stake in the drawn committee.
std::optional<std::size_t> seat_of(const VoteCommittee& committee, const OutPoint& stake);

// One entry, for the latest tip asked about; replaced whole when the tip changes.
class VoteCommitteeCache {
 public:
  const VoteCommittee* find(const Hash256& tip) const { return m_entry && m_entry->tip == tip ? &*m_entry : nullptr; }
  const VoteCommittee& store(VoteCommittee entry) { return m_entry.emplace(std::move(entry)); }

 private:
  std::optional<VoteCommittee> m_entry;
};

}  // namespace qmar::votes
