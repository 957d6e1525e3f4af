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
class WitnessVerdicts {
 public:
  // The checks of every input after the coinbase whose coin is found in `coins` or among
  // the outputs of an earlier transaction of the block. With no pool, nothing is checked
  // ahead and every check is made during the pass.
  static WitnessVerdicts precheck(const CheckedBlockView& view, const CoinView& coins, const NetworkParams& params,
                                  SignaturePool* pool);

  // The witness check of transaction `tx` for the coin pass.
  InputWitnessCheck for_transaction(const CheckedBlockView& view, std::size_t tx, const NetworkParams& params) const;

  std::size_t checked() const { return m_checked; }

 private:
  struct Verdict {
    TxOutput spent;
    Status<TxError> result;
  };
  // Per transaction, per input; nothing for an input not checked ahead.
  std::vector<std::vector<std::optional<Verdict>>> m_verdicts;
  std::size_t m_checked = 0;
};

}  // namespace qmar::chain
