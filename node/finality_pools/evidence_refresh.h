// The evidence pool against the moving chain: the refresh after each block (stale entries
// demoted, held items that became relevant offered again, a few entries picked for a
// re-check), the selections for block templates and for the rebroadcast, and the demotion of
// items a template's rule check refused.
//
// Each runs under the evidence-pool mutex. The refresh runs with the chain lock released;
// the selections under both, because their key predicate reads the chain.
#pragma once

#include <cstdint>
#include <vector>

#include "common/hash.h"
#include "node/finality_pools/evidence_pool.h"

namespace qmar::finality_pools {

inline constexpr std::size_t MAX_RECHECKS_PER_REFRESH = 16;
inline constexpr std::size_t TEMPLATE_EVIDENCE_LIMIT = 16;
inline constexpr std::size_t REBROADCAST_EVIDENCE_LIMIT = 64;

// Raises the generation, demotes live entries that stopped being relevant or whose key left
// the epoch set, offers ready held items to `secondary`, and picks at most 16 entries for a
// re-check at `tip`. The items to re-check, no two equal; the caller files a verdict for
// each with add_to_evidence_pool.
std::vector<Evidence> refresh_evidence_pool(EvidencePool& pool, const Hash256& tip, const RelevanceBound& bound,
                                            const KeyPredicate& in_epoch_set, bool reset_given_up);

// The strongest live relevant items of `primary`, at most `limit`, best first, no two equal;
// keys for which `skip_key` is true are passed over.
std::vector<Evidence> collect_pooled_evidence(const EvidencePool& pool, const KeyPredicate& skip_key,
                                              const RelevanceBound& bound, std::size_t limit);

// Demotes the `primary` entries holding each refused item, marked as checked at `tip`, so
// they are neither selected nor re-checked at the same tip.
void demote_rejected_evidence(EvidencePool& pool, const Hash256& tip, const std::vector<Evidence>& refused);

}  // namespace qmar::finality_pools
