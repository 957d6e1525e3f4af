#include "node/net/tx_intake.h"

#include <mutex>

#include "node/net/relay.h"

namespace qmar {

// The engine's admission takes the locks through the calls below; the chain and the pool
// are handed in by reference and touched only while the calls hold their locks, which the
// analysis cannot follow through the template.
Result<Hash256, mempool::MempoolError> admit_transaction(Node& node, const Transaction& tx, Hash256* last_tip,
                                                         const std::function<void(int attempt)>& between)
    NO_THREAD_SAFETY_ANALYSIS {
  Hash256 seen;
  auto lock_chain = [&node, &seen]() NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(node.chain_mutex.native());
    seen = node.chain.tip_id();
    return lock;
  };
  auto lock_pool = [&node] { return std::unique_lock<std::mutex>(node.mempool_mutex.native()); };
  auto result = mempool::admit_with_checks(lock_chain, lock_pool, node.chain, node.mempool, tx, [&](int attempt) {
    if (between) between(attempt);
  });
  if (last_tip) *last_tip = seen;
  return result;
}

Result<Hash256, mempool::MempoolError> submit_transaction(Node& node, const Transaction& tx,
                                                          std::optional<std::uint64_t> origin) {
  const Hash256 id = QMAR_TRY(admit_transaction(node, tx));
  (void)relay_message(node, Message(msg::Transaction{tx}), origin);
  return id;
}

bool remembered_refusal(const mempool::MempoolError& error) {
  switch (error.kind()) {
    case mempool::MempoolError::Kind::FeeTooLow:
    case mempool::MempoolError::Kind::NotRelayed:
    case mempool::MempoolError::Kind::Invalid:
    case mempool::MempoolError::Kind::BurnedFinalityKey:
      return true;
    case mempool::MempoolError::Kind::AlreadyInPool:
    case mempool::MempoolError::Kind::Conflict:
    case mempool::MempoolError::Kind::Full:
    case mempool::MempoolError::Kind::Chain:
      return false;
  }
  return false;
}

bool broken_signature_refusal(const mempool::MempoolError& error) {
  const TxError* e = error.tx_error();
  if (!e) return false;
  return e->kind == TxError::Kind::BadPubkey || e->kind == TxError::Kind::BadSignature ||
         e->kind == TxError::Kind::BadDepositSignature;
}

Result<SessionStep, FrameError> take_peer_transaction(Node& node, Peer& peer, std::uint64_t peer_id,
                                                      PeerLimits& limits, const Transaction& tx) {
  const Hash256 w = wtxid(tx);
  if (node.rejected_txs.contains(node.tip_id(), w)) return SessionStep::Continue;
  // Counted before any parsing or checking the node does on the peer's behalf.
  if (!limits.charge_tx_window(node.unix_now(), tx_size(tx))) return SessionStep::Continue;

  Hash256 tip;
  auto admitted = admit_transaction(node, tx, &tip);
  if (admitted.ok()) {
    (void)relay_message(node, Message(msg::Transaction{tx}), peer_id);
    peer.last_useful.store(node.unix_now());
    return SessionStep::Continue;
  }
  const mempool::MempoolError& error = admitted.error();
  if (!remembered_refusal(error)) return SessionStep::Continue;
  node.rejected_txs.insert(tip, w);
  if (broken_signature_refusal(error) && limits.strike_transactions()) {
    ban_peer(node, peer, BROKEN_SIGNATURES_BAN_TEXT);
    return SessionStep::End;
  }
  return SessionStep::Continue;
}

}  // namespace qmar
