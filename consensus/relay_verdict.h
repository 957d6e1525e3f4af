// What a failed block or transaction says about the peer that sent it. The session loop
// switches on the verdict to ban, strike, remember or retry, so that which failures are
// the peer's fault is decided here, once, next to the errors themselves.
#pragma once

#include <cstdint>

#include "consensus/errors.h"

namespace qmar {

enum class RelayVerdict : std::uint8_t {
  // The proof of work failed: the peer is banned for BAD_WORK_BAN_SECONDS and the session ends.
  BadWork,
  // The block breaks a consensus rule: the peer is banned for RULE_BAN_SECONDS and the
  // session ends.
  BrokeRule,
  // A transaction's key or signature is broken: one transaction strike (the
  // TX_STRIKES_PER_BAN-th bans for RULE_BAN_SECONDS).
  BrokenSignature,
  // Refused without blame: it fails here and now (a transaction at this tip, a block too far
  // ahead of our clock), so it is remembered to cost no second check, and nobody is banned.
  Refused,
  // Nothing the peer did wrong: the parent is unknown (ask for it), the block is already
  // known, or it builds on a block found invalid before (the session ends, no ban). The
  // chain's own errors map here; no block or transaction error does.
  NotPeersFault,
  // Our own engine could not judge it (a proof-of-work engine not ready): ask again later.
  OwnFailure,
};

inline constexpr std::uint64_t BAD_WORK_BAN_SECONDS = 86'400;  // 24 hours
inline constexpr std::uint64_t RULE_BAN_SECONDS = 600;         // 10 minutes
inline constexpr std::uint32_t TX_STRIKES_PER_BAN = 11;

// A block that failed a check (its header, its proof of work, its contents, or one of its
// transactions, which counts as the block breaking a rule).
RelayVerdict relay_verdict(const BlockError& e);

// A transaction a peer relayed that failed its check on its own (not inside a block).
RelayVerdict relay_verdict(const TxError& e);

// How long the verdict bans the peer at once: BAD_WORK_BAN_SECONDS, RULE_BAN_SECONDS, or 0
// (a broken signature bans only on its TX_STRIKES_PER_BAN-th strike).
std::uint64_t ban_seconds(RelayVerdict v);

}  // namespace qmar
