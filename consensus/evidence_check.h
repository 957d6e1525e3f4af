// Evidence against the finality state and the burning of stakes: an evidence item names
// two conflicting signed finality votes; the keys both votes name lose what they still
// hold. Also the revert of a parent block that its child cancels.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/result.h"
#include "consensus/errors.h"
#include "consensus/finality_records.h"
#include "consensus/finality_state.h"
#include "consensus/params.h"

namespace qmar {

using KeyRef = std::reference_wrapper<const BlsKey48>;

// Every key of both votes, each once, ascending; the references point into `evidence`.
std::vector<KeyRef> collect_key_ref_set(const Evidence& evidence);
// The keys of the item's inline proofs, each once, ascending.
std::vector<KeyRef> collect_record_key_set(const Evidence& evidence);

// Checks one evidence item against the state and burns the stakes and not yet withdrawable
// unbonding entries of the keys both votes name. `extras` is the including block's change
// set (empty outside a block). Failures are BadFinalityData; a failure before anything is
// burned leaves the state unchanged, an overflow while burning leaves it changed in part.
Result<std::vector<BurnEntry>, BlockError> process_evidence(FinalityState& state, const NetworkParams& params,
                                                            const FfgDomain& domain, std::uint64_t height,
                                                            const Evidence& evidence, const FinalityExtras& extras,
                                                            bool check_signatures);

// How much of the key and signature step process_evidence runs.
enum class EvidenceSignatures : std::uint8_t {
  skip,        // none of it: evidence of a block checked when it was connected
  check,       // all of it
  // check_evidence_signatures passed on the item: only the rules that read the state (an
  // inline proof for a proven key, a key with no proof of possession) run
  known_good,
};
Result<std::vector<BurnEntry>, BlockError> process_evidence(FinalityState& state, const NetworkParams& params,
                                                            const FfgDomain& domain, std::uint64_t height,
                                                            const Evidence& evidence, const FinalityExtras& extras,
                                                            EvidenceSignatures signatures);

// The costly part of the key and signature step, which reads no state: every named key and
// every inline proof's key valid, each inline proof, both votes' aggregate signatures. Fails
// with process_evidence's texts for them ("evidence names an invalid key", "evidence inline
// proof", "evidence signature").
Status<BlockError> check_evidence_signatures(const Evidence& evidence, const FfgDomain& domain);

// The item without the inline proofs of keys the state has proven. A key is proven once a
// deposit under it is confirmed, and from then on its inline proof is refused; the votes'
// signatures need no proof of it any more, so an item built while the key was new still
// burns when it arrives, or is carried, after that deposit.
Evidence without_proven_proofs(Evidence evidence, const FinalityState& state);

// Undoes the stake changes of a cancelled parent, takes back what it burned of what it had
// created itself, and burns again each restored stake whose key is burned.
Result<std::vector<BurnEntry>, BlockError> revert_cancelled_parent(FinalityState& state, const NetworkParams& params,
                                                                   std::uint64_t height,
                                                                   const FinalityExtras& parent_extras,
                                                                   std::span<const BurnEntry> parent_burns);

}  // namespace qmar
