#include "node/net/vote_intake.h"

#include "node/net/evidence_intake.h"
#include "node/net/finality_vote_intake.h"
#include "node/net/relay.h"

namespace qmar {

namespace {

inline constexpr std::size_t BLOCK_VOTE_BUCKET = 0;
inline constexpr std::size_t FINALITY_VOTE_BUCKET = 1;
inline constexpr std::size_t EVIDENCE_BUCKET = 2;
inline constexpr std::size_t FINALITY_CHECK_BUCKET = 3;

SessionStep strike(Node& node, Peer& peer, PeerLimits& limits, const char* reason) {
  if (!limits.strike_votes()) return SessionStep::Continue;
  ban_peer(node, peer, reason);
  return SessionStep::End;
}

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
  // What the signature check needs is read under the chain lock; the check itself runs
  // without it, since every peer's votes come through here.
  std::optional<StakeEntry> signer;
  bool burned = false;
  bool seat_open = false;
  bool pooled_as_it_is = false;
  {
    MutexLock chain_lock(node.chain_mutex);
    auto committee = tip_vote_committee(node);
    if (!committee) return Err{refusal(VoteRefusalKind::ChainFailure, committee.error().text())};
    const votes::VoteCommittee& c = *committee;
    if (vote.block != c.tip) return Err{refusal(VoteRefusalKind::NotForTip)};
    if (!c.committee) return Err{refusal(VoteRefusalKind::VotingInactive)};
    const std::optional<std::size_t> seat = votes::seat_of(c, vote.stake);
    if (!seat) return Err{refusal(VoteRefusalKind::NotInCommittee)};
    signer = (*c.committee)[*seat];
    burned = c.burned->contains(signer->finality_key);
    seat_open = *seat < votes::open_seats(c, node.unix_now(), node.params);
    // The very vote pooled already, signature and all, was checked against this tip's key
    // when it came first; its check would pass again, so it is skipped. Any other vote of a
    // pooled stake is still checked: a bad signature is struck even though the stake has
    // voted, and the later tests (burned key, open seat) run as for any vote.
    MutexLock pool_lock(node.vote_pool_mutex);
    pooled_as_it_is = node.vote_pool.vote_of(vote.stake) == vote;
  }
  if (!pooled_as_it_is && !verify_block_vote(vote, signer->signing_key, node.params.magic))
    return Err{refusal(VoteRefusalKind::BadSignature)};
  if (burned) return Err{refusal(VoteRefusalKind::BurnedKey)};
  if (!seat_open) return Err{refusal(VoteRefusalKind::SeatNotOpen)};
  bool fresh = false;
  {
    // The committee was the tip's; a vote for a block that stopped being the tip meanwhile
    // is one for another block now.
    MutexLock chain_lock(node.chain_mutex);
    if (node.chain.tip_id() != vote.block) return Err{refusal(VoteRefusalKind::NotForTip)};
    MutexLock pool_lock(node.vote_pool_mutex);
    node.vote_pool.retain_tip_votes(vote.block);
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
  if (taken || !vote_refusal_counts(taken.error())) return SessionStep::Continue;
  return strike(node, peer, limits, "it sent too many invalid votes");
}

SessionStep take_finality_vote(Node& node, Peer& peer, std::uint64_t peer_id, PeerLimits& limits,
                               const msg::FinalityVote& vote) {
  if (!limits.take_token(FINALITY_VOTE_BUCKET, node.clock.monotonic())) return SessionStep::Continue;
  const IntakePermit permit = [&] { return limits.take_token(FINALITY_CHECK_BUCKET, node.clock.monotonic()); };
  Result<bool, FinalityVoteRefusal> taken = accept_finality_vote(node, vote.attestation, vote.signer, peer_id, permit);
  if (taken || !finality_refusal_counts(taken.error())) return SessionStep::Continue;
  return strike(node, peer, limits, "it sent too many invalid finality votes");
}

SessionStep take_evidence(Node& node, Peer& peer, std::uint64_t peer_id, PeerLimits& limits,
                          const Evidence& evidence) {
  const IntakePermit permit = [&] { return limits.take_token(EVIDENCE_BUCKET, node.clock.monotonic()); };
  Result<bool, EvidenceRefusal> taken = accept_evidence(node, evidence, peer_id, permit);
  if (taken || !evidence_refusal_counts(taken.error())) return SessionStep::Continue;
  return strike(node, peer, limits, "it sent too much invalid evidence");
}

Result<SessionStep, FrameError> take_vote_message(Node& node, Peer& peer, std::uint64_t peer_id,
                                                  PeerLimits& limits, const Message& message) {
  if (const msg::BlockVote* v = message.get_if<msg::BlockVote>())
    return take_block_vote(node, peer, peer_id, limits, v->vote);
  if (const msg::FinalityVote* v = message.get_if<msg::FinalityVote>())
    return take_finality_vote(node, peer, peer_id, limits, *v);
  if (const msg::Evidence* e = message.get_if<msg::Evidence>()) return take_evidence(node, peer, peer_id, limits, e->evidence);
  return SessionStep::Continue;
}

}  // namespace qmar
