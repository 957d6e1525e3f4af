// The worker threads that check a block's signatures side by side. The pool is made once and
// lives as long as the chain that holds it; each batch is handed out index by index to the
// workers and the calling thread, and the call returns when every index is done. Checks are
// pure, so running them apart changes no verdict: the caller still reads the verdicts in
// block order and the first failing one decides.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/result.h"
#include "consensus/checked_block.h"
#include "consensus/coin.h"
#include "consensus/errors.h"
#include "consensus/params.h"
#include "consensus/tx_check.h"

namespace qmar::chain {

class SignaturePool {
 public:
  // `threads` workers besides the caller (0: the caller does every check itself).
  explicit SignaturePool(unsigned threads);
  ~SignaturePool();
  SignaturePool(const SignaturePool&) = delete;
  SignaturePool& operator=(const SignaturePool&) = delete;

  unsigned workers() const { return static_cast<unsigned>(m_threads.size()); }

  // job(i) for every i below n, each exactly once, spread over the workers and the calling
  // thread; returns when all are done. One batch at a time: callers hold the chain lock.
  void run(std::size_t n, const std::function<void(std::size_t)>& job);

  // The same batch taken apart, so the caller can do its own work while the workers check:
  // start() hands the batch to the workers and returns at once; help() runs one index no
  // thread has taken yet on the caller (false when none is left); finish() runs what is
  // left and returns when every index is done. `job` must stay alive until finish()
  // returns, and every start() is followed by its finish() before the next batch.
  void start(std::size_t n, const std::function<void(std::size_t)>& job);
  bool help();
  void finish();

 private:
  void work();
  void drain();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  const std::function<void(std::size_t)>* m_job = nullptr;
  std::size_t m_count = 0;
  std::atomic<std::size_t> m_next{0};
  std::size_t m_finished = 0;   // guarded by m_mutex
  std::uint64_t m_batch = 0;    // guarded by m_mutex
  unsigned m_busy = 0;          // workers inside the current batch, guarded by m_mutex
  bool m_stop = false;          // guarded by m_mutex
  std::vector<std::thread> m_threads;
};

// A pool with one worker per core beside the caller.
std::shared_ptr<SignaturePool> make_signature_pool();

// What the witness check of every input of a block gave, worked out ahead of the coin pass
// against the coin each input was expected to spend. The pass uses a verdict only when the
// coin it really meets is that same output, so the verdict is always check_input_witness's.
//
// The checks run on the pool's workers while the pass goes on: the pass asks for an
// input's verdict in block order and waits for it (taking checks no worker has reached
// yet meanwhile), so the pass and its bookkeeping hide behind the signature work instead
// of following it.
class WitnessVerdicts {
 public:
  // Starts the checks of every input after the coinbase whose coin is found in `coins` or
  // among the outputs of an earlier transaction of the block, and returns at once. With no
  // pool, nothing is checked ahead and every check is made during the pass. `view` must
  // outlive the verdicts; `coins` is copied from and may change afterwards.
  static std::unique_ptr<WitnessVerdicts> start(const CheckedBlockView& view, const CoinView& coins,
                                                const NetworkParams& params, SignaturePool* pool);
  // start(), then every check done before it returns.
  static std::unique_ptr<WitnessVerdicts> precheck(const CheckedBlockView& view, const CoinView& coins,
                                                   const NetworkParams& params, SignaturePool* pool);
  // Checks not yet taken are skipped, and the ones under way are waited for.
  ~WitnessVerdicts();
  WitnessVerdicts(const WitnessVerdicts&) = delete;
  WitnessVerdicts& operator=(const WitnessVerdicts&) = delete;

  // The witness check of transaction `tx` for the coin pass: the verdict worked out ahead
  // when the coin the pass meets is the one it was worked out for (waited for when it is
  // not ready), else check_input_witness on the spot.
  InputWitnessCheck for_transaction(const CheckedBlockView& view, std::size_t tx, const NetworkParams& params) const;

  // The same, except that an input whose check was started ahead for the very coin the pass
  // meets is taken as passing without waiting. A pass run with these is only a trial: its
  // outcome stands when all_passed() holds afterwards, since every check it took as passing
  // did pass; otherwise the pass is run again with for_transaction.
  InputWitnessCheck assuming_passed(const CheckedBlockView& view, std::size_t tx, const NetworkParams& params) const;

  // Waits for every check started.
  void finish();
  // After finish(): whether every check started passed.
  bool all_passed() const;

  std::size_t checked() const { return m_jobs.size(); }

 private:
  InputWitnessCheck witness_check(const CheckedBlockView& view, std::size_t tx, const NetworkParams& params,
                                  bool take_started_as_passed) const;
  WitnessVerdicts() = default;
  const Status<TxError>& wait_for(std::size_t job) const;

  struct Job {
    std::uint32_t tx;
    std::uint32_t input;
    TxOutput spent;
  };
  static constexpr std::size_t NONE = SIZE_MAX;
  SignaturePool* m_pool = nullptr;
  const CheckedBlockView* m_view = nullptr;
  const NetworkParams* m_params = nullptr;
  std::vector<Job> m_jobs;
  std::vector<Status<TxError>> m_results;
  std::unique_ptr<std::atomic<bool>[]> m_done;
  std::atomic<bool> m_skip{false};
  std::function<void(std::size_t)> m_run;
  bool m_running = false;
  // The job of each input of the block, transaction after transaction (NONE for an input
  // not checked ahead), and where each transaction's inputs begin in it.
  std::vector<std::size_t> m_job_of;
  std::vector<std::size_t> m_first_input;
};

}  // namespace qmar::chain
