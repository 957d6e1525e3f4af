#include "node/chain/signature_pool.h"

#include <algorithm>
#include <utility>

#include "node/chain/pow_check_context.h"

namespace qmar::chain {

SignaturePool::SignaturePool(unsigned threads) {
  m_threads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { work(); });
}

SignaturePool::~SignaturePool() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  for (std::thread& t : m_threads) t.join();
}

void SignaturePool::drain() {
  std::size_t done = 0;
  for (;;) {
    const std::size_t i = m_next.fetch_add(1, std::memory_order_relaxed);
    if (i >= m_count) break;
    (*m_job)(i);
    ++done;
  }
  if (done == 0) return;
  std::lock_guard lock(m_mutex);
  m_finished += done;
  if (m_finished == m_count) m_done.notify_all();
}

void SignaturePool::work() {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [&] { return m_stop || m_batch != seen; });
      if (m_stop) return;
      seen = m_batch;
      ++m_busy;
    }
    drain();
    std::lock_guard lock(m_mutex);
    if (--m_busy == 0) m_done.notify_all();
  }
}

void SignaturePool::run(std::size_t n, const std::function<void(std::size_t)>& job) {
  if (n == 0) return;
  if (m_threads.empty() || n == 1) {
    for (std::size_t i = 0; i < n; ++i) job(i);
    return;
  }
  start(n, job);
  finish();
}

void SignaturePool::start(std::size_t n, const std::function<void(std::size_t)>& job) {
  {
    std::unique_lock lock(m_mutex);
    // A worker that woke late for the last batch leaves it before this one is set up.
    m_done.wait(lock, [&] { return m_busy == 0; });
    m_job = &job;
    m_count = n;
    m_finished = 0;
    m_next.store(0, std::memory_order_relaxed);
    if (n == 0 || m_threads.empty()) return;
    ++m_batch;
  }
  m_wake.notify_all();
}

bool SignaturePool::help() {
  const std::size_t i = m_next.fetch_add(1, std::memory_order_relaxed);
  if (i >= m_count) return false;
  (*m_job)(i);
  std::lock_guard lock(m_mutex);
  if (++m_finished == m_count) m_done.notify_all();
  return true;
}

void SignaturePool::finish() {
  drain();
  std::unique_lock lock(m_mutex);
  // Every index done, and no worker still inside the batch: the next batch may then reset
  // the counters without a late worker reading them.
  m_done.wait(lock, [&] { return m_finished == m_count && m_busy == 0; });
  m_job = nullptr;
}

std::shared_ptr<SignaturePool> make_signature_pool() {
  const unsigned cores = hashing_threads();
  return std::make_shared<SignaturePool>(cores > 1 ? cores - 1 : 0);
}

