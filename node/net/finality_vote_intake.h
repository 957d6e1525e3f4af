// Intake of single-signer finality votes, from peers and from the node's finality signer.
//
// A vote that fits the node's chain is checked, pooled in the attestation pool (templates
// aggregate it), filed for conflict detection and passed on. A vote the chain check refuses
// but that is recent and signed by a key of the coming epoch is still checked and filed for
// conflict detection, and passed on when new to the evidence pool: votes made on a competing
// branch can then still convict their signers. Two contradicting votes of one key become
// evidence, pooled and relayed to every node peer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "consensus/finality_records.h"
#include "node/net/node.h"
#include "wire/message.h"

namespace qmar {

inline constexpr std::size_t MAX_VOTE_BITS_BYTES = 8'192;
// How far an unmatched vote's target epoch may lie from the tip's epoch: 2 ahead, 13 behind.
inline constexpr std::uint64_t UNMATCHED_EPOCHS_AHEAD = 2;
inline constexpr std::uint64_t UNMATCHED_EPOCHS_BEHIND = 13;

enum class FinalityVoteRefusalKind : std::uint8_t {
  Malformed,     // the bit field is too long or names not exactly one signer, or no validator attests
  Rule,          // the chain check refused it and it does not qualify as unmatched; `text` says why
  BadSignature,
  KeyMismatch,   // the key sent with it is not the attesting validator's
  ChainFailure,  // a chain query failed; `text` is its error
};

struct FinalityVoteRefusal {
  FinalityVoteRefusalKind kind = FinalityVoteRefusalKind::Malformed;
  std::string text;
};

// Whether the refusal counts against the sender: only a malformed vote or a bad signature.
bool finality_refusal_counts(const FinalityVoteRefusal& refusal);

// Asked once before a signature check that a peer's rate limit pays for.
using IntakePermit = std::function<bool()>;

// True when the vote was new and relayed (to every node peer but `origin`); false when it
// was already known or counted, not new, the pool is full, or the permit was refused. `key`
// is the key a peer sent with the vote; the finality signer gives none.
Result<bool, FinalityVoteRefusal> accept_finality_vote(Node& node, const Attestation& attestation,
                                                       const std::optional<BlsKey48>& key,
                                                       std::optional<std::uint64_t> origin,
                                                       const IntakePermit& permit)
    EXCLUDES(node.chain_mutex, node.attestation_pool_mutex, node.evidence_pool_mutex, node.peers_mutex);

// Files the vote in the evidence pool, pools and relays the evidence it makes with earlier
// votes of its keys (to every node peer), and answers whether the vote was new there.
bool check_vote_conflicts(Node& node, const SignedFinalityVote& vote)
    EXCLUDES(node.chain_mutex, node.evidence_pool_mutex, node.peers_mutex);

// The same for many votes at once (those a new block carries): one read of the chain, one
// hold of the pool for the search; whether each vote was new there.
std::vector<bool> search_vote_conflicts(Node& node, std::span<const SignedFinalityVote> votes)
    EXCLUDES(node.chain_mutex, node.evidence_pool_mutex, node.peers_mutex);

Message finality_vote_message(const Attestation& attestation, const BlsKey48& key);

// The votes filed under a key in the attestation pool, in the pool's order.
std::vector<FinalityVote> votes_seen_for_key(Node& node, const BlsKey48& key) EXCLUDES(node.attestation_pool_mutex);

}  // namespace qmar
