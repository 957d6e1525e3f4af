// Transaction intake: a transaction from RPC (submit_transaction) or from a peer enters the
// mempool through the same three-attempt admission, whose signature checks run with no
// lock held, and an admitted one is relayed to the other peers. The peer path adds a byte
// budget per peer, the node-wide memory of transactions refused at the current tip, and
// strikes that ban a peer for every 11th transaction with a broken signature.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/transaction.h"
#include "node/mempool/mempool.h"
#include "node/net/frame_io.h"
#include "node/net/limits.h"
#include "node/net/node.h"
#include "node/net/peer.h"
#include "node/net/sync_state.h"

namespace qmar {

inline constexpr const char* BROKEN_SIGNATURES_BAN_TEXT = "it sent transactions with broken signatures";

// The admission both paths run: the check context under the chain and mempool locks, the
// signature-heavy verification with none, then the recheck under the chain lock; a verdict
// gone stale retries, and the third attempt finishes under the locks. `last_tip`, when
// given, receives the tip id the admission saw when it ended. `between` (tests) runs after
// each verification with no lock held.
Result<Hash256, mempool::MempoolError> admit_transaction(Node& node, const Transaction& tx,
                                                         Hash256* last_tip = nullptr,
                                                         const std::function<void(int attempt)>& between = {})
    EXCLUDES(node.chain_mutex, node.mempool_mutex);

// sendrawtransaction: admission, then the relay to every other non-client peer. The
// refusal comes back unchanged; nothing is relayed or remembered then.
Result<Hash256, mempool::MempoolError> submit_transaction(Node& node, const Transaction& tx,
                                                          std::optional<std::uint64_t> origin)
    EXCLUDES(node.chain_mutex, node.mempool_mutex, node.peers_mutex);

// Whether a refusal is remembered in the rejected set (it would be refused again at this
// tip whoever sent it), and whether it counts as a broken-signature strike.
bool remembered_refusal(const mempool::MempoolError& error);
bool broken_signature_refusal(const mempool::MempoolError& error);

// A Transaction message from a peer: dropped when refused at this tip already or over the
// peer's 16 MiB per minute; else admitted and relayed (the peer's last_useful stamped), or
// refused and remembered by kind. End (after the ban) on the 11th broken signature.
Result<SessionStep, FrameError> take_peer_transaction(Node& node, Peer& peer, std::uint64_t peer_id,
                                                      PeerLimits& limits, const Transaction& tx)
    EXCLUDES(node.chain_mutex, node.mempool_mutex, node.peers_mutex);

}  // namespace qmar
