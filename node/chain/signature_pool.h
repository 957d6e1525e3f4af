// The worker threads that check a block's signatures side by side. The pool is made once and
// lives as long as the chain that holds it; each batch is handed out index by index to the
// workers and the calling thread, and the call returns when every index is done. Checks are
// pure, so running them apart changes no verdict: the caller still reads the verdicts in
// block order and the first failing one decides.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/result.h"
#include "consensus/checked_block.h"
#include "consensus/coin.h"
#include "consensus/errors.h"
#include "consensus/params.h"
#include "consensus/tx_check.h"
#include "consensus/witness_keys.h"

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
  // A job that throws fails the batch, on whichever thread it ran: run() (or finish())
  // throws what it threw (the first, when several did) once no index is running any more,
  // so that nothing is left running on the caller's data after the caller has gone; the
  // indices not begun by then may or may not run.
  // Asked for between a start() and its finish() (the caller working beside a batch of its
  // own), every job runs on the calling thread: the workers are busy with the first batch.
  void run(std::size_t n, const std::function<void(std::size_t)>& job);

  // The same batch taken apart, so the caller can do its own work while the workers check:
  // start() hands the batch to the workers and returns at once; help() runs one index no
  // thread has taken yet on the caller (false when none is left); finish() runs what is
  // left and returns when every index is done. `job` must stay alive until finish()
  // returns, and every start() is followed by its finish() before the next batch.
  void start(std::size_t n, const std::function<void(std::size_t)>& job);
  bool help();
  void finish();
  // Between a start() and its finish(): a second batch cannot be started apart then.
  bool open() const { return m_open != nullptr; }

 private:
  // One batch, shared by the threads that work on it: a worker that wakes late for a batch
  // already done only takes an index past its end, so neither start() nor finish() waits
  // for the workers to leave it.
  struct Batch {
    const std::function<void(std::size_t)>* job = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    // The threads woken for the batch, the caller's included.
    std::atomic<std::size_t> woken{1};
    // Whether every index has finished, and whether finish() sleeps on it (a futex word).
    std::atomic<std::uint32_t> done{0};
    // The first exception a job threw; written by the thread that set `failed`, read once
    // every index has finished.
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
  };

  // Runs index `i` of `batch`, keeping what it throws in the batch.
  static void run_index(Batch& batch, std::size_t i) noexcept;

  // `token` is the worker's own mark while it watches (never 0).
  void work(std::uint32_t token);
  // Wakes, in one system call, up to `most` more workers for `batch` (0: half of those it
  // can still use, rounded up), only while some index is untaken, and never more than make
  // the threads woken for it (the caller's included) one per index or one per worker beside
  // the caller: a batch wakes as many workers as it can keep busy, and the wakes spread from
  // thread to thread, so that no thread makes them all.
  void spread(Batch& batch, std::size_t most);
  // A worker done with a batch stays awake a little while watching for the next one, unless
  // another worker already does: batches come in runs (a block's contents, then its coin
  // pass; an admission's phases), and the next one of a run then starts without a wake.
  void watch(std::uint64_t seen, std::uint32_t token);
  // Runs indices of `batch` until none is left; returns how many it ran.
  std::size_t drain(Batch& batch);
  // Counts `done` more indices of `batch` as finished, waking finish() at the last.
  static void finished(Batch& batch, std::size_t done);

  std::mutex m_mutex;
  std::shared_ptr<Batch> m_batch;  // the batch under way or last run; guarded by m_mutex
  std::uint64_t m_batches = 0;     // batches started; guarded by m_mutex
  // m_batches as last posted (raised once more at shutdown), read without the lock by the
  // workers watching or going to sleep.
  std::atomic<std::uint64_t> m_posted{0};
  // What sleeping workers wait on (a futex word), raised after each post. A wake is one bare
  // futex wake of one sleeper, which never waits itself: signalling a condition variable may
  // wait for a thread woken earlier to be run by the system, and the woken thread then takes
  // the condition's lock, a second hand-off through the kernel when another holds it.
  std::atomic<std::uint32_t> m_bell{0};
  // The token of the worker watching for the next batch, 0 when none does; a start() that
  // finds one claims it by taking the token away, and only that worker can then find its own
  // token gone.
  std::atomic<std::uint32_t> m_watching{0};
  bool m_stop = false;             // guarded by m_mutex
  // The caller's own handle on the batch between start() and finish(), so that help() takes
  // no lock; the caller's thread only.
  std::shared_ptr<Batch> m_open;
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
  // Starts the checks of every input after the coinbase against the coin the caller found
  // for it (`spent`, one entry per input of the block in block order, nullptr where none was
  // found) or else among the outputs of an earlier transaction of the block, and returns at
  // once. With no pool, nothing is checked ahead and every check is made during the pass.
  // `view` and every output `spent` points to must stay unchanged until the verdicts
  // finish.
  //
  // With `ready`, the caller is still finding the coins: an entry of `spent` is final once
  // `*ready` is above its place, and the check of that input waits until then. The caller
  // raises `*ready` (notifying its waiters) as it goes, up to the number of inputs at the
  // end, also when it gives up, and calls settle() after the last raise and before the
  // pass.
  //
  // `keys`, when given, holds the block's witness keys as its contents check parsed them:
  // every check, ahead or during the pass, verifies against those parses (it must outlive
  // the verdicts).
  static std::unique_ptr<WitnessVerdicts> start(const CheckedBlockView& view, std::span<const TxOutput* const> spent,
                                                const NetworkParams& params, SignaturePool* pool,
                                                const ParsedWitnessKeys* keys = nullptr,
                                                const std::atomic<std::size_t>* ready = nullptr);
  // start(), then every check done before it returns.
  static std::unique_ptr<WitnessVerdicts> precheck(const CheckedBlockView& view,
                                                   std::span<const TxOutput* const> spent,
                                                   const NetworkParams& params, SignaturePool* pool,
                                                   const ParsedWitnessKeys* keys = nullptr);
  // Once every coin is final (see start): works out which coin each check is made against,
  // as the check itself does.
  void settle();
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

  // Waits for every check started. A check that threw (memory ran out) throws here, as it
  // does from the verdict waited for, once no check runs any more: no verdict of these stands.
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
    std::size_t place;  // of the input among the block's
  };
  static constexpr std::size_t NONE = SIZE_MAX;
  // check_input_witness of input `input` of transaction `tx` against `spent`.
  Status<TxError> check(const Transaction& tx, std::size_t index, const Hash256& id, std::uint32_t input,
                        const TxOutput& spent, const NetworkParams& params) const;
  // The coin the check of `job` is made against once its entry of `spent` is final: that
  // entry, else the output of an earlier transaction of the block; nothing for an input no
  // check is made for (no coin found, or an extension coin).
  const TxOutput* coin_of(const Job& job) const;

  // Keeps the first exception a check threw; the check still counts as done.
  void note_failure(std::exception_ptr failure) noexcept;
  // Throws what a check threw, if one did.
  void throw_if_failed() const;

  std::atomic<bool> m_failure_claimed{false};
  std::atomic<bool> m_failed{false};  // set once m_failure is written
  std::exception_ptr m_failure;
  SignaturePool* m_pool = nullptr;
  const ParsedWitnessKeys* m_keys = nullptr;
  const CheckedBlockView* m_view = nullptr;
  const NetworkParams* m_params = nullptr;
  std::span<const TxOutput* const> m_spent;
  const std::atomic<std::size_t>* m_ready = nullptr;
  // The block's outputs by outpoint, then block order; made by the first check that needs
  // them.
  struct Created {
    OutPoint outpoint;
    std::uint32_t tx;
    const TxOutput* output;
  };
  mutable std::once_flag m_created_once;
  mutable std::vector<Created> m_created;
  std::vector<Job> m_jobs;
  // The coin each check is made against, as settle() worked it out; the caller's only.
  std::vector<const TxOutput*> m_expected;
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
