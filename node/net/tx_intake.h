// Transaction intake: a transaction from RPC (submit_transaction) or from a peer enters the
// mempool through the same three-attempt admission, whose signature checks run with no
// lock held, and an admitted one is relayed to the other peers. The peer path adds a byte
// budget per peer, the node-wide memory of transactions refused at the current tip, and
// strikes that ban a peer for every 11th transaction with a broken signature.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/transaction.h"
#include "node/chain/signature_pool.h"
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

// The intake every peer and RPC transaction goes through: transactions that arrive while an
// admission is under way wait for it and are then admitted together, as one list, through the
// list admission (its phases spread over workers of the queue's own). Each gets the result
// admitting the arrivals one by one in arrival order gives, and no one waits for company: a
// transaction that finds nothing under way is admitted at once, alone.
//
// A caller blocks until its own result is in. Whichever caller finds the queue idle admits
// what has gathered, runs each item's `then` in arrival order (so relays go out in the order
// the pool took the transactions), and hands every waiter its result. Callers hold none of
// the chain, mempool and peers locks; a `then` must not submit to the queue itself.
//
// Every caller gets a result whatever fails on the admitting thread. A list whose admission
// fails as a whole (its workers cannot be made, memory runs out) is admitted one at a time on
// that thread; an item whose own admission fails then gets INTAKE_FAILED_TEXT as a chain
// error (nothing remembered against it, nothing struck: it may simply be sent again). An
// exception from a caller's `then` is handed back to that caller alone.
inline constexpr const char* INTAKE_FAILED_TEXT = "the node could not finish checking this transaction; send it again";

class TxIntakeQueue {
 public:
  using Outcome = Result<Hash256, mempool::MempoolError>;
  using Then = std::function<void(const Outcome&)>;

  TxIntakeQueue() = default;
  TxIntakeQueue(const TxIntakeQueue&) = delete;
  TxIntakeQueue& operator=(const TxIntakeQueue&) = delete;

  // `last_tip`, when given, receives the tip the result was decided on.
  Outcome admit(Node& node, const Transaction& tx, Hash256* last_tip = nullptr, const Then& then = {})
      EXCLUDES(node.chain_mutex, node.mempool_mutex);
  // The transactions as consecutive arrivals, in list order; `tips` as last_tip, per item.
  std::vector<Outcome> admit_all(Node& node, std::span<const Transaction> txs, std::vector<Hash256>* tips = nullptr)
      EXCLUDES(node.chain_mutex, node.mempool_mutex);

  // How many transactions wait for the admission under way.
  std::size_t queued();
  // Tests: called with each gathered list, in order, before it is admitted.
  void set_list_observer(std::function<void(std::span<const Transaction* const>)> observer);
  // Tests: called before each admission the queue runs, a list's or a single transaction's
  // (one at a time after a list failed), with the number of transactions in it; what it
  // throws stands for that admission failing.
  void set_admission_fault(std::function<void(std::size_t count)> fault);

 private:
  struct Waiting {
    const Transaction* tx = nullptr;
    const Then* then = nullptr;
    std::optional<Outcome> result;
    Hash256 tip;
    std::exception_ptr then_failure;  // what its `then` threw
    bool done = false;
  };
  // Queues the items, then admits or waits until each is done.
  void submit(Node& node, std::span<Waiting> items);
  // Admits one gathered list, then runs the items' `then`s; only one runs at a time. Throws
  // nothing: each item has its result after it, or gets the failure's.
  void admit_list(Node& node, std::span<Waiting* const> list,
                  const std::function<void(std::span<const Transaction* const>)>& observer,
                  const std::function<void(std::size_t)>& fault) noexcept;
  // The list's results, all at once; throws when that cannot be done.
  void admit_gathered(Node& node, std::span<Waiting* const> list);
  // A caller's result once its item is done.
  static Outcome take_result(Waiting& item);

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Waiting*> m_queue;  // guarded by m_mutex
  bool m_admitting = false;      // guarded by m_mutex
  std::function<void(std::span<const Transaction* const>)> m_observer;  // guarded by m_mutex
  std::function<void(std::size_t)> m_fault;                             // guarded by m_mutex
  // Made by the first list of more than one; used only by the caller admitting a list.
  std::shared_ptr<chain::SignaturePool> m_workers;
};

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
