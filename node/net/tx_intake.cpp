#include "node/net/tx_intake.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "node/net/relay.h"

namespace qmar {

std::unique_lock<std::mutex> lock_for_admission(Mutex& mutex) {
  std::unique_lock<std::mutex> lock(mutex.native(), std::try_to_lock);
  if (lock.owns_lock()) return lock;
  // A try between every few pauses: each try writes the lock's cache line, which the holder
  // needs back to let go. No try once another thread sleeps on the lock (a block's connect,
  // a served request, a vote): it is theirs when it is let go, however many admissions
  // come meanwhile.
  constexpr int PAUSES_A_TRY = 8;
  for (int spun = 0; spun < ADMISSION_LOCK_SPINS && mutex.sleepers() == 0; spun += PAUSES_A_TRY) {
    for (int k = 0; k < PAUSES_A_TRY; ++k) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (mutex.sleepers() == 0 && lock.try_lock()) return lock;
  }
  // Not counted among the sleepers: callers waiting awake leave the lock only to the others.
  lock.lock();
  return lock;
}

// The engine's admission takes the locks through the calls below; the chain and the pool
// are handed in by reference and touched only while the calls hold their locks, which the
// analysis cannot follow through the template.
Result<Hash256, mempool::MempoolError> admit_transaction(Node& node, const Transaction& tx, Hash256* last_tip,
                                                         const std::function<void(int attempt)>& between)
    NO_THREAD_SAFETY_ANALYSIS {
  Hash256 seen;
  auto lock_chain = [&node, &seen]() NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock = lock_for_admission(node.chain_mutex);
    seen = node.chain.tip_id();
    return lock;
  };
  auto lock_pool = [&node] { return lock_for_admission(node.mempool_mutex); };
  auto result = mempool::admit_with_checks(lock_chain, lock_pool, node.chain, node.mempool, tx, [&](int attempt) {
    if (between) between(attempt);
  });
  if (last_tip) *last_tip = seen;
  return result;
}

std::shared_ptr<TxIntakeQueue> make_tx_intake_queue() { return std::make_shared<TxIntakeQueue>(); }

TxIntakeQueue::Outcome TxIntakeQueue::take_result(Waiting& item) {
  if (item.then_failure) std::rethrow_exception(item.then_failure);
  if (!item.result) return Err{mempool::MempoolError::chain(chain::ChainError::refused(INTAKE_FAILED_TEXT))};
  return std::move(*item.result);
}

TxIntakeQueue::Outcome TxIntakeQueue::admit(Node& node, const Transaction& tx, Hash256* last_tip, const Then& then) {
  Waiting item;
  item.tx = &tx;
  item.then = then ? &then : nullptr;
  admit_alone(node, item);
  if (last_tip) *last_tip = item.tip;
  return take_result(item);
}

std::vector<TxIntakeQueue::Outcome> TxIntakeQueue::admit_all(Node& node, std::span<const Transaction> txs,
                                                             std::vector<Hash256>* tips) {
  std::vector<Waiting> items(txs.size());
  for (std::size_t i = 0; i < txs.size(); ++i) items[i].tx = &txs[i];
  if (items.size() < LIST_ADMISSION_FROM) {
    for (Waiting& w : items) admit_alone(node, w);
  } else {
    submit(node, items);
  }
  std::vector<Outcome> out;
  out.reserve(items.size());
  if (tips) tips->clear();
  for (Waiting& w : items) {
    out.push_back(take_result(w));
    if (tips) tips->push_back(w.tip);
  }
  return out;
}

std::size_t TxIntakeQueue::queued() {
  MutexLock lock(m_mutex);
  return m_queue.size();
}

void TxIntakeQueue::set_list_observer(std::function<void(std::span<const Transaction* const>)> observer) {
  MutexLock lock(m_mutex);
  m_observer = std::move(observer);
}

void TxIntakeQueue::set_admission_fault(std::function<void(std::size_t)> fault) {
  MutexLock lock(m_mutex);
  m_fault = std::move(fault);
  m_fault_set.store(static_cast<bool>(m_fault));
}

std::function<void(std::size_t)> TxIntakeQueue::fault_hook() {
  if (!m_fault_set.load()) return {};
  MutexLock lock(m_mutex);
  return m_fault;
}

void TxIntakeQueue::admit_alone(Node& node, Waiting& item) noexcept {
  try {
    if (const auto fault = fault_hook()) fault(1);
    admit_one(node, item);
  } catch (...) {
    // Not decided, the item is left without a result, which its caller reads as the intake
    // failure; decided, its result stands.
  }
  // Lined up only once decided, and then whatever came after: the line holds the item until
  // its `then` has run.
  if (item.then && item.result) run_thens_through(item);
}

