/*
 * Decides whether an attestation may be included at a given block height and, if so, marks the
 * validators that took part. Validation goes from arithmetic on the vote, through the branch and
 * the committee, to the signature, and stops at the first failure; later steps rely on bounds set
 * by earlier ones. Applying runs validation first and then touches only validator flags in the
 * finality state.
 */
#include "consensus/attestation_check.h"

#include "common/arith.h"
#include "common/bls.h"
#include "consensus/weights.h"

namespace qmar {

namespace {

BlockError fail(const char* text) { return BlockError::bad_finality_data(text); }

}  // namespace

std::uint64_t attestation_window_end(const FinalityVote& vote, const NetworkParams& params) {
  // Saturating keeps a slot height near the top of the range from wrapping to a small window end.
  // With epochs of 100 blocks, a slot at 215 gives 315.
  return saturating_add(vote.slot_height, params.finality_epoch_blocks);
}

Result<std::vector<std::uint32_t>, BlockError> validate_attestation(const FinalityState& state,
                                                                    const NetworkParams& params,
                                                                    const FfgDomain& domain, std::uint64_t height,
                                                                    const Attestation& attestation,
                                                                    const BranchView& branch,
                                                                    const CommitteeLookup& committees,
                                                                    bool check_signature) {
  const std::uint64_t length = params.finality_epoch_blocks;
  // The epoch length must not be zero. With a length of 100, height 250 is in epoch 2, so targets
  // 2 and 1 pass the first check.
  const std::uint64_t d = height / length;
  const FinalityVote& vote = attestation.vote;
  const std::uint64_t t = vote.target_epoch;

  // 1. The target is the including block's epoch or, from epoch 1 on, the one before.
  const bool current = t == d;
  // Testing t < d first means t + 1 can't wrap.
  const bool previous = height >= length && t < d && t + 1 == d;
  if (!current && !previous) return Err{fail("attestation for another epoch")};

  // 2. The slot and its height.
  const std::uint64_t slots = saturating_sub(length, params.committee_slot_offset);
  // With length 100 and offset 10 there are 90 slots, and epoch 2 with index 5 must have slot
  // height 215. An offset of at least the length leaves no slots, so every index fails.
  if (attestation.slot_index >= slots ||
      checked_mul_add(t, length, params.committee_slot_offset + attestation.slot_index) != vote.slot_height)
    return Err{fail("attestation slot isn't its committee's")};

  // 3. Inclusion window: after the slot block, at most one epoch length after it.
  if (!(vote.slot_height < height && height <= attestation_window_end(vote, params)))
    return Err{fail("attestation outside its inclusion window")};

  // 4. The target is this branch's checkpoint block.
  auto target_id = branch.branch_ancestor_id(t * length);
  // The product t * length can't overflow: check 1 left t at most d, so it is at most the block's
  // height.
  if (!target_id || *target_id != vote.target_hash)
    return Err{fail("attestation target isn't this chain's checkpoint")};

  // 5. The source is the justified checkpoint for the target.
  const Checkpoint& source = current ? state.current_justified : state.previous_justified;
  if (vote.source_epoch != source.epoch || vote.source_hash != source.block_hash)
    return Err{fail("attestation source isn't the justified checkpoint")};

  // 6. The committee.
  const Committee* committee = committees ? committees(t, attestation.slot_index) : nullptr;
  // An empty lookup function ends here too, with the same error as a null committee.
  if (!committee) return Err{fail("no committees for the target")};
  const std::uint64_t n = committee->size();

  // 7, 8. The bits: one per member, no padding bit set.
  if (n == 0 || attestation.participation_bits.size() != (n + 7) / 8)
    return Err{fail("attestation bits the wrong length")};
  if (n % 8 != 0) {
    const std::uint8_t last = attestation.participation_bits.back();
    // For n = 10 there are two bytes and the last may use only its low two bits: 0x03 passes, 0x04
    // fails. The size check above ensures that a last byte exists.
    if (last >> (n % 8)) return Err{fail("attestation bits padded with ones")};
  }

  // 9. At least one member attests.
  std::vector<std::uint32_t> attesting =
      participation_bits_to_indices(attestation.participation_bits, 0, n, *committee);
  if (attesting.empty()) return Err{fail("attestation with no bit set")};

  // 10. Every attesting index names a validator; their keys sign.
  std::vector<BlsPublicKey> keys;
  keys.reserve(attesting.size());
  for (std::uint32_t index : attesting) {
    const ValidatorRecord* v = state.validators.get(index);
    // Runs even when the signature isn't checked, so an unknown index is refused either way.
    if (!v) return Err{fail("a committee names an unknown validator")};
    keys.push_back(v->finality_key);
  }

  // 11. The aggregate signature.
  if (check_signature) {
    const Hash256 digest = finality_vote_digest(domain, vote);
    if (!bls_fast_aggregate_verify(keys, digest.span(), attestation.signature))
      return Err{fail("attestation signature")};
  }
  return attesting;
}

Result<std::vector<std::uint32_t>, BlockError> apply_attestation(FinalityState& state, const NetworkParams& params,
                                                                 const FfgDomain& domain, std::uint64_t height,
                                                                 const Attestation& attestation,
                                                                 const BranchView& branch,
                                                                 const CommitteeLookup& committees,
                                                                 bool check_signature) {
  auto attesting =
      validate_attestation(state, params, domain, height, attestation, branch, committees, check_signature);
  if (!attesting) return attesting;
  const bool current = attestation.vote.target_epoch == height / params.finality_epoch_blocks;
  // Validation has left just two possible targets, so one that isn't current is the previous
  // epoch.
  const std::uint8_t flag = current ? validator_flags::ATTESTED_CURRENT : validator_flags::ATTESTED_PREVIOUS;
  for (std::uint32_t index : *attesting) {
    const ValidatorRecord* v = state.validators.get(index);
    // A validator already flagged by an earlier attestation is skipped here but stays in the
    // returned list, which therefore isn't a list of newly flagged validators.
    if (!v || (v->flags & flag)) continue;
    state.validators.get_mut(index)->flags |= flag;
  }
  return attesting;
}

}  // namespace qmar
