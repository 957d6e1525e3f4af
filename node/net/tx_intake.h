// Transaction intake: a transaction from RPC (submit_transaction) or from a peer enters the
// mempool through the same three-attempt admission, whose signature checks run with no
// lock held, and an admitted one is relayed to the other peers. The peer path adds a byte
// budget per peer, the node-wide memory of transactions refused at the current tip, and
// strikes that ban a peer for every 11th transaction with a broken signature.
#pragma once

#include <atomic>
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
#include "common/thread_safety.h"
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

// Takes `mutex` for one of a single admission's locked steps. Callers admitting side by side
// meet at the chain lock twice a transaction, for some microseconds each, while the check of
// its signatures between takes a hundred or more. A caller that finds the lock held and
// sleeps on it is woken only once the holder has let go, and then has to be put back on a
// core: on the virtual machines this runs on that took longer than the hold itself, so the
// lock stood idle between holders most of the time, and with fifteen callers admitting
// two-input spends side by side the lock's hand-offs, not its holds, set the pace (the
// callers waited some 450 microseconds a transaction for holds of 17). So the caller first
// waits awake, trying the lock between pauses for about as long as a few holders in turn
// take (ADMISSION_LOCK_SPINS pauses), and takes it as it is let go; only a lock held longer
// than that (a holder the scheduler has stopped, a block being connected) is slept on.
// While any other thread sleeps on the lock (Mutex::sleepers), the caller waits for it
// asleep too, behind them: admissions that keep coming must not keep a block out.
inline constexpr int ADMISSION_LOCK_SPINS = 4000;
std::unique_lock<std::mutex> lock_for_admission(Mutex& mutex);

// The admission both paths run: the check context under the chain and mempool locks, the
// signature-heavy verification with none, then the recheck under the chain lock; a verdict
// gone stale retries, and the third attempt finishes under the locks. `last_tip`, when
// given, receives the tip id the admission saw when it ended. `between` (tests) runs after
// each verification with no lock held.
Result<Hash256, mempool::MempoolError> admit_transaction(Node& node, const Transaction& tx,
                                                         Hash256* last_tip = nullptr,
                                                         const std::function<void(int attempt)>& between = {})
    EXCLUDES(node.chain_mutex, node.mempool_mutex);

// The intake every peer and RPC transaction goes through. A transaction is admitted on its
// caller's own thread, beside the others arriving: the admission holds the locks only for
// its short locked steps and checks the signatures with none, so callers for many peers
// check at once and meet only at the locks, with no hand-off to other threads. Gathering
// them into lists instead made each caller wait for one leader and each short list pay the
// list admission's worker meetings, several times slower than admitting them side by side.
// Each gets the result admitting the arrivals one by one, in the order the pool decided
// them, gives.
//
// A caller with a list (admit_all) gets the results of admitting its list one by one in
// list order; other callers' transactions may be decided between its items. A short list is
// admitted so on the caller's thread; a longer one goes through the list admission, its
// phases spread over workers of the queue's own, and lists arriving while one is under way
// wait for it and are then admitted together, as one list.
//
// A caller's `then` runs once its result is in, in the order the pool decided the results
// (so relays go out in the order the pool took the transactions), one at a time, on its own
// thread or another caller's; the caller returns after it has run. Callers hold none of the
// chain, mempool and peers locks; a `then` must not submit to the queue itself.
//
// Every caller gets a result whatever fails. A transaction whose own admission fails (memory
// runs out) gets INTAKE_FAILED_TEXT as a chain error: nothing remembered against it, nothing
// struck, it may simply be sent again. A list whose admission fails as a whole (its workers
// cannot be made) is admitted one at a time on the admitting thread, each item failing so
// getting that error; what the list decided before it failed stands. An exception from a
// caller's `then` is handed back to that caller alone.
inline constexpr const char* INTAKE_FAILED_TEXT = "the node could not finish checking this transaction; send it again";

class TxIntakeQueue {
 public:
  using Outcome = Result<Hash256, mempool::MempoolError>;
  using Then = std::function<void(const Outcome&)>;

  // Lists shorter than this are admitted one by one on their caller's thread: below it the
  // list admission's meetings of its workers cost about what its spreading saves. Where the
  // two cross follows the machine's load: on 15 cores at a load of 13, 4 spends took the
  // same time either way and 8 a third less through the list admission; at a load of 40,
  // 8 took a third more through it and 16 a tenth less (BM_MempoolAdmitShortList).
  static constexpr std::size_t LIST_ADMISSION_FROM = 8;

  TxIntakeQueue() = default;
  TxIntakeQueue(const TxIntakeQueue&) = delete;
  TxIntakeQueue& operator=(const TxIntakeQueue&) = delete;

