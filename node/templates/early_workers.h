// The chain's workers, woken as a template begins, for the one batch it hands them after the
// chain reads and the pool walk (the decoding and the filter and merkle work). A wake takes a
// worker 80 to 260 microseconds to come up on a virtual machine, and the workers each woken
// one wakes come later again: woken only once the walk was done, most templates were built on
// two to five threads of fifteen, the rest coming when the batch was nearly over. Woken ahead,
// they come up while the caller reads the chain and walks the pool, and wait for the batch
// awake. Each worker's part of the wake is one index of a batch of as many indices as there
// are threads, and it takes the template's jobs one by one until none is left.
//
// A worker that has waited its while without a batch leaves (its index done), never sleeping
// on it: the template waits only for workers under way, never for one asleep or not yet up,
// and the caller takes jobs itself beside them. Should none be waiting any more when the batch
// comes, the batch goes to the pool as any other, whose wakes find the workers where they are.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "node/chain/signature_pool.h"

namespace qmar::templates {

// How many times a worker woken as a template begins checks for the template's batch before it
// gives up waiting: some 200 microseconds (a pause takes some 35 ns here), as long as the chain
// reads and the pool walk mostly take after the first worker is up. Spinning longer kept the
// caller off a core on a machine busier than its cores (the reads and the walk then took 2.9
// ms in a tenth of the templates, against 0.26).
inline constexpr int EARLY_SPINS = 6'000;

// Below this many pooled transactions a template's batch is a few jobs at most: not worth
// waking every worker for.
inline constexpr std::size_t EARLY_WORKERS_FROM = 64;

class EarlyWorkers {
 public:
  // Wakes the pool's workers when `wanted`, the pool has workers and no batch of the caller's
  // is open; otherwise run() is the pool's own (or the caller alone, with no pool).
  EarlyWorkers(chain::SignaturePool* pool, bool wanted, int spins = EARLY_SPINS) : m_source(pool), m_spins(spins) {
    if (!wanted || !pool || pool->workers() == 0 || pool->open()) return;
    m_pool = pool;
    pool->start(pool->workers() + 1, m_lane);
  }
  ~EarlyWorkers() {
    try {
      close();
    } catch (...) {
      // Only a job's failure comes back here, and with no batch handed out no job ran.
    }
  }
  EarlyWorkers(const EarlyWorkers&) = delete;
  EarlyWorkers& operator=(const EarlyWorkers&) = delete;

  bool active() const { return m_pool != nullptr; }
  // Workers waiting for the batch or working on it.
  unsigned waiting() const { return m_waiting.load(); }

  // job(i) for every i below n on the workers and the caller, as SignaturePool::run does
  // (a job that throws fails the call once no job runs any more); the workers are let go
  // once it returns. Once only: later calls run on the pool as any batch.
  void run(std::size_t n, const std::function<void(std::size_t)>& job) {
    if (!m_pool || m_waiting.load() == 0) {
      close();
      if (m_source) {
        m_source->run(n, job);
      } else {
        for (std::size_t i = 0; i < n; ++i) job(i);
      }
      return;
    }
    post(n, &job);
    std::exception_ptr failure;
    try {
      take_jobs();
    } catch (...) {
      failure = std::current_exception();
    }
    finish();
    if (failure) std::rethrow_exception(failure);
  }
  // Lets the workers go with nothing to do (the template needed no batch).
  void close() {
    if (!m_pool) return;
    if (!m_posted.load(std::memory_order_relaxed)) post(0, nullptr);
    finish();
  }

 private:
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  void post(std::size_t n, const std::function<void(std::size_t)>* job) {
    m_count = n;
    m_job = job;
    m_posted.store(true);
  }
  void finish() { std::exchange(m_pool, nullptr)->finish(); }
  void take_jobs() {
    for (std::size_t j = m_next.fetch_add(1, std::memory_order_relaxed); j < m_count;
         j = m_next.fetch_add(1, std::memory_order_relaxed))
      (*m_job)(j);
  }
  void lane() {
    m_waiting.fetch_add(1);
    for (int spins = 0; !m_posted.load(std::memory_order_acquire); ++spins) {
      if (spins >= m_spins) {
        m_waiting.fetch_sub(1);
        // A batch posted while this worker was leaving may have counted on it: it takes its
        // share after all.
        if (!m_posted.load()) return;
        m_waiting.fetch_add(1);
        break;
      }
      pause();
      // A core this worker shares with the caller (the machine busier than its cores) goes
      // back to the caller now and then.
      if ((spins + 1) % 64 == 0) std::this_thread::yield();
    }
    take_jobs();
  }

  // What the workers watch, in a cache line of its own: the caller's writes to whatever lay
  // beside it on its stack would have every watching worker fetch the line again.
  alignas(64) std::atomic<bool> m_posted{false};
  alignas(64) std::size_t m_count = 0;  // written before m_posted, read after it
  const std::function<void(std::size_t)>* m_job = nullptr;
  std::atomic<std::size_t> m_next{0};
  std::atomic<unsigned> m_waiting{0};
  chain::SignaturePool* m_source = nullptr;  // the pool the workers come from
  chain::SignaturePool* m_pool = nullptr;    // while the workers' batch is open
  const int m_spins;
  const std::function<void(std::size_t)> m_lane = [this](std::size_t) { lane(); };
};

}  // namespace qmar::templates
