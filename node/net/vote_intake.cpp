#include "node/net/vote_intake.h"

#include "node/net/relay.h"

namespace qmar {

namespace {

inline constexpr std::size_t BLOCK_VOTE_BUCKET = 0;

VoteRefusal refusal(VoteRefusalKind kind, std::string text = {}) { return VoteRefusal{kind, std::move(text)}; }

}  // namespace

bool vote_refusal_counts(const VoteRefusal& r) {
  switch (r.kind) {
    case VoteRefusalKind::NotInCommittee:
    case VoteRefusalKind::BadSignature:
    case VoteRefusalKind::BurnedKey:
      return true;
    case VoteRefusalKind::NotForTip:
    case VoteRefusalKind::VotingInactive:
    case VoteRefusalKind::SeatNotOpen:
    case VoteRefusalKind::ChainFailure:
      return false;
  }
  return false;
}

Result<votes::VoteCommittee, chain::ChainError> tip_vote_committee(Node& node) {
  MutexLock lock(node.vote_committee_mutex);
  if (const votes::VoteCommittee* cached = node.vote_committee.find(node.chain.tip_id())) return *cached;
  // Drawn under the cache lock, so two sessions that see a new tip at once draw it once.
  votes::VoteCommittee fresh = QMAR_TRY(votes::build_vote_committee(node.chain));
  return node.vote_committee.store(std::move(fresh));
}

Result<bool, VoteRefusal> accept_vote(Node& node, const BlockVote& vote, std::optional<std::uint64_t> origin) {
  bool fresh = false;
  {
    MutexLock chain_lock(node.chain_mutex);
    auto committee = tip_vote_committee(node);
    if (!committee) return Err{refusal(VoteRefusalKind::ChainFailure, committee.error().text())};
    const votes::VoteCommittee& c = *committee;
    if (vote.block != c.tip) return Err{refusal(VoteRefusalKind::NotForTip)};
    if (!c.committee) return Err{refusal(VoteRefusalKind::VotingInactive)};
    const std::optional<std::size_t> seat = votes::seat_of(c, vote.stake);
    if (!seat) return Err{refusal(VoteRefusalKind::NotInCommittee)};
    const StakeEntry& entry = (*c.committee)[*seat];
    if (!verify_block_vote(vote, entry.signing_key, node.params.magic)) return Err{refusal(VoteRefusalKind::BadSignature)};
    if (c.burned->contains(entry.finality_key)) return Err{refusal(VoteRefusalKind::BurnedKey)};
    if (*seat >= votes::open_seats(c, node.unix_now(), node.params)) return Err{refusal(VoteRefusalKind::SeatNotOpen)};
    MutexLock pool_lock(node.vote_pool_mutex);
    node.vote_pool.retain_tip_votes(c.tip);
    fresh = node.vote_pool.insert_first(vote);
  }
  if (fresh) (void)relay_message(node, Message(msg::BlockVote{vote}), origin);
  return fresh;
}

std::vector<BlockVote> pooled_votes_for_tip(Node& node) {
  const Hash256 tip = node.tip_id();
  MutexLock lock(node.vote_pool_mutex);
  return node.vote_pool.votes_for_block(tip);
}

SessionStep take_block_vote(Node& node, Peer& peer, std::uint64_t peer_id, PeerLimits& limits,
                            const BlockVote& vote) {
  if (!limits.take_token(BLOCK_VOTE_BUCKET, node.clock.monotonic())) return SessionStep::Continue;
  Result<bool, VoteRefusal> taken = accept_vote(node, vote, peer_id);
  if (taken || !vote_refusal_counts(taken.error()) || !limits.strike_votes()) return SessionStep::Continue;
  ban_peer(node, peer, "it sent too many invalid votes");
  return SessionStep::End;
}

Result<SessionStep, FrameError> handle_vote_message(Node& node, Peer& peer, std::uint64_t peer_id,
                                                    PeerLimits& limits, const Message& message) {
  if (const msg::BlockVote* v = message.get_if<msg::BlockVote>())
    return take_block_vote(node, peer, peer_id, limits, v->vote);
  return SessionStep::Continue;
}

}  // namespace qmar