  // `last_tip`, when given, receives the tip the result was decided on.
  Outcome admit(Node& node, const Transaction& tx, Hash256* last_tip = nullptr, const Then& then = {})
      EXCLUDES(node.chain_mutex, node.mempool_mutex);
  // The transactions in list order; `tips` as last_tip, per item.
  std::vector<Outcome> admit_all(Node& node, std::span<const Transaction> txs, std::vector<Hash256>* tips = nullptr)
      EXCLUDES(node.chain_mutex, node.mempool_mutex);

  // How many transactions of lists wait for the list admission under way.
  std::size_t queued() EXCLUDES(m_mutex);
  // Tests: called with each gathered list, in order, before it is admitted.
  void set_list_observer(std::function<void(std::span<const Transaction* const>)> observer) EXCLUDES(m_mutex);
  // Tests: called before each admission the queue runs, a list's or a single transaction's
  // (also one at a time after a list failed), with the number of transactions in it, from
  // any caller's thread, several at once; what it throws stands for that admission failing.
  void set_admission_fault(std::function<void(std::size_t count)> fault) EXCLUDES(m_mutex);

 private:
  struct Waiting {
    const Transaction* tx = nullptr;
    const Then* then = nullptr;
    std::optional<Outcome> result;
    Hash256 tip;
    std::exception_ptr then_failure;  // what its `then` threw
    bool done = false;                // a list's item; guarded by m_mutex
    // An item with a `then`, once decided, waits in the order of decisions for it to run.
    // Written under m_then_mutex as the item goes into the line; read by the caller that
    // takes it out of the line with the rest of it.
    Waiting* next_then = nullptr;
    // Set once its `then` has run (and then_failure is written); its caller may go at once.
    std::atomic<bool> then_done{false};
  };
  // Admits one transaction on this thread, then waits for its `then`; throws nothing.
  void admit_alone(Node& node, Waiting& item) noexcept;
  // The admission of one, its result (and its place among the `then`s) taken under the
  // chain lock as it is decided.
  void admit_one(Node& node, Waiting& item);
  // Under the chain lock: the decided item's `then` goes last in line.
  void line_up(Waiting& item) noexcept;
  // Runs the `then`s in line, in order, until the item's own has run (and those lined up by
  // then), or waits while another caller runs them.
  void run_thens_through(Waiting& own) noexcept EXCLUDES(m_then_mutex);
  // As the caller running the line: the whole line taken out at once and run, then what
  // was lined up by the time the own `then` had run.
  void run_line(const Waiting& own) noexcept EXCLUDES(m_then_mutex);
  // Wakes the callers asleep waiting for their `then` or for the line to be free.
  void wake_then_sleepers() noexcept EXCLUDES(m_then_mutex);
  // The fault hook, when one is set.
  std::function<void(std::size_t)> fault_hook() EXCLUDES(m_mutex);

  // Queues a list's items, then admits or waits until each is done.
  void submit(Node& node, std::span<Waiting> items) EXCLUDES(m_mutex);
  // Admits one gathered list; only one runs at a time. Throws nothing: each item has its
  // result after it, or gets the failure's.
  void admit_list(Node& node, std::span<Waiting* const> list,
                  const std::function<void(std::span<const Transaction* const>)>& observer,
                  const std::function<void(std::size_t)>& fault) noexcept;
  // The list's results, all at once; throws when that cannot be done.
  void admit_gathered(Node& node, std::span<Waiting* const> list);
  // A caller's result once its item is done.
  static Outcome take_result(Waiting& item);

  Mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Waiting*> m_queue GUARDED_BY(m_mutex);
  bool m_admitting GUARDED_BY(m_mutex) = false;
  std::function<void(std::span<const Transaction* const>)> m_observer GUARDED_BY(m_mutex);
  std::function<void(std::size_t)> m_fault GUARDED_BY(m_mutex);
  // Whether m_fault is set: a single admission reads it without taking m_mutex, which every
  // caller would otherwise meet at.
  std::atomic<bool> m_fault_set{false};
  // Made by the first list admitted whole; used only by the caller admitting a list.
  std::shared_ptr<chain::SignaturePool> m_workers;

  // The decided items whose `then` has not run yet, newest first, linked through next_then.
  // Items are lined up under the chain lock, one decision at a time, so the order they were
  // pushed in is the order of decisions; the caller running the line takes it all out at
  // once and turns it round. Lining up is one exchange of a pointer: it happens inside the
  // chain lock's hold, which every admission waits for, where a mutex met the callers
  // taking the line out.
  std::atomic<Waiting*> m_then_line{nullptr};
  // Only for callers that go to sleep waiting for their `then` or for the line to be free:
  // a caller counts itself in m_then_sleepers under the mutex before it looks at what it
  // waits for, and whoever changes that looks at the count after the change, so it takes
  // the mutex to wake them only when someone sleeps.
  Mutex m_then_mutex;
  std::condition_variable m_then_changed;
  std::atomic<unsigned> m_then_sleepers{0};
  std::atomic<bool> m_then_running{false};  // a caller runs the line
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