// As admit_transaction: the engine takes the locks through the calls below.
void TxIntakeQueue::admit_one(Node& node, Waiting& item) NO_THREAD_SAFETY_ANALYSIS {
  auto lock_chain = [&node] { return lock_for_admission(node.chain_mutex); };
  auto lock_pool = [&node] { return lock_for_admission(node.mempool_mutex); };
  mempool::admit_with_checks_to(lock_chain, lock_pool, node.chain, node.mempool, *item.tx, [](int) {},
                                [this, &item](Outcome&& outcome, const Hash256& tip) {
                                  item.tip = tip;
                                  item.result.emplace(std::move(outcome));
                                  if (item.then) line_up(item);
                                });
}

// Under the chain lock, so one decision at a time: the line's newest item is this one.
void TxIntakeQueue::line_up(Waiting& item) noexcept {
  Waiting* newest = m_then_line.load();
  do {
    item.next_then = newest;
  } while (!m_then_line.compare_exchange_weak(newest, &item));
}

// The line's mutex is taken as an admission takes its locks, waiting awake: a thread found
// asleep on it would have the next caller to wake them sleep behind it (see
// lock_for_admission). Called after what the sleepers wait for has changed.
void TxIntakeQueue::wake_then_sleepers() noexcept NO_THREAD_SAFETY_ANALYSIS {
  if (m_then_sleepers.load() == 0) return;
  const std::unique_lock<std::mutex> lock = lock_for_admission(m_then_mutex);
  m_then_changed.notify_all();
}

void TxIntakeQueue::run_line(const Waiting& own) noexcept {
  // The own item may have been run already, by the caller that let the line go just
  // before this one took it: then this caller runs what it finds lined up now and returns,
  // rather than run the line for as long as others keep lining up.
  bool own_ran = own.then_done.load();
  for (;;) {
    // Taken out newest first, and turned round into the order of decisions.
    Waiting* w = nullptr;
    for (Waiting* newest = m_then_line.exchange(nullptr); newest;) {
      Waiting* const older = newest->next_then;
      newest->next_then = w;
      w = newest;
      newest = older;
    }
    if (!w) return;
    const bool after_own = own_ran;
    bool any_done = false;
    while (w) {
      // Read before the item is marked done: its caller may return and take it away then.
      Waiting* const next = w->next_then;
      const bool is_own = w == &own;
      try {
        (*w->then)(*w->result);
      } catch (...) {
        w->then_failure = std::current_exception();
      }
      w->then_done.store(true);
      any_done = true;
      own_ran = own_ran || is_own;
      w = next;
    }
    if (any_done) wake_then_sleepers();
    // What was lined up by the time the own `then` had run is run too, sparing those callers
    // a wait for their turn; nothing later, so that callers arriving all the time cannot
    // keep this one from returning.
    if (after_own) return;
  }
}

void TxIntakeQueue::run_thens_through(Waiting& own) noexcept NO_THREAD_SAFETY_ANALYSIS {
  // The own item waits in the line, or in the part of it another caller took out and runs.
  const auto settled = [&] {
    return own.then_done.load() || !m_then_running.load();
  };
  for (;;) {
    if (own.then_done.load()) return;
    bool idle = false;
    if (m_then_running.compare_exchange_strong(idle, true)) {
      // No one runs the line and the own item is not done, so it is in the line, and every
      // item before it was decided before it.
      run_line(own);
      m_then_running.store(false);
      wake_then_sleepers();
      continue;
    }
    // Another caller runs the line, and the own `then` is likely among those it took: a
    // `then` relays a message or two. Waited for awake a while, as the admission's locks are:
    // each caller asleep here would have to be woken and put back on a core, as many of them
    // as the line held.
    for (int spun = 0; spun < ADMISSION_LOCK_SPINS && !settled(); ++spun) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (settled()) continue;
    std::unique_lock<std::mutex> lock = lock_for_admission(m_then_mutex);
    m_then_sleepers.fetch_add(1);
    while (!settled()) m_then_changed.wait(lock);
    m_then_sleepers.fetch_sub(1);
  }
}