std::unique_ptr<WitnessVerdicts> WitnessVerdicts::start(const CheckedBlockView& view, const CoinView& coins,
                                                        const NetworkParams& params, SignaturePool* pool) {
  std::unique_ptr<WitnessVerdicts> out(new WitnessVerdicts());
  const Block& block = view.block();
  out->m_pool = pool;
  out->m_view = &view;
  out->m_params = &params;
  std::size_t inputs = 0;
  std::size_t outputs = 0;
  out->m_first_input.reserve(block.transactions.size() + 1);
  for (const Transaction& tx : block.transactions) {
    out->m_first_input.push_back(inputs);
    inputs += tx.inputs.size();
    outputs += tx.outputs.size();
  }
  out->m_first_input.push_back(inputs);
  out->m_job_of.assign(inputs, NONE);
  if (!pool) return out;

  // Every output of the block that can become a coin, by outpoint and then block order,
  // so that an input finds the output of the latest transaction before its own: the coin
  // the pass would meet by then.
  struct Created {
    OutPoint outpoint;
    std::uint32_t tx;
    const TxOutput* output;
  };
  std::vector<Created> created;
  created.reserve(outputs);
  for (std::uint32_t t = 0; t < block.transactions.size(); ++t) {
    const Transaction& tx = block.transactions[t];
    for (std::uint32_t n = 0; n < tx.outputs.size(); ++n)
      if (tx.outputs[n].amount != 0) created.push_back(Created{OutPoint{view.txid(t), n}, t, &tx.outputs[n]});
  }
  std::stable_sort(created.begin(), created.end(),
                   [](const Created& a, const Created& b) { return a.outpoint < b.outpoint; });
  const auto created_before = [&](const OutPoint& prev, std::uint32_t t) -> const TxOutput* {
    auto it = std::lower_bound(created.begin(), created.end(), prev,
                               [](const Created& c, const OutPoint& op) { return c.outpoint < op; });
    const TxOutput* found = nullptr;
    for (; it != created.end() && it->outpoint == prev && it->tx < t; ++it) found = it->output;
    return found;
  };

  out->m_jobs.reserve(inputs);
  for (std::uint32_t t = 1; t < block.transactions.size(); ++t) {
    const Transaction& tx = block.transactions[t];
    for (std::uint32_t i = 0; i < tx.inputs.size(); ++i) {
      const OutPoint& prev = tx.inputs[i].prevout;
      const TxOutput* spent = created_before(prev, t);
      if (!spent) {
        if (auto c = coins.find(prev); c != coins.end()) spent = &c->second.output;
      }
      // Extension coins carry no witness the pass checks. The job keeps its own copy of
      // the output: the pass takes coins out of the view while the workers check.
      if (spent && !spent->kind.is_extension()) {
        out->m_job_of[out->m_first_input[t] + i] = out->m_jobs.size();
        out->m_jobs.push_back(Job{t, i, *spent});
      }
    }
  }

  const std::size_t n = out->m_jobs.size();
  out->m_results.resize(n);
  out->m_done = std::make_unique<std::atomic<bool>[]>(n);
  WitnessVerdicts* self = out.get();
  out->m_run = [self](std::size_t j) {
    if (!self->m_skip.load(std::memory_order_relaxed)) {
      const Job& job = self->m_jobs[j];
      self->m_results[j] = check_input_witness(self->m_view->block().transactions[job.tx], self->m_view->txid(job.tx),
                                               job.input, job.spent, *self->m_params);
    }
    self->m_done[j].store(true, std::memory_order_release);
  };
  pool->start(n, out->m_run);
  out->m_running = true;
  return out;
}

std::unique_ptr<WitnessVerdicts> WitnessVerdicts::precheck(const CheckedBlockView& view, const CoinView& coins,
                                                           const NetworkParams& params, SignaturePool* pool) {
  auto out = start(view, coins, params, pool);
  out->finish();
  return out;
}

WitnessVerdicts::~WitnessVerdicts() {
  m_skip.store(true, std::memory_order_relaxed);
  finish();
}

void WitnessVerdicts::finish() {
  if (!m_running) return;
  m_pool->finish();
  m_running = false;
}

const Status<TxError>& WitnessVerdicts::wait_for(std::size_t job) const {
  while (!m_done[job].load(std::memory_order_acquire)) {
    // Checks are handed out in block order, so the one waited for is under way or next;
    // the caller takes the next one itself rather than sit idle.
    if (!m_pool->help()) std::this_thread::yield();
  }
  return m_results[job];
}

InputWitnessCheck WitnessVerdicts::witness_check(const CheckedBlockView& view, std::size_t tx,
                                                 const NetworkParams& params, bool take_started_as_passed) const {
  const Transaction* transaction = &view.block().transactions[tx];
  const Hash256 id = view.txid(tx);
  const std::size_t first = tx + 1 < m_first_input.size() ? m_first_input[tx] : 0;
  const std::size_t count = tx + 1 < m_first_input.size() ? m_first_input[tx + 1] - first : 0;
  return [this, transaction, id, first, count, &params, take_started_as_passed](
             std::uint32_t index, const TxOutput& spent) -> Status<TxError> {
    if (index < count) {
      const std::size_t j = m_job_of[first + index];
      if (j != NONE && m_jobs[j].spent == spent) {
        if (take_started_as_passed) return {};
        return wait_for(j);
      }
    }
    return check_input_witness(*transaction, id, index, spent, params);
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
