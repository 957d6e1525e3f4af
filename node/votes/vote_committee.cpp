/*
 * Builds the committee for the chain's current tip once, then answers from that result how many
 * seats are open at a given time and which seat a stake holds. Both queries treat a null committee
 * as voting being inactive: no seats, no seat number.
 */
#include "node/votes/vote_committee.h"

#include <algorithm>

#include "consensus/vote.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_finality.h"
#include "node/chain/connect_block.h"

namespace qmar::votes {

std::uint64_t largest_committee_size(std::uint64_t stake_count, const NetworkParams& params) {
  // With a tip time of 0, passing the growth cap as the current time makes the elapsed time equal
  // the cap, where growth ends.
  return vote_committee_size(0, params.committee_growth_cap, stake_count, params);
}

Result<VoteCommittee, chain::ChainError> build_vote_committee(chain::Chain& chain) {
  VoteCommittee out;
  // Read once and used for each lookup below, so all fields describe the same block.
  out.tip = chain.tip_id();
  if (const chain::IndexEntry* e = chain.entry(out.tip)) out.tip_time = e->header.time;
  const chain::SharedSnapshot snapshot = QMAR_TRY(chain::snapshot_for_block(chain, out.tip));
  const Hash256 seed = QMAR_TRY(chain::voted_block_work_hash(chain, out.tip));
  if (snapshot->voting_active) {
    const std::uint64_t n = largest_committee_size(snapshot->entries.size(), chain.network());
    out.committee = std::make_shared<const std::vector<StakeEntry>>(draw_vote_committee(*snapshot, seed, n));
  }
  // Filled in even when voting is inactive, so burned is non-null in every successful result.
  out.burned = std::make_shared<const std::set<BlsKey48>>(QMAR_TRY(chain::burned_keys_at(chain, out.tip)));
  return out;
}

std::uint64_t open_seats(const VoteCommittee& committee, std::uint64_t now, const NetworkParams& params) {
  if (!committee.committee) return 0;
  return vote_committee_size(committee.tip_time, now, committee.committee->size(), params);
}

std::optional<std::size_t> seat_of(const VoteCommittee& committee, const OutPoint& stake) {
  if (!committee.committee) return std::nullopt;
  const std::vector<StakeEntry>& seats = *committee.committee;
  auto it = std::find_if(seats.begin(), seats.end(), [&](const StakeEntry& e) { return e.outpoint == stake; });
  if (it == seats.end()) return std::nullopt;
  return std::size_t(it - seats.begin());
}

}  // namespace qmar::votes
