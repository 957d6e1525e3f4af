#include "node/chain/signature_pool.h"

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
  {
    std::unique_lock lock(m_mutex);
    // A worker that woke late for the last batch leaves it before this one is set up.
    m_done.wait(lock, [&] { return m_busy == 0; });
    m_job = &job;
    m_count = n;
    m_finished = 0;
    m_next.store(0, std::memory_order_relaxed);
    ++m_batch;
  }
  m_wake.notify_all();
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

WitnessVerdicts WitnessVerdicts::precheck(const CheckedBlockView& view, const CoinView& coins,
                                          const NetworkParams& params, SignaturePool* pool) {
  WitnessVerdicts out;
  const Block& block = view.block();
  out.m_verdicts.resize(block.transactions.size());
  if (!pool) return out;

  struct Job {
    std::uint32_t tx;
    std::uint32_t input;
    const TxOutput* spent;
  };
  std::vector<Job> jobs;
  // Outputs of the transactions before the one being looked at: the pass would see them in
  // its coin view by then.
  std::map<OutPoint, const TxOutput*> created;
  for (std::uint32_t t = 0; t < block.transactions.size(); ++t) {
    const Transaction& tx = block.transactions[t];
    out.m_verdicts[t].resize(tx.inputs.size());
    if (t > 0) {
      for (std::uint32_t i = 0; i < tx.inputs.size(); ++i) {
        const OutPoint& prev = tx.inputs[i].prevout;
        const TxOutput* spent = nullptr;
        if (auto it = created.find(prev); it != created.end()) {
          spent = it->second;
        } else if (auto c = coins.find(prev); c != coins.end()) {
          spent = &c->second.output;
        }
        // Extension coins carry no witness the pass checks.
        if (spent && !spent->kind.is_extension()) jobs.push_back(Job{t, i, spent});
      }
    }
    for (std::uint32_t n = 0; n < tx.outputs.size(); ++n)
      if (tx.outputs[n].amount != 0) created.insert_or_assign(OutPoint{view.txid(t), n}, &tx.outputs[n]);
  }

  std::vector<Status<TxError>> results(jobs.size());
  pool->run(jobs.size(), [&](std::size_t j) {
    const Job& job = jobs[j];
    results[j] = check_input_witness(block.transactions[job.tx], view.txid(job.tx), job.input, *job.spent, params);
  });
  for (std::size_t j = 0; j < jobs.size(); ++j)
    out.m_verdicts[jobs[j].tx][jobs[j].input] = Verdict{*jobs[j].spent, std::move(results[j])};
  out.m_checked = jobs.size();
  return out;
}

InputWitnessCheck WitnessVerdicts::for_transaction(const CheckedBlockView& view, std::size_t tx,
                                                   const NetworkParams& params) const {
  const Transaction* transaction = &view.block().transactions[tx];
  const Hash256 id = view.txid(tx);
  const std::vector<std::optional<Verdict>>* verdicts = tx < m_verdicts.size() ? &m_verdicts[tx] : nullptr;
  return [transaction, id, verdicts, &params](std::uint32_t index, const TxOutput& spent) -> Status<TxError> {
    if (verdicts && index < verdicts->size()) {
      const std::optional<Verdict>& v = (*verdicts)[index];
      if (v && v->spent == spent) return v->result;
    }
    return check_input_witness(*transaction, id, index, spent, params);
  };
}

}  // namespace qmar::chain
