// Intake of block votes from peers and from the node's own helper-node signer, and the
// session's handling of vote and evidence messages with their meters and strikes.
//
// A block vote is a committee stake's signed accept or reject of the tip. The node keeps
// the first valid vote of each committee stake for the current tip and passes each newly
// pooled vote on once; templates, the rebroadcast and the helper node read the pool back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "consensus/vote.h"
#include "node/chain/chain_error.h"
#include "node/net/limits.h"
#include "node/net/node.h"
#include "node/net/peer.h"
#include "node/net/sync_state.h"
#include "node/votes/vote_committee.h"
#include "wire/message.h"

namespace qmar {

enum class VoteRefusalKind : std::uint8_t {
  NotForTip,       // not a vote on the current tip
  VotingInactive,  // the tip's voter period has no committee
  NotInCommittee,  // no seat of the largest committee the tip can have
  SeatNotOpen,     // a seat that opens only later: a block made now could not carry it
  BadSignature,
  BurnedKey,       // the stake's finality key is burned
  ChainFailure,    // a chain query failed; `text` is its error
};

struct VoteRefusal {
  VoteRefusalKind kind = VoteRefusalKind::NotForTip;
  std::string text;
};

// Whether the refusal is the sender's fault: a vote no honest node would pass on.
bool vote_refusal_counts(const VoteRefusal& refusal);

// The tip's committee, from the cache or drawn and cached.
Result<votes::VoteCommittee, chain::ChainError> tip_vote_committee(Node& node) REQUIRES(node.chain_mutex)
    EXCLUDES(node.vote_committee_mutex);

// Checks and pools one vote; true when newly pooled (and then relayed to every non-client
// peer but `origin`), false when its stake already had one. Takes the chain lock itself.
Result<bool, VoteRefusal> accept_vote(Node& node, const BlockVote& vote, std::optional<std::uint64_t> origin)
    EXCLUDES(node.chain_mutex, node.peers_mutex, node.vote_pool_mutex, node.vote_committee_mutex);

// The pooled votes on the current tip, in stake order.
std::vector<BlockVote> pooled_votes_for_tip(Node& node) EXCLUDES(node.chain_mutex, node.vote_pool_mutex);

// A Message::BlockVote from a peer: one block-vote token or the vote is dropped unchecked;
// a counted refusal is a strike, and the 21st bans the peer for 10 minutes and ends the
// session.
SessionStep take_block_vote(Node& node, Peer& peer, std::uint64_t peer_id, PeerLimits& limits,
                            const BlockVote& vote);

// A Message::FinalityVote: one finality-vote token, and one check token before the
// signature check of a vote that does not fit this chain; a malformed vote or a bad
// signature is a strike.
SessionStep take_finality_vote(Node& node, Peer& peer, std::uint64_t peer_id, PeerLimits& limits,
                               const msg::FinalityVote& vote);
// A Message::Evidence: one evidence token before the signature checks; an invalid item is a
// strike.
SessionStep take_evidence(Node& node, Peer& peer, std::uint64_t peer_id, PeerLimits& limits,
                          const Evidence& evidence);

// The session loop's handling of Message::BlockVote, Message::FinalityVote and
// Message::Evidence; any other message is left alone. Nothing is sent to the peer, so the
// only error is none: the Result keeps the loop's one calling form.
Result<SessionStep, FrameError> take_vote_message(Node& node, Peer& peer, std::uint64_t peer_id,
                                                  PeerLimits& limits, const Message& message);

}  // namespace qmar
