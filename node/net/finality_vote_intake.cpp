/*
 * Checks single-signer finality votes, files them in the pools and turns contradicting votes into
 * evidence. accept_finality_vote first looks for a duplicate, then asks the chain who the attester
 * is; a vote the chain refuses may go on to accept_unmatched_vote, which relies on the key sent
 * with it. Both paths verify the signature with no lock held and end in search_vote_conflicts,
 * which block intake's votes also go through. Each lock is held briefly and released before the
 * next is taken, so the pools can change between steps.
 */
#include "node/net/finality_vote_intake.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "node/chain/block_state.h"
#include "node/chain/chain_finality.h"
#include "node/finality_pools/chain_views.h"
#include "node/finality_pools/vote_filing.h"
#include "node/net/relay.h"

namespace qmar {

namespace {

using finality_pools::EvidenceVerdict;

FinalityVoteRefusal refusal(FinalityVoteRefusalKind kind, std::string text = {}) {
  return FinalityVoteRefusal{kind, std::move(text)};
}

bool vote_signature_valid(const FfgDomain& domain, const BlsKey48& key, const Attestation& a) {
  return bls_verify(key, finality_vote_digest(domain, a.vote).span(), a.signature);
}

SignedFinalityVote single_signed(const BlsKey48& key, const Attestation& a) {
  return SignedFinalityVote{{key}, a.vote, a.signature};
}

// Reached only for a vote whose sent key was found in the coming epoch. No validator index is
// matched here, so the vote is filed by key and does not enter the pool's signature groups.
Result<bool, FinalityVoteRefusal> accept_unmatched_vote(Node& node, const Attestation& attestation,
                                                        const BlsKey48& key, std::optional<std::uint64_t> origin,
                                                        const IntakePermit& permit)
    EXCLUDES(node.chain_mutex, node.attestation_pool_mutex, node.evidence_pool_mutex, node.peers_mutex) {
  finality_pools::RelevanceBound bound;
  FfgDomain domain;
  {
    MutexLock lock(node.chain_mutex);
    domain = ffg_domain(node.params, node.chain.active.front());
    auto state = chain::next_finality_state(node.chain);
    // If the state cannot be read the bound stays empty, and the evidence lookup below is told so
    // by its has_value flag.
    if (state.ok()) bound = finality_pools::relevance_bound(**state);
  }
  {
    MutexLock lock(node.evidence_pool_mutex);
    // A key that already has evidence against it needs no further vote, which saves the permit and
    // the signature check.
    if (finality_pools::key_has_evidence(node.evidence_pool, key, attestation.vote, bound.has_value(),
                                         bound.value_or(0)))
      return false;
  }
  if (!permit()) return false;
  if (!vote_signature_valid(domain, key, attestation)) return Err{refusal(FinalityVoteRefusalKind::BadSignature)};
  {
    MutexLock lock(node.attestation_pool_mutex);
    // Filed only after the signature has held, since votes_seen_for_key reports what stands under
    // the key.
    finality_pools::file_vote_by_key(node.attestation_pool, key, attestation.vote);
  }
  if (!check_vote_conflicts(node, single_signed(key, attestation))) return false;
  (void)relay_message(node, finality_vote_message(attestation, key), origin);
  return true;
}

}  // namespace

bool finality_refusal_counts(const FinalityVoteRefusal& r) {
  switch (r.kind) {
    case FinalityVoteRefusalKind::Malformed:
    case FinalityVoteRefusalKind::BadSignature:
      return true;
    case FinalityVoteRefusalKind::Rule:
    case FinalityVoteRefusalKind::KeyMismatch:
    case FinalityVoteRefusalKind::ChainFailure:
      return false;
  }
  // Reached only by a value outside the enumerators; such a refusal does not count.
  return false;
}

Message finality_vote_message(const Attestation& attestation, const BlsKey48& key) {
  return Message(msg::FinalityVote{attestation, key});
}

Result<bool, FinalityVoteRefusal> accept_finality_vote(Node& node, const Attestation& attestation,
                                                       const std::optional<BlsKey48>& key,
                                                       std::optional<std::uint64_t> origin,
                                                       const IntakePermit& permit) {
  using K = FinalityVoteRefusalKind;
  // Tested before the bits are scanned, so an oversized field costs nothing more. The limit of
  // 8,192 bytes allows 65,536 signer positions.
  if (attestation.participation_bits.size() > MAX_VOTE_BITS_BYTES) return Err{refusal(K::Malformed)};
  const std::optional<std::uint64_t> signer = finality_pools::single_signer_index(attestation.participation_bits);
  if (!signer) return Err{refusal(K::Malformed)};

  // The cheap duplicate test first: a vote this pool holds costs no chain query.
  {
    MutexLock lock(node.attestation_pool_mutex);
    // The whole vote is part of the group key, so a different vote by the same signer for the same
    // target is not taken for a duplicate and still reaches the conflict search.
    const finality_pools::GroupKey group{attestation.vote.target_epoch, attestation.slot_index, attestation.vote};
    auto it = node.attestation_pool.groups.find(group);
    if (it != node.attestation_pool.groups.end() && it->second.signers.contains(*signer)) return false;
  }

  std::optional<chain::AttesterCheck> matched;  // none: the vote takes the unmatched path
  FfgDomain domain;
  {
    MutexLock lock(node.chain_mutex);
    domain = ffg_domain(node.params, node.chain.active.front());
    // Signatures are left out because the chain lock is held; the one signature is verified
    // further down, after its release.
    auto checked = chain::check_attestation(node.chain, attestation, /*check_signatures=*/false);
    if (!checked.ok()) {
      // Only an Invalid answer says something about the vote. Other errors are the node's own and
      // must not send the vote down the unmatched path.
      if (!checked.error().is(chain::ChainError::Kind::Invalid))
        return Err{refusal(K::ChainFailure, checked.error().text())};
      const std::string rule = checked.error().text();
      auto state = chain::next_finality_state(node.chain);
      if (!state.ok()) return Err{refusal(K::ChainFailure, state.error().text())};
      // At least 1, so that the division below cannot be by zero.
      const std::uint64_t epoch_blocks = std::max<std::uint64_t>(node.params.finality_epoch_blocks, 1);
      const std::uint64_t tip_epoch = node.chain.tip_height() / epoch_blocks;
      const std::uint64_t target = attestation.vote.target_epoch;
      const std::optional<std::uint64_t> activation = (*state)->activation_epoch;
      // With the tip in epoch 20, targets 7 to 22 pass. Adding to the target instead of
      // subtracting from the tip keeps a young chain from wrapping below zero, and the upper limit
      // comes first so that a huge target is out before 13 is added to it. An activation epoch of
      // 5 admits targets from 4, and one of 0 admits targets from 0.
      bool qualifies = key.has_value() && target <= tip_epoch + UNMATCHED_EPOCHS_AHEAD &&
                       target + UNMATCHED_EPOCHS_BEHIND >= tip_epoch && activation.has_value() &&
                       target >= (*activation == 0 ? 0 : *activation - 1);
      if (qualifies) {
        auto in_epoch = chain::is_epoch_finality_key(node.chain, *key);
        if (!in_epoch.ok()) return Err{refusal(K::ChainFailure, in_epoch.error().text())};
        qualifies = *in_epoch;
      }
      if (!qualifies) return Err{refusal(K::Rule, rule)};
    } else {
      if (checked->empty()) return Err{refusal(K::Malformed)};
      matched = checked->front();
    }
  }
  // The key is present here: a vote without one did not qualify and was refused above.
  if (!matched) return accept_unmatched_vote(node, attestation, *key, origin, permit);
  const chain::AttesterCheck& attester = *matched;
  if (key && *key != attester.key) return Err{refusal(K::KeyMismatch)};
  // The finality state already counts this validator for the target.
  if (attester.already_attested) return false;
  if (!vote_signature_valid(domain, attester.key, attestation)) return Err{refusal(K::BadSignature)};

  // The duplicate test ran under an earlier hold of the lock, and another thread may have pooled
  // the same vote since. The insert's answer therefore decides whether to relay.
  bool fresh = false;
  {
    MutexLock lock(node.attestation_pool_mutex);
    finality_pools::file_vote_by_key(node.attestation_pool, attester.key, attestation.vote);
    // The last argument is the number of positions in the bit field: 3 bytes give 24.
    fresh = finality_pools::insert_attestation(node.attestation_pool, attestation, attester.key, *signer,
                                               std::uint64_t(attestation.participation_bits.size()) * 8);
  }
  (void)check_vote_conflicts(node, single_signed(attester.key, attestation));
  // Comes after the conflict search, so a vote the attestation pool did not take is still compared
  // with the key's other votes.
  if (!fresh) return false;
  (void)relay_message(node, finality_vote_message(attestation, attester.key), origin);
  return true;
}

// Entry i of the result answers for votes[i]. Conflicts are collected under the pool lock, judged
// without it, and added under a second hold.
std::vector<bool> search_vote_conflicts(Node& node, std::span<const SignedFinalityVote> votes) {
  std::vector<bool> filed(votes.size(), false);
  if (votes.empty()) return filed;
  finality_pools::EvidenceContextRead read;
  {
    MutexLock lock(node.chain_mutex);
    read = finality_pools::read_evidence_context(node.chain);
  }
  const finality_pools::EvidenceContext& context = read.context;
  const finality_pools::KeyPredicate in_epoch = context.in_epoch_set();
  std::vector<Evidence> candidates;
  {
    MutexLock lock(node.evidence_pool_mutex);
    for (std::size_t i = 0; i < votes.size(); ++i) {
      finality_pools::VoteFiling filing =
          finality_pools::find_conflicting_votes(node.evidence_pool, votes[i], node.params, context.bound, in_epoch);
      filed[i] = filing.filed;
      for (Evidence& e : filing.candidates) candidates.push_back(std::move(e));
    }
  }
  if (candidates.empty()) return filed;

  // The verdicts check signatures: with no lock held. Items that name a key of the coming
  // epoch are offered first.
  std::vector<std::pair<Evidence, EvidenceVerdict>> judged;
  for (Evidence& item : candidates) {
    // Judged before the move on the next line, which empties the item.
    EvidenceVerdict verdict = finality_pools::judge_evidence(context, node.params, item);
    judged.emplace_back(std::move(item), std::move(verdict));
  }
  // Stable, so each group keeps its order: outside A, inside B, outside C, inside D becomes B, D,
  // A, C.
  std::stable_partition(judged.begin(), judged.end(), [](const auto& j) {
    return j.second.kind != EvidenceVerdict::Kind::OutsideEpoch;
  });
  {
    MutexLock lock(node.evidence_pool_mutex);
    // Passed without moving, because the relay loop below still needs the items.
    for (const auto& [item, verdict] : judged)
      (void)finality_pools::add_to_evidence_pool(node.evidence_pool, item, verdict, context.bound, in_epoch);
  }
  // Evidence that burns now goes to every node peer, whether or not this pool kept it: a
  // full pool here must not keep it from the block producers.
  for (const auto& [item, verdict] : judged)
    if (verdict.kind == EvidenceVerdict::Kind::Burns)
      (void)relay_message(node, Message(msg::Evidence{item}), std::nullopt);
  return filed;
}

bool check_vote_conflicts(Node& node, const SignedFinalityVote& vote) {
  // One vote in gives exactly one flag out, so front() is valid.
  return search_vote_conflicts(node, std::span<const SignedFinalityVote>(&vote, 1)).front();
}

std::vector<FinalityVote> votes_seen_for_key(Node& node, const BlsKey48& key) {
  MutexLock lock(node.attestation_pool_mutex);
  return finality_pools::votes_of_key(node.attestation_pool, key);
}

}  // namespace qmar
