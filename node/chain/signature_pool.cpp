#include "node/chain/signature_pool.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

#include "node/chain/pow_check_context.h"
#include "node/chain/worker_wake.h"

namespace qmar::chain {

namespace {
// How many workers the caller wakes for a batch (see start): more than one, so that a batch
// does not hang on a single wake the system is slow to run (with one, a tenth of the batches of
// 150 indices of 15 us took as long as the caller alone did them, 2.0 to 2.1 ms against a
// median of 0.4 to 0.7, on a machine running two threads for each of its cores).
constexpr std::size_t CALLER_WAKES = 2;

// What a batch's `done` word holds: its indices still running, the caller asleep on them,
// every one finished.
constexpr std::uint32_t RUNNING = 0, AWAITED = 1, DONE = 2;

// What m_watching holds when no worker watches (a watching worker's token is its index + 1).
constexpr std::uint32_t NOBODY = 0;

// How long a worker done with a batch stays awake watching for the next one (see watch).
constexpr std::chrono::microseconds WATCH_FOR{200};

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

SignaturePool::SignaturePool(unsigned threads) {
  m_threads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this, i] { work(i + 1); });
}

SignaturePool::~SignaturePool() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
    // Ends a watch or a sleep under way (the worker then finds m_stop).
    m_posted.fetch_add(1, std::memory_order_seq_cst);
  }
  m_bell.fetch_add(1, std::memory_order_seq_cst);
  wake_sleepers(m_bell, INT_MAX);
  for (std::thread& t : m_threads) t.join();
}

void SignaturePool::run_index(Batch& batch, std::size_t i) noexcept {
  try {
    (*batch.job)(i);
  } catch (...) {
    // The index still counts as finished: the batch ends, and fails, when all have.
    if (!batch.failed.exchange(true, std::memory_order_relaxed)) batch.failure = std::current_exception();
  }
}

std::size_t SignaturePool::drain(Batch& batch) {
  std::size_t done = 0;
  for (;;) {
    const std::size_t i = batch.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= batch.count) break;
    run_index(batch, i);
    ++done;
  }
  return done;
}

void SignaturePool::finished(Batch& batch, std::size_t done) {
  if (done == 0) return;
  if (batch.finished.fetch_add(done, std::memory_order_acq_rel) + done != batch.count) return;
  // finish() marks `done` before it sleeps on it, so it cannot miss this wake, and a caller
  // still awake costs no system call.
  if (batch.done.exchange(DONE, std::memory_order_acq_rel) == AWAITED) wake_sleepers(batch.done, INT_MAX);
}

void SignaturePool::spread(Batch& batch, std::size_t most) {
  std::size_t woken = batch.woken.load(std::memory_order_relaxed);
  std::size_t more = 0;
  do {
    const std::size_t taken = batch.next.load(std::memory_order_relaxed);
    // `woken` counts the threads already at work on the batch too (an index each at least),
    // so it is held against the batch's indices, not against those left.
    if (woken > m_threads.size() || taken >= batch.count || woken >= batch.count) return;
    const std::size_t wanted = std::min(m_threads.size() + 1, batch.count) - woken;
    more = most == 0 ? (wanted + 1) / 2 : std::min(most, wanted);
  } while (!batch.woken.compare_exchange_weak(woken, woken + more, std::memory_order_relaxed));
  wake_sleepers(m_bell, static_cast<int>(more));
}

