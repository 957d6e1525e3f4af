// Intake of evidence items from peers: two conflicting signed finality votes that burn the
// stakes of the keys both name. An item that matters for the coming epoch and that the pool
// does not cover yet is checked (the signature-heavy part paid for by the peer's permit),
// pooled for block templates and passed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "consensus/finality_records.h"
#include "node/net/finality_vote_intake.h"
#include "node/net/node.h"

namespace qmar {

enum class EvidenceRefusalKind : std::uint8_t {
  Invalid,       // a broken item; `text` names how ("malformed evidence", "evidence signature", ...)
  ChainFailure,  // the next block's finality state could not be read; `text` is the error
};

struct EvidenceRefusal {
  EvidenceRefusalKind kind = EvidenceRefusalKind::Invalid;
  std::string text;
};

// Every Invalid counts against the sender.
inline bool evidence_refusal_counts(const EvidenceRefusal& r) { return r.kind == EvidenceRefusalKind::Invalid; }

// True when the item was pooled and relayed (to every node peer but `origin`); false when it
// was skipped: no key of the coming epoch, before finality's start or its epochs, covered
// already, not permitted, or refused by a rule that is not the sender's fault.
Result<bool, EvidenceRefusal> accept_evidence(Node& node, const Evidence& evidence,
                                              std::optional<std::uint64_t> origin, const IntakePermit& permit)
    EXCLUDES(node.chain_mutex, node.evidence_pool_mutex, node.peers_mutex);

}  // namespace qmar