void TxIntakeQueue::submit(Node& node, std::span<Waiting> items) {
  if (items.empty()) return;
  MutexLock lock(m_mutex);
  // Should this caller's items not all get in, or the list not even be made, they leave the
  // queue again, so that no later list reaches them after this caller has gone.
  const auto leave_queue = [&]() REQUIRES(m_mutex) {
    std::erase_if(m_queue, [&](const Waiting* w) {
      return std::any_of(items.begin(), items.end(), [w](const Waiting& own) { return &own == w; });
    });
  };
  try {
    for (Waiting& w : items) m_queue.push_back(&w);
  } catch (...) {
    leave_queue();
    throw;
  }
  const auto all_done = [&] { return std::all_of(items.begin(), items.end(), [](const Waiting& w) { return w.done; }); };
  while (!all_done()) {
    if (m_admitting) {
      lock.wait(m_changed);
      continue;
    }
    // Not done, this caller's items all wait in the queue: a list takes the whole queue, and
    // they went in together.
    std::vector<Waiting*> list;
    std::function<void(std::span<const Transaction* const>)> observer;
    std::function<void(std::size_t)> fault;
    try {
      list.assign(m_queue.begin(), m_queue.end());
      observer = m_observer;
      fault = m_fault;
    } catch (...) {
      leave_queue();
      throw;
    }
    m_admitting = true;
    m_queue.clear();
    lock.unlock();
    // The list's admission throws nothing, so the list always ends here and the next one
    // may start: a flag left set would hold every later list of every caller for good.
    admit_list(node, list, observer, fault);
    lock.lock();
    for (Waiting* w : list) w->done = true;
    m_admitting = false;
    m_changed.notify_all();
  }
}

void TxIntakeQueue::admit_list(Node& node, std::span<Waiting* const> list,
                               const std::function<void(std::span<const Transaction* const>)>& observer,
                               const std::function<void(std::size_t)>& fault) noexcept {
  try {
    if (observer) {
      std::vector<const Transaction*> txs;
      for (const Waiting* w : list) txs.push_back(w->tx);
      observer(txs);
    }
    if (fault) fault(list.size());
    admit_gathered(node, list);
  } catch (...) {
    // The list could not be admitted as a whole (its workers could not be made, memory ran
    // out): what is left is admitted one at a time on this thread, which needs no workers.
    // An item whose own admission fails too is left without a result, which its caller
    // reads as the intake failure; the others still get theirs.
    for (Waiting* w : list) {
      if (w->result) continue;
      try {
        if (fault) fault(1);
        w->result.emplace(admit_transaction(node, *w->tx, &w->tip));
      } catch (...) {
        w->result.reset();
      }
    }
  }
}

// As admit_transaction: the engine takes the locks through the calls below.
void TxIntakeQueue::admit_gathered(Node& node, std::span<Waiting* const> list) NO_THREAD_SAFETY_ANALYSIS {
  std::vector<Transaction> txs;
  txs.reserve(list.size());
  for (const Waiting* w : list) txs.push_back(*w->tx);
  if (!m_workers) m_workers = chain::make_signature_pool();
  chain::SignaturePool* workers = m_workers.get();
  const ParallelFor parallel = [workers](std::size_t n, const std::function<void(std::size_t)>& job) {
    workers->run(n, job);
  };
  auto lock_chain = [&node] { return std::unique_lock<std::mutex>(node.chain_mutex.native()); };
  auto lock_pool = [&node] { return std::unique_lock<std::mutex>(node.mempool_mutex.native()); };
  // Each result lands as it is decided: should the list fail part way, what it decided stands
  // (an item it admitted is not admitted again as "already in the mempool").
  mempool::admit_all_with_checks_to(lock_chain, lock_pool, node.chain, node.mempool, txs, parallel, [](int) {},
                                    [list](std::size_t i, Outcome&& outcome, const Hash256& tip) {
                                      list[i]->result.emplace(std::move(outcome));
                                      list[i]->tip = tip;
                                    });
}

Result<Hash256, mempool::MempoolError> submit_transaction(Node& node, const Transaction& tx,
                                                          std::optional<std::uint64_t> origin) {
  const TxIntakeQueue::Then relay = [&](const TxIntakeQueue::Outcome& r) {
    if (r.ok()) (void)relay_message(node, Message(msg::Transaction{tx}), origin);
  };
  return node.tx_intake->admit(node, tx, nullptr, relay);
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
  // One whose txid is pooled already is refused as such before anything else is looked at,
  // whatever its witness says, and that refusal is neither remembered nor struck: so it is
  // given here, for a hash and a look-up, not after every key and signature was checked.
  {
    const Hash256 id = txid(tx);
    MutexLock lock(node.mempool_mutex);
    if (node.mempool.entry(id)) return SessionStep::Continue;
  }

  Hash256 tip;
  const TxIntakeQueue::Then relay = [&](const TxIntakeQueue::Outcome& r) {
    if (!r.ok()) return;
    (void)relay_message(node, Message(msg::Transaction{tx}), peer_id);
    peer.last_useful.store(node.unix_now());
  };
  auto admitted = node.tx_intake->admit(node, tx, &tip, relay);
  if (admitted.ok()) return SessionStep::Continue;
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