void SignaturePool::watch(std::uint64_t seen, std::uint32_t token) {
  std::uint32_t idle = NOBODY;
  if (!m_watching.compare_exchange_strong(idle, token, std::memory_order_acq_rel)) return;
  const auto until = std::chrono::steady_clock::now() + WATCH_FOR;
  for (unsigned spin = 1; m_posted.load(std::memory_order_acquire) == seen; ++spin) {
    pause();
    if (spin % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  // Still this worker's own token: nobody claimed it. A plain flag here let a worker take
  // another's claim for its own watch's end: a worker that had been claimed, then, and whose
  // batch another had run meanwhile, found the flag it set itself taken and waited for a post
  // that an idle node never makes, spinning on a core.
  std::uint32_t mine = token;
  if (m_watching.compare_exchange_strong(mine, NOBODY, std::memory_order_acq_rel)) return;
  // Claimed by a start() (see there), which posts its batch next: waited for here, since that
  // start() wakes nobody. The wait lasts as long as the caller takes from its claim to its
  // post; past the watch's spell, a caller held up meanwhile gets the core back at each look.
  for (unsigned spin = 1; m_posted.load(std::memory_order_acquire) == seen; ++spin) {
    if (spin < 4096) {
      pause();
    } else {
      std::this_thread::yield();
    }
  }
}

void SignaturePool::work(std::uint32_t token) {
  std::uint64_t seen = 0;
  for (;;) {
    watch(seen, token);
    // The bell is read before the post it follows, and rung after each post: a post this
    // worker missed has rung it by the time the sleep begins, or else wakes the sleep.
    for (std::uint32_t bell = m_bell.load(std::memory_order_seq_cst); m_posted.load(std::memory_order_seq_cst) == seen;
         bell = m_bell.load(std::memory_order_seq_cst)) {
      sleep_while(m_bell, bell);
    }
    std::shared_ptr<Batch> batch;
    {
      std::lock_guard lock(m_mutex);
      if (m_stop) return;
      seen = m_batches;
      batch = m_batch;
    }
    // Nothing when the batch this wake was for is over already.
    if (!batch) continue;
    spread(*batch, 0);
    finished(*batch, drain(*batch));
  }
}

void SignaturePool::run(std::size_t n, const std::function<void(std::size_t)>& job) {
  if (n == 0) return;
  if (m_threads.empty() || n == 1 || m_open) {
    for (std::size_t i = 0; i < n; ++i) job(i);
    return;
  }
  start(n, job);
  finish();
}

void SignaturePool::start(std::size_t n, const std::function<void(std::size_t)>& job) {
  auto batch = std::make_shared<Batch>();
  batch->job = &job;
  batch->count = n;
  m_open = batch;
  if (n == 0 || m_threads.empty()) return;
  Batch& started = *batch;
  // A watching worker is claimed before the batch is posted, so that it cannot stop
  // watching unclaimed between the post and the claim.
  const bool watched = m_watching.exchange(NOBODY, std::memory_order_acq_rel) != NOBODY;
  if (watched) started.woken.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(m_mutex);
    m_batch = std::move(batch);
    ++m_batches;
    m_posted.store(m_batches, std::memory_order_seq_cst);
  }
  m_bell.fetch_add(1, std::memory_order_seq_cst);
  // The caller wakes two workers (none when one is watching) and goes on with the batch; each
  // worker that takes it up wakes half of those the batch can still use (see spread). A wake
  // is a system call that has the kernel interrupt another core (on a virtual machine,
  // through the hypervisor too), costing the waker some 10 us a worker, and the woken
  // worker comes up 50 to 150 us later: the caller waking every worker itself paid 120 to 350 us
  // before its own first index, where workers waking two each, one wake at a time, had the
  // eighth thread of a batch begin 270 to 1,500 us after the post. Halving, the wakes of a
  // batch are made by several threads at once, and in one system call each. A worker not
  // woken sees the batch count moved at its next wake and takes whatever batch is then
  // current.
  if (!watched) spread(started, CALLER_WAKES);
}

bool SignaturePool::help() {
  Batch& batch = *m_open;
  const std::size_t i = batch.next.fetch_add(1, std::memory_order_relaxed);
  if (i >= batch.count) return false;
  run_index(batch, i);
  finished(batch, 1);
  return true;
}

void SignaturePool::finish() {
  if (!m_open) return;
  Batch& batch = *m_open;
  finished(batch, drain(batch));
  // What is left runs on workers, an index each at most: waited for awake a little while,
  // since going to sleep has the last worker wake the caller through the kernel.
  if (batch.finished.load(std::memory_order_acquire) != batch.count) {
    const auto until = std::chrono::steady_clock::now() + WATCH_FOR;
    for (unsigned spin = 1; batch.done.load(std::memory_order_acquire) != DONE; ++spin) {
      pause();
      if (spin % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    std::uint32_t running = RUNNING;
    if (batch.done.compare_exchange_strong(running, AWAITED, std::memory_order_acq_rel)) {
      while (batch.done.load(std::memory_order_acquire) != DONE) sleep_while(batch.done, AWAITED);
    }
  }
  {
    std::lock_guard lock(m_mutex);
    // The workers keep their own handles on the batch; the job itself is not called again.
    if (m_batch == m_open) m_batch.reset();
  }
  // Taken out of the batch, so that the exception is the caller's alone: a worker's late
  // drop of its handle on the batch must not be what frees it while the caller reads it.
  const std::exception_ptr failure = std::move(batch.failure);
  m_open.reset();
  if (failure) std::rethrow_exception(failure);
}

std::shared_ptr<SignaturePool> make_signature_pool() {
  const unsigned cores = hashing_threads();
  return std::make_shared<SignaturePool>(cores > 1 ? cores - 1 : 0);
}

Status<TxError> WitnessVerdicts::check(const Transaction& tx, std::size_t index, const Hash256& id,
                                       std::uint32_t input, const TxOutput& spent,
                                       const NetworkParams& params) const {
  if (!m_keys) return check_input_witness(tx, id, input, spent, params);
  const ParsedKeyLookup parsed = m_keys->lookup(tx, index, input);
  return check_input_witness(tx, id, input, spent, params, &parsed);
}

const TxOutput* WitnessVerdicts::coin_of(const Job& job) const {
  const TxOutput* coin = job.place < m_spent.size() ? m_spent[job.place] : nullptr;
  if (!coin) {
    // An input whose coin the caller did not find may spend an output of an earlier
    // transaction of the block: that of the latest transaction before its own, the coin
    // the pass would meet by then.
    const Block& block = m_view->block();
    std::call_once(m_created_once, [&] {
      for (std::uint32_t c = 0; c < block.transactions.size(); ++c) {
        const Transaction& tx = block.transactions[c];
        for (std::uint32_t n = 0; n < tx.outputs.size(); ++n)
          if (tx.outputs[n].amount != 0) m_created.push_back(Created{OutPoint{m_view->txid(c), n}, c, &tx.outputs[n]});
      }
      std::stable_sort(m_created.begin(), m_created.end(),
                       [](const Created& a, const Created& b) { return a.outpoint < b.outpoint; });
    });
    const OutPoint& prev = block.transactions[job.tx].inputs[job.input].prevout;
    auto it = std::lower_bound(m_created.begin(), m_created.end(), prev,
                               [](const Created& c, const OutPoint& op) { return c.outpoint < op; });
    for (; it != m_created.end() && it->outpoint == prev && it->tx < job.tx; ++it) coin = it->output;
  }
  // Extension coins carry no witness the pass checks.
  if (coin && coin->kind.is_extension()) return nullptr;
  return coin;
}

std::unique_ptr<WitnessVerdicts> WitnessVerdicts::start(const CheckedBlockView& view,
                                                        std::span<const TxOutput* const> spent,
                                                        const NetworkParams& params, SignaturePool* pool,
                                                        const ParsedWitnessKeys* keys,
                                                        const std::atomic<std::size_t>* ready) {
  std::unique_ptr<WitnessVerdicts> out(new WitnessVerdicts());
  const Block& block = view.block();
  out->m_pool = pool;
  out->m_keys = keys;
  out->m_view = &view;
  out->m_params = &params;
  out->m_spent = spent;
  out->m_ready = ready;
  std::size_t inputs = 0;
  out->m_first_input.reserve(block.transactions.size() + 1);
  for (const Transaction& tx : block.transactions) {
    out->m_first_input.push_back(inputs);
    inputs += tx.inputs.size();
  }
  out->m_first_input.push_back(inputs);
  out->m_job_of.assign(inputs, NONE);
  if (!pool) return out;

  out->m_jobs.reserve(inputs);
  for (std::uint32_t t = 1; t < block.transactions.size(); ++t) {
    const std::size_t first = out->m_first_input[t];
    for (std::uint32_t i = 0; i < block.transactions[t].inputs.size(); ++i) {
      out->m_job_of[first + i] = out->m_jobs.size();
      out->m_jobs.push_back(Job{t, i, first + i});
    }
  }

  const std::size_t n = out->m_jobs.size();
  out->m_results.resize(n);
  out->m_done = std::make_unique<std::atomic<bool>[]>(n);
  WitnessVerdicts* self = out.get();
  out->m_run = [self](std::size_t j) {
    const Job& job = self->m_jobs[j];
    if (self->m_ready) {
      // The coin is still being found: wait for it.
      for (std::size_t seen = self->m_ready->load(std::memory_order_acquire); seen <= job.place;
           seen = self->m_ready->load(std::memory_order_acquire)) {
        self->m_ready->wait(seen, std::memory_order_acquire);
      }
    }
    try {
      if (!self->m_skip.load(std::memory_order_relaxed)) {
        if (const TxOutput* coin = self->coin_of(job)) {
          self->m_results[j] = self->check(self->m_view->block().transactions[job.tx], job.tx,
                                           self->m_view->txid(job.tx), job.input, *coin, *self->m_params);
        }
      }
    } catch (...) {
      // Done all the same, so that whoever waits for it goes on, and finds the failure.
      self->note_failure(std::current_exception());
    }
    self->m_done[j].store(true, std::memory_order_release);
  };
  if (!ready) out->settle();
  // No batch for a block without checks: the workers stay free for any other batch the
  // caller asks for meanwhile.
  if (n == 0) return out;
  pool->start(n, out->m_run);
  out->m_running = true;
  return out;
}

void WitnessVerdicts::settle() {
  m_expected.resize(m_jobs.size());
  for (std::size_t j = 0; j < m_jobs.size(); ++j) m_expected[j] = coin_of(m_jobs[j]);
}

std::unique_ptr<WitnessVerdicts> WitnessVerdicts::precheck(const CheckedBlockView& view,
                                                           std::span<const TxOutput* const> spent,
                                                           const NetworkParams& params, SignaturePool* pool,
                                                           const ParsedWitnessKeys* keys) {
  auto out = start(view, spent, params, pool, keys);
  out->finish();
  return out;
}

WitnessVerdicts::~WitnessVerdicts() {
  m_skip.store(true, std::memory_order_relaxed);
  try {
    finish();
  } catch (...) {
    // The verdicts are not wanted any more: what a check threw goes with them.
  }
}

void WitnessVerdicts::note_failure(std::exception_ptr failure) noexcept {
  if (m_failure_claimed.exchange(true, std::memory_order_acq_rel)) return;
  m_failure = std::move(failure);
  m_failed.store(true, std::memory_order_release);
}

void WitnessVerdicts::throw_if_failed() const {
  if (m_failed.load(std::memory_order_acquire)) std::rethrow_exception(m_failure);
}

void WitnessVerdicts::finish() {
  if (!m_running) return;
  m_running = false;
  m_pool->finish();
  throw_if_failed();
}

const Status<TxError>& WitnessVerdicts::wait_for(std::size_t job) const {
  while (!m_done[job].load(std::memory_order_acquire)) {
    // Checks are handed out in block order, so the one waited for is under way or next;
    // the caller takes the next one itself rather than sit idle.
    if (!m_pool->help()) std::this_thread::yield();
  }
  throw_if_failed();
  return m_results[job];
}

InputWitnessCheck WitnessVerdicts::witness_check(const CheckedBlockView& view, std::size_t tx,
                                                 const NetworkParams& params, bool take_started_as_passed) const {
  const Transaction* transaction = &view.block().transactions[tx];
  const Hash256 id = view.txid(tx);
  const std::size_t first = tx + 1 < m_first_input.size() ? m_first_input[tx] : 0;
  const std::size_t count = tx + 1 < m_first_input.size() ? m_first_input[tx + 1] - first : 0;
  return [this, transaction, tx, id, first, count, &params, take_started_as_passed](
             std::uint32_t index, const TxOutput& spent) -> Status<TxError> {
    if (index < count) {
      const std::size_t j = m_job_of[first + index];
      if (j != NONE && m_expected[j] && *m_expected[j] == spent) {
        if (take_started_as_passed) return {};
        return wait_for(j);
      }
    }
    return check(*transaction, tx, id, index, spent, params);
  };
}

InputWitnessCheck WitnessVerdicts::for_transaction(const CheckedBlockView& view, std::size_t tx,
                                                   const NetworkParams& params) const {
  return witness_check(view, tx, params, false);
}

InputWitnessCheck WitnessVerdicts::assuming_passed(const CheckedBlockView& view, std::size_t tx,
                                                   const NetworkParams& params) const {
  return witness_check(view, tx, params, true);
}

bool WitnessVerdicts::all_passed() const {
  for (std::size_t j = 0; j < m_jobs.size(); ++j)
    if (!m_done[j].load(std::memory_order_acquire) || !m_results[j].ok()) return false;
  return true;
}

}  // namespace qmar::chain
