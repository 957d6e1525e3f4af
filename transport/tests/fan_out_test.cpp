// Long writes sealed and long runs of frames opened over several cores: the bytes on the
// wire and the bytes handed out are those of one thread working frame by frame, a frame
// that fails ends the run before it, and the frame workers do every part exactly once.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "transport/encrypted_connection.h"
#include "transport/frame_workers.h"
#include "transport/tests/allocation_watch.h"
#include "transport/tests/test_support.h"

namespace qmar {
namespace {

using namespace test_support;

template <class F>
bool wait_until(F&& done, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Bytes pattern(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return b;
}

// ---- The workers ----

TEST(FrameWorkers, EveryItemRunsOnceAndEachLaneStaysWithOneThread) {
  TestWorkers workers(4, 3);
  ASSERT_EQ(workers.get()->lanes(), 4u);
  constexpr int CALLERS = 6, RUNS = 300;
  std::mutex seen_mutex;
  std::set<std::thread::id> threads_seen;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < CALLERS; ++c) {
    callers.emplace_back([&, c] {
      const std::thread::id me = std::this_thread::get_id();
      for (int run = 0; run < RUNS; ++run) {
        const std::size_t items = 1 + static_cast<std::size_t>((run + c) % 17);
        const unsigned lanes = 1 + static_cast<unsigned>(run % 4);
        std::vector<std::atomic<int>> counts(items);
        std::mutex lane_mutex;
        std::map<unsigned, std::thread::id> lane_owner;
        const FrameWorkers::Job job = [&](unsigned lane, std::size_t i) {
          counts[i].fetch_add(1);
          {
            std::lock_guard lock(lane_mutex);
            // One thread per lane for the whole run, the caller on lane 0.
            const auto it = lane_owner.emplace(lane, std::this_thread::get_id()).first;
            if (lane >= lanes || it->second != std::this_thread::get_id() ||
                (lane == 0) != (std::this_thread::get_id() == me))
              ++wrong;
          }
          std::lock_guard lock(seen_mutex);
          threads_seen.insert(std::this_thread::get_id());
        };
        workers.get()->run(items, lanes, job);
        for (auto& k : counts)
          if (k.load() != 1) ++wrong;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // On a machine whose cores are all busy the workers can come too late for every one of
  // those short runs. A run handed in and left to them until one has taken an item (or a
  // minute has passed) shows that they come.
  std::atomic<bool> worker_took{false};
  const FrameWorkers::Job note_worker = [&](unsigned lane, std::size_t) {
    if (lane == 0) return;
    worker_took = true;
    std::lock_guard lock(seen_mutex);
    threads_seen.insert(std::this_thread::get_id());
  };
  {
    FrameWorkers::Run run(*workers.get(), 8, 4, note_worker);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!worker_took && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(threads_seen.size(), static_cast<std::size_t>(CALLERS)) << "no worker ever took an item";
}

TEST(FrameWorkers, ARunHandedInIsDoneBehindItsCallersBack) {
  TestWorkers workers(3, 2);
  std::atomic<int> done{0};
  const FrameWorkers::Job job = [&](unsigned lane, std::size_t) {
    EXPECT_NE(lane, 0u);  // the caller's lane: it is not on the run
    done.fetch_add(1);
  };
  FrameWorkers::Run run(*workers.get(), 7, 3, job);
  // The caller does nothing for it: the workers take every item.
  EXPECT_TRUE(wait_until([&] { return done.load() == 7; }));
  run.finish();
  EXPECT_EQ(done.load(), 7);
}

// A run handed in must reach a worker however the workers wait: watching right after the
// run before (no wake-up is sent then), or asleep (the run wakes one). A wake-up lost
// between a worker's last look at the queue and its sleep leaves the run to nobody, as the
// caller never joins it here.
TEST(FrameWorkers, ARunReachesAWorkerWhetherTheyWatchOrSleep) {
  struct Case {
    const char* name;
    bool asleep_first;
    int runs;
  };
  for (const Case& c : {Case{"right after the run before", false, 300}, Case{"once all sleep", true, 40}}) {
    SCOPED_TRACE(c.name);
    TestWorkers workers(3, 2);
    for (int k = 0; k < c.runs; ++k) {
      if (c.asleep_first) {
        ASSERT_TRUE(wait_until([&] { return workers.get()->sleeping_for_test() == 2; }));
      }
      std::vector<std::atomic<int>> counts(3);
      std::atomic<int> done{0};
      const FrameWorkers::Job job = [&](unsigned, std::size_t i) {
        counts[i].fetch_add(1);
        done.fetch_add(1);
      };
      FrameWorkers::Run run(*workers.get(), counts.size(), 3, job);
      ASSERT_TRUE(wait_until([&] { return done.load() == 3; })) << "run " << k << " reached no worker";
      run.finish();
      for (auto& n : counts) EXPECT_EQ(n.load(), 1);
    }
  }
}

// stop() ends every worker, whether it watches for a run after one it worked on or sleeps:
// a stop that a sleeping worker misses would leave its thread waiting for ever.
TEST(FrameWorkers, StopEndsWorkersThatWatchOrSleep) {
  for (const bool asleep : {false, true}) {
    SCOPED_TRACE(asleep ? "asleep" : "watching after a run");
    auto workers = std::make_shared<FrameWorkers>(3);
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&] {
        workers->work();
        returned.fetch_add(1);
      });
    ASSERT_TRUE(wait_until([&] { return workers->lanes() == 3; }));
    std::atomic<int> by_workers{0};
    const FrameWorkers::Job job = [&](unsigned lane, std::size_t) {
      if (lane != 0) by_workers.fetch_add(1);
    };
    {
      FrameWorkers::Run run(*workers, 2, 3, job);
      ASSERT_TRUE(wait_until([&] { return by_workers.load() == 2; }));
    }
    if (asleep) {
      ASSERT_TRUE(wait_until([&] { return workers->sleeping_for_test() == 2; }));
    }
    workers->stop();
    EXPECT_TRUE(wait_until([&] { return returned.load() == 2; })) << "a worker never left";
    if (returned.load() != 2) {
      // Let the threads go so that the test can end: a run handed in wakes them.
      for (int k = 0; k < 2 && returned.load() != 2; ++k) workers->run(2, 3, job);
    }
    for (std::thread& t : threads) t.join();
  }
}

TEST(FrameWorkers, WithoutRunningThreadsTheCallerDoesEveryItem) {
  struct Case {
    const char* name;
    unsigned threads;
    bool stop_first;
  };
  for (const Case& c : {Case{"no thread ever started", 0, false}, Case{"threads stopped", 3, true}}) {
    SCOPED_TRACE(c.name);
    TestWorkers workers(4, c.threads);
    if (c.stop_first) workers.get()->stop();
    ASSERT_TRUE(wait_until([&] { return workers.get()->lanes() == 1; }));
    std::vector<std::thread::id> who(5);
    const FrameWorkers::Job job = [&](unsigned, std::size_t i) { who[i] = std::this_thread::get_id(); };
    // Even a run handed in ahead, for four lanes, is done by its caller when it is finished.
    FrameWorkers::Run ahead(*workers.get(), 5, 4, job);
    ahead.finish();
    for (const auto& id : who) EXPECT_EQ(id, std::this_thread::get_id());
    // A thread that comes to work after the stop returns at once.
    if (c.stop_first) workers.get()->work();
  }
}

TEST(FrameWorkers, ThreadsStartWhenFirstUsefulAndNeverAfterTheStop) {
  std::vector<std::thread> threads;
  int calls = 0;
  const FrameWorkers::StartThreads start = [&](const std::shared_ptr<FrameWorkers>& w) {
    ++calls;
    for (int i = 0; i < 2; ++i) threads.emplace_back([w] { w->work(); });
  };
  {
    auto workers = std::make_shared<FrameWorkers>(3, start);
    EXPECT_EQ(calls, 0);
    workers->lanes();
    EXPECT_TRUE(wait_until([&] { return workers->lanes() == 3; }));
    EXPECT_EQ(calls, 1);
    workers->stop();
    for (std::thread& t : threads) t.join();
    threads.clear();
    EXPECT_EQ(workers->lanes(), 1u);
  }
  {
    auto workers = std::make_shared<FrameWorkers>(3, start);
    workers->stop();
    EXPECT_EQ(workers->lanes(), 1u);
    EXPECT_EQ(calls, 1);  // not called for the stopped one
  }
  // One lane needs no worker, so it starts none.
  auto single = std::make_shared<FrameWorkers>(1, start);
  EXPECT_EQ(single->lanes(), 1u);
  EXPECT_EQ(calls, 1);
}

TEST(FrameWorkers, ARunPaysWhenWorkersTookItemsAndTheCallerHardlyWaited) {
  {
    // No worker runs: the caller did everything, so the run did not pay.
    TestWorkers none(4, 0);
    const FrameWorkers::Job job = [](unsigned, std::size_t) {};
    FrameWorkers::Run run(*none.get(), 8, 4, job);
    run.finish();
    EXPECT_FALSE(run.paid());
  }
  {
    // The workers did every item before the caller came to it.
    TestWorkers workers(3, 2);
    std::atomic<int> done{0};
    const FrameWorkers::Job job = [&](unsigned, std::size_t) { done.fetch_add(1); };
    FrameWorkers::Run run(*workers.get(), 6, 3, job);
    ASSERT_TRUE(wait_until([&] { return done.load() == 6; }));
    run.finish();
    EXPECT_TRUE(run.paid());
  }
}

TEST(FanOutGate, AfterRunsThatDidNotPayTheHalfWorksAloneLongerEachTime) {
  FanOutGate gate;
  EXPECT_TRUE(gate.open());
  // Closed for 1, 3, 7, 15, 31, 63 and then 63 long runs after each run that did not pay.
  for (unsigned skip : {1u, 3u, 7u, 15u, 31u, 63u, 63u}) {
    SCOPED_TRACE(skip);
    gate.note(false);
    for (unsigned i = 0; i < skip; ++i) EXPECT_FALSE(gate.open());
    EXPECT_TRUE(gate.open());
  }
  // One that paid starts the count again.
  gate.note(true);
  EXPECT_TRUE(gate.open());
  gate.note(false);
  EXPECT_FALSE(gate.open());
  EXPECT_TRUE(gate.open());
}

// How a gate answers open() after each of a series of noted runs: the runs it keeps
// closed for, and then one open.
enum class Noted { Paid, NotPaid, Missed };

TEST(FanOutGate, ARunTheWorkersMissedLeavesItAsItWasUnlessTheRunBeforeWasMissedToo) {
  struct Case {
    const char* what;
    std::vector<Noted> runs;
    unsigned closed_for;  // after the last run
  };
  const Case cases[] = {
      {"the first run of a burst, over before a worker woke", {Noted::Missed}, 0},
      {"missed after one that paid", {Noted::Paid, Noted::Missed}, 0},
      {"missed twice in a row", {Noted::Missed, Noted::Missed}, 1},
      {"missed three times in a row", {Noted::Missed, Noted::Missed, Noted::Missed}, 3},
      {"one that paid in between starts again", {Noted::Missed, Noted::Paid, Noted::Missed}, 0},
      {"a missed run keeps the backoff of one that did not pay", {Noted::NotPaid, Noted::Missed}, 0},
      {"and the next that does not pay goes on from it", {Noted::NotPaid, Noted::Missed, Noted::NotPaid}, 3},
      {"missed after one that did not pay, then missed again", {Noted::NotPaid, Noted::Missed, Noted::Missed}, 3},
      {"not paid after missed", {Noted::Missed, Noted::NotPaid}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FanOutGate gate;
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      // Each run is handed in only once the gate is open again.
      while (!gate.open()) {
      }
      gate.note(c.runs[i] == Noted::Paid, c.runs[i] == Noted::Missed);
    }
    for (unsigned i = 0; i < c.closed_for; ++i) EXPECT_FALSE(gate.open());
    EXPECT_TRUE(gate.open());
  }
}

TEST(FrameWorkers, ARunIsMissedWhenItEndsBeforeAnyWorkerCouldDoAnItem) {
  const FrameWorkers::Job nothing = [](unsigned, std::size_t) {};
  // Over as soon as it is handed in, no thread running to join it: a plain run and a
  // pipeline. Missed only within the allowance, so the test keeps to runs its own clock
  // saw end within it (a test thread the system stops for longer tells nothing).
  for (const bool pipeline : {false, true}) {
    SCOPED_TRACE(pipeline);
    TestWorkers none(2, 0);
    bool seen_short = false;
    for (int attempt = 0; attempt < 100 && !seen_short; ++attempt) {
      std::atomic<std::size_t> limit{0};
      const auto started = std::chrono::steady_clock::now();
      FrameWorkers::Run run(*none.get(), 4, 2, nothing, pipeline ? &limit : nullptr);
      if (pipeline) {
        limit.store(4, std::memory_order_release);
        for (std::size_t i; (i = run.take()) < 4;) nothing(0, i);
      }
      run.finish();
      if (std::chrono::steady_clock::now() - started >= FrameWorkers::Run::WAKE_ALLOWANCE) continue;
      seen_short = true;
      EXPECT_FALSE(run.paid());
      EXPECT_TRUE(run.missed());
      FanOutGate gate;
      gate.note(run);
      EXPECT_TRUE(gate.open());
    }
    EXPECT_TRUE(seen_short);
  }
  {
    // Longer than a worker takes to come: the workers were there to take items and did not.
    TestWorkers none(2, 0);
    const FrameWorkers::Job slow = [](unsigned, std::size_t) {
      std::this_thread::sleep_for(FrameWorkers::Run::WAKE_ALLOWANCE);
    };
    FrameWorkers::Run run(*none.get(), 2, 2, slow);
    run.finish();
    EXPECT_FALSE(run.paid());
    EXPECT_FALSE(run.missed());
    FanOutGate gate;
    gate.note(run);
    EXPECT_FALSE(gate.open());
  }
  {
    // A worker did items of the pipeline: it paid, whenever it ended. The items are ready
    // before the run is handed in: a worker woken for it before a later raise of the limit
    // would find nothing ready, watch a while and leave, and nothing would wake it again.
    TestWorkers workers(2, 1);
    std::atomic<std::size_t> limit{6};
    FrameWorkers::Run run(*workers.get(), 6, 2, nothing, &limit);
    ASSERT_TRUE(wait_until([&] { return run.taken() == 6; }));
    run.finish();
    EXPECT_TRUE(run.paid());
    EXPECT_FALSE(run.missed());
  }
}

// A worker woken for a pipeline may be queued on a core that another thread keeps busy (the
// caller's own, most often) and come only once that thread stops: the caller then wakes
// another sleeping worker rather than go on alone. Here the first worker to sleep (the one
// the first wake reaches) keeps to a core where it gives way to a thread spinning there; the
// second sleeps on a core of its own, and must come. The held-up worker still gets the core
// now and then (at the spinner's next turn, a millisecond or a few on), so an attempt tells
// only when the free worker came first: without a second wake it never comes before.
TEST(FrameWorkers, APipelineWhoseWokenWorkerIsHeldUpWakesAnother) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  if (cpus.size() < 3) GTEST_SKIP() << "needs three cores";
  const auto keep_to = [](int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
  };
  enum class Came { free_worker_first, held_up_worker_first, neither };
  // Each thread says whether it took its core (and the held-up one its policy).
  std::atomic<int> placed{0};
  const auto attempt = [&]() -> Came {
    auto workers = std::make_shared<FrameWorkers>(2);
    std::thread held_up([&] {
      const sched_param none{};
      // The lowest policy: it runs only where nothing else wants the core.
      if (keep_to(cpus[0]) && pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) == 0) placed.fetch_add(1);
      workers->work();
    });
    EXPECT_TRUE(wait_until([&] { return workers->sleeping_for_test() == 1; }));
    std::thread free_worker([&] {
      if (keep_to(cpus[1])) placed.fetch_add(1);
      workers->work();
    });
    EXPECT_TRUE(wait_until([&] { return workers->sleeping_for_test() == 2; }));
    std::atomic<bool> spin{true}, spinning{false};
    std::thread spinner([&] {
      if (keep_to(cpus[0])) placed.fetch_add(1);
      spinning.store(true);
      while (spin.load(std::memory_order_relaxed)) pause_a_little();
    });
    EXPECT_TRUE(wait_until([&] { return spinning.load(); }));

    const std::thread::id free_id = free_worker.get_id();
    std::atomic<int> first{static_cast<int>(Came::neither)};
    const FrameWorkers::Job job = [&](unsigned lane, std::size_t) {
      if (lane == 0) return;
      int none = static_cast<int>(Came::neither);
      first.compare_exchange_strong(none, static_cast<int>(std::this_thread::get_id() == free_id
                                                               ? Came::free_worker_first
                                                               : Came::held_up_worker_first));
    };
    std::thread caller([&] {
      if (keep_to(cpus[2])) placed.fetch_add(1);
      // Every item ready, more than any run gets through: the caller takes items (doing
      // nothing with them) until a worker has done one, or a generous deadline.
      constexpr std::size_t ITEMS = std::numeric_limits<std::size_t>::max() / 2;
      const std::atomic<std::size_t> limit{ITEMS};
      FrameWorkers::Run run(*workers, ITEMS, 2, job, &limit);
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      while (first.load() == static_cast<int>(Came::neither) && std::chrono::steady_clock::now() < give_up)
        (void)run.take();
      run.finish();
    });
    caller.join();
    spin.store(false);
    spinner.join();
    workers->stop();
    held_up.join();
    free_worker.join();
    return static_cast<Came>(first.load());
  };
  bool free_first = false;
  for (int k = 0; k < 20 && !free_first && !HasFailure(); ++k) {
    placed.store(0);
    const Came came = attempt();
    ASSERT_EQ(placed.load(), 4) << "a thread could not take its core or policy";
    ASSERT_NE(came, Came::neither) << "no worker came to the run";
    free_first = came == Came::free_worker_first;
  }
  EXPECT_TRUE(free_first) << "the sleeping worker never came before the held-up one";
}

// ---- Writes ----

std::size_t wire_size_of(std::size_t plaintext) {
  const std::size_t frames = (plaintext + MAX_FRAME_PLAINTEXT - 1) / MAX_FRAME_PLAINTEXT;
  return plaintext + frames * (2 + noise::TAG_LEN);
}

// What `writer` puts on the wire for the pieces, the write's outcome, and the large blocks
// the writing thread took from the allocator meanwhile.
struct Written {
  Bytes wire;
  Status<IoError> status;
  std::uint64_t large_blocks = 0;
};

Written capture(TappedWriter& t, std::span<const ByteSpan> pieces, std::size_t expected_wire) {
  Written w;
  std::thread writing([&] {
    const std::uint64_t before = large_blocks_allocated_here();
    w.status = write_encrypted_gathered(t.writer, pieces);
    w.large_blocks = large_blocks_allocated_here() - before;
  });
  w.wire = recv_exact(t.tap, expected_wire);
  writing.join();
  return w;
}

TEST(FanOutWrites, PutTheSameBytesOnTheWireAsOneThread) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const std::size_t M = MAX_FRAME_PLAINTEXT;
  const std::vector<Case> cases = {
      {"one byte short of fanning out", {FAN_OUT_MIN_BYTES - 1}},
      {"exactly enough to fan out", {FAN_OUT_MIN_BYTES}},
      {"one byte more", {FAN_OUT_MIN_BYTES + 1}},
      {"three full frames and a byte", {3 * M + 1}},
      {"sixty-four full frames and a tail", {64 * M + 5}},
      {"large pieces straddling frames", {70'000, 3, 200'000, 65'518, 1}},
      {"three hundred 1000-byte pieces", std::vector<std::size_t>(300, 1'000)},
      {"empty pieces and a byte around a large one", {0, 1, 0, 9 * M + 17, 0, 1}},
  };
  // Lanes that divide the frames evenly and ones that do not.
  for (unsigned lanes : {2u, 3u, 4u}) {
    TestWorkers workers(lanes, lanes - 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", lanes " + std::to_string(lanes));
      std::vector<Bytes> pieces;
      Bytes whole;
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        pieces.push_back(pattern(c.sizes[i], static_cast<std::uint8_t>(i + 1)));
        whole.insert(whole.end(), pieces.back().begin(), pieces.back().end());
      }
      const std::vector<ByteSpan> spans(pieces.begin(), pieces.end());
      const std::size_t wire = wire_size_of(whole.size());
      // Two writers under one key, from the same counter: one alone, one with the workers.
      KeyPairs k = in_memory_keys();
      TappedWriter alone = tapped_writer(k.initiator);
      TappedWriter fanned = tapped_writer(k.initiator);
      fanned.writer.use_workers(workers.get());
      alone.writer.set_counter_for_test(1'000);
      fanned.writer.set_counter_for_test(1'000);
      // Twice, so that the second write reuses what the first left.
      for (int round = 0; round < 2; ++round) {
        Written a = capture(alone, spans, wire);
        Written b = capture(fanned, spans, wire);
        ASSERT_TRUE(a.status.ok() && b.status.ok());
        EXPECT_TRUE(a.wire == b.wire) << "the wire differs";
        EXPECT_EQ(alone.writer.send_counter(), fanned.writer.send_counter());
        EXPECT_FALSE(fanned.writer.failed());
      }
    }
  }
}

TEST(FanOutWrites, FramesOpenByHandInTheirOrder) {
  TestWorkers workers(4, 3);
  KeyPairs k = in_memory_keys();
  TappedWriter t = tapped_writer(k.initiator);
  t.writer.use_workers(workers.get());
  const Bytes data = pattern(13 * MAX_FRAME_PLAINTEXT + 1'234, 7);
  const ByteSpan span(data);
  Written w = capture(t, std::span(&span, 1), wire_size_of(data.size()));
  ASSERT_TRUE(w.status.ok());
  Bytes opened;
  std::size_t at = 0;
  for (std::uint64_t nonce = 0; at < w.wire.size(); ++nonce) {
    const std::size_t n = (std::size_t{w.wire[at]} << 8) | w.wire[at + 1];
    auto pt = chacha20poly1305_open(k.initiator->send, noise::chachapoly_nonce(nonce), {},
                                    ByteSpan(w.wire).subspan(at + 2, n));
    ASSERT_TRUE(pt.has_value()) << "frame " << nonce;
    opened.insert(opened.end(), pt->begin(), pt->end());
    at += 2 + n;
  }
  EXPECT_EQ(opened, data);
  EXPECT_EQ(t.writer.send_counter(), 14u);
}

TEST(FanOutWrites, TheCounterRunsOutAtTheSameFrameAsOneThreadSays) {
  TestWorkers workers(4, 3);
  KeyPairs k = in_memory_keys();
  const Bytes data = pattern(6 * MAX_FRAME_PLAINTEXT, 3);
  const ByteSpan span(data);
  std::vector<Written> results;
  for (bool fan_out : {false, true}) {
    TappedWriter t = tapped_writer(k.initiator);
    if (fan_out) t.writer.use_workers(workers.get());
    t.writer.set_counter_for_test(noise::MAX_NONCE - 2);
    // The frames of nonces MAX - 2 and MAX - 1 go; the one of the last nonce does not.
    Written w = capture(t, std::span(&span, 1), 2 * (2 + MAX_FRAME_CIPHERTEXT));
    ASSERT_FALSE(w.status.ok());
    EXPECT_EQ(w.status.error().text(), "connection used up");
    EXPECT_TRUE(t.writer.failed());
    results.push_back(std::move(w));
  }
  EXPECT_TRUE(results[0].wire == results[1].wire);
}

// ---- Reads ----

struct Fed {
  TcpStream feed;
  EncryptedReader reader;
};

Fed fed_reader(std::shared_ptr<const noise::TransportKeys> keys, const std::shared_ptr<FrameWorkers>& workers) {
  RawPair p = raw_pair();
  Fed f{std::move(p.near), EncryptedReader(DeadlineSocket::for_reading(std::move(p.far), std::nullopt), keys)};
  f.reader.use_workers(workers);
  return f;
}

// Frames of the given plaintext sizes sealed by hand from nonce `first`; each frame's
// plaintext is one repeated byte, 0xa0 plus its index.
struct Stream {
  Bytes wire, plaintext;
  std::vector<std::size_t> frame_end;  // in the plaintext
};

Stream seal_stream(const noise::Key& key, const std::vector<std::size_t>& sizes, std::uint64_t first = 0) {
  Stream s;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const Bytes pt(sizes[i], static_cast<std::uint8_t>(0xa0 + i));
    const Bytes frame = seal_frame(key, first + i, pt);
    s.wire.insert(s.wire.end(), frame.begin(), frame.end());
    s.plaintext.insert(s.plaintext.end(), pt.begin(), pt.end());
    s.frame_end.push_back(s.plaintext.size());
  }
  return s;
}

TEST(FanOutReads, AHeldRunComesOutWholeAndInOrder) {
  const std::size_t M = MAX_FRAME_PLAINTEXT;
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t dest;
    std::size_t first_read;  // what the first read hands out
  };
  const std::vector<Case> cases = {
      {"eight full frames", std::vector<std::size_t>(8, M), 8 * M, 8 * M},
      {"full and short frames mixed", {M, 17, M, 1, 5'000, M, M}, 8 * M, 3 * M + 5'018 + M},
      {"a room one byte short of two frames", {M, M, M}, FAN_OUT_MIN_BYTES - 1, M},
      {"a room of exactly two frames", {M, M, M}, FAN_OUT_MIN_BYTES, 2 * M},
      {"frames worth one byte short of fanning out", {M, M - 1}, 4 * M, M},
      {"room for part of the run", {M, M, M, M, M}, 3 * M + 10, 3 * M},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWorkers workers(4, 3);
    KeyPairs k = in_memory_keys();
    Fed f = fed_reader(k.responder, workers.get());
    const Stream s = seal_stream(k.initiator->send, c.sizes);
    f.reader.receive_for_test(s.wire);
    ASSERT_TRUE(f.feed.shutdown(ShutdownHow::Write).ok());
    Bytes got, dest(c.dest);
    bool first = true;
    for (;;) {
      auto n = read_encrypted(f.reader, dest);
      ASSERT_TRUE(n.ok()) << n.error().debug();
      if (*n == 0) break;
      if (first) {
        EXPECT_EQ(*n, c.first_read);
      }
      first = false;
      got.insert(got.end(), dest.begin(), dest.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(got, s.plaintext);
    EXPECT_EQ(f.reader.receive_counter(), c.sizes.size());
    EXPECT_FALSE(f.reader.failed());
  }
}

TEST(FanOutReads, AFrameThatFailsToOpenEndsTheRunBeforeIt) {
  const std::size_t M = MAX_FRAME_PLAINTEXT;
  constexpr std::size_t FRAMES = 8;
  struct Case {
    const char* name;
    std::size_t bad;       // the frame whose tag is spoilt
    bool through_payload;  // read with read_payload_encrypted rather than read_encrypted
  };
  const std::vector<Case> cases = {
      {"the first", 0, false}, {"the second", 1, false}, {"one in the middle", 4, false},
      {"the last", FRAMES - 1, false}, {"one in the middle, as a payload", 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWorkers workers(4, 3);
    KeyPairs k = in_memory_keys();
    Fed f = fed_reader(k.responder, workers.get());
    Stream s = seal_stream(k.initiator->send, std::vector<std::size_t>(FRAMES, M));
    // The last byte of the bad frame's tag.
    s.wire[(c.bad + 1) * (2 + MAX_FRAME_CIPHERTEXT) - 1] ^= 0x01;
    f.reader.receive_for_test(s.wire);
    const std::size_t good = c.bad * M;
    if (c.through_payload) {
      Bytes buffer;
      auto n = read_payload_encrypted(f.reader, buffer, FRAMES * M);
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().text(), "encrypted frame failed to decrypt");
      // Only what came before the bad frame was ever appended.
      EXPECT_EQ(buffer.size(), good);
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), s.plaintext.begin()));
    } else {
      Bytes dest(FRAMES * M, 0xee);
      auto n = read_encrypted(f.reader, dest);
      if (c.bad > 0) {
        // The frames before the bad one are handed out...
        ASSERT_TRUE(n.ok()) << n.error().debug();
        ASSERT_EQ(*n, good);
        EXPECT_TRUE(std::equal(dest.begin(), dest.begin() + static_cast<std::ptrdiff_t>(good), s.plaintext.begin()));
        EXPECT_EQ(f.reader.receive_counter(), c.bad);
        n = read_encrypted(f.reader, dest);
      }
      // ...and the bad one fails the reader as it would on its own.
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().text(), "encrypted frame failed to decrypt");
      // Nothing of the bad frame or those after it is left where the caller looks.
      EXPECT_TRUE(std::all_of(dest.begin() + static_cast<std::ptrdiff_t>(good), dest.end(),
                              [](std::uint8_t b) { return b == 0 || b == 0xee; }));
    }
    EXPECT_TRUE(f.reader.failed());
    EXPECT_EQ(f.reader.receive_counter(), c.bad);
    std::uint8_t one[1];
    EXPECT_EQ(read_encrypted(f.reader, one).error().text(), "the encrypted connection already failed");
  }
}

TEST(FanOutReads, ARunStopsBeforeTheLastNonce) {
  TestWorkers workers(4, 3);
  KeyPairs k = in_memory_keys();
  Fed f = fed_reader(k.responder, workers.get());
  f.reader.set_counter_for_test(noise::MAX_NONCE - 3);
  const Stream s = seal_stream(k.initiator->send, std::vector<std::size_t>(4, MAX_FRAME_PLAINTEXT), noise::MAX_NONCE - 3);
  f.reader.receive_for_test(s.wire);
  Bytes dest(4 * MAX_FRAME_PLAINTEXT);
  // The three frames before the last nonce come out as one run.
  ASSERT_EQ(read_encrypted(f.reader, dest).value(), 3 * MAX_FRAME_PLAINTEXT);
  EXPECT_TRUE(std::equal(dest.begin(), dest.begin() + 3 * MAX_FRAME_PLAINTEXT, s.plaintext.begin()));
  auto n = read_encrypted(f.reader, dest);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "connection used up");
}

TEST(FanOutReads, AFrameTooShortAfterARunFailsOnlyOnceTheRunIsHandedOut) {
  TestWorkers workers(4, 3);
  KeyPairs k = in_memory_keys();
  Fed f = fed_reader(k.responder, workers.get());
  Stream s = seal_stream(k.initiator->send, std::vector<std::size_t>(3, MAX_FRAME_PLAINTEXT));
  s.wire.insert(s.wire.end(), {0x00, 0x10});  // a length of 16: no room for any plaintext
  s.wire.resize(s.wire.size() + 16);
  f.reader.receive_for_test(s.wire);
  Bytes dest(8 * MAX_FRAME_PLAINTEXT);
  ASSERT_EQ(read_encrypted(f.reader, dest).value(), 3 * MAX_FRAME_PLAINTEXT);
  auto n = read_encrypted(f.reader, dest);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "encrypted frame too short");
}

// Frames that come over the socket while a run is being opened join it, in their order;
// a bad frame among them ends what is handed out just before it, wherever it falls.
TEST(FanOutReads, FramesThatComeWhileARunIsOpenedJoinItInOrder) {
  const std::size_t M = MAX_FRAME_PLAINTEXT;
  std::vector<std::size_t> sizes(40, M);
  sizes[7] = 1;
  sizes[20] = 30'000;
  struct Case {
    const char* name;
    std::optional<std::size_t> bad;  // the frame whose tag is spoilt
    bool through_payload;
  };
  const std::vector<Case> cases = {
      {"a whole stream, as a payload", std::nullopt, true},
      {"a whole stream, read by read", std::nullopt, false},
      {"a bad frame late in the stream, as a payload", 29, true},
      {"a bad frame late in the stream, read by read", 29, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWorkers workers(4, 3);
    KeyPairs k = in_memory_keys();
    Fed f = fed_reader(k.responder, workers.get());
    Stream s = seal_stream(k.initiator->send, sizes);
    std::size_t good_frames = sizes.size();
    if (c.bad) {
      std::size_t at = 0;
      for (std::size_t i = 0; i <= *c.bad; ++i) at += 2 + sizes[i] + noise::TAG_LEN;
      s.wire[at - 1] ^= 0x01;
      good_frames = *c.bad;
    }
    const std::size_t good = good_frames == 0 ? 0 : s.frame_end[good_frames - 1];
    // In uneven pieces, so that frames arrive cut anywhere while earlier ones are opened.
    std::thread feed([&] {
      std::size_t at = 0;
      for (std::size_t piece = 1; at < s.wire.size(); piece = piece * 7 % 150'001 + 1) {
        const std::size_t n = std::min(piece, s.wire.size() - at);
        if (!f.feed.send_now(ByteSpan(s.wire).subspan(at, n)).ok()) {
          // The socket is full: hand the rest over blocking.
          send_all(f.feed, ByteSpan(s.wire).subspan(at));
          break;
        }
        at += n;
      }
      (void)f.feed.shutdown(ShutdownHow::Write);
    });
    Bytes got;
    Status<IoError> end;
    if (c.through_payload) {
      auto n = read_payload_encrypted(f.reader, got, s.plaintext.size());
      if (!n.ok()) end = Err{n.error()};
    } else {
      Bytes dest(16 * M, 0xee);
      for (;;) {
        auto n = read_encrypted(f.reader, dest);
        if (!n.ok()) {
          // Nothing of the bad frame or those after it is left where the caller looks.
          EXPECT_TRUE(std::all_of(dest.begin(), dest.end(), [&](std::uint8_t b) {
            return b == 0 || b == 0xee || b < 0xa0 + good_frames;
          }));
          end = Err{n.error()};
          break;
        }
        if (*n == 0) break;
        got.insert(got.end(), dest.begin(), dest.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    }
    feed.join();
    if (c.bad) {
      ASSERT_FALSE(end.ok());
      EXPECT_EQ(end.error().text(), "encrypted frame failed to decrypt");
      EXPECT_TRUE(f.reader.failed());
    } else {
      EXPECT_TRUE(end.ok()) << end.error().debug();
    }
    ASSERT_EQ(got.size(), good);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), s.plaintext.begin()));
    EXPECT_EQ(f.reader.receive_counter(), good_frames);
  }
}

// A long read hands out what it holds once the socket has nothing more for the moment: it
// never waits for the rest of its room while the peer is quiet.
TEST(FanOutReads, ARunEndsWhenTheOpenSocketFallsQuiet) {
  TestWorkers workers(4, 3);
  KeyPairs k = in_memory_keys();
  Fed f = fed_reader(k.responder, workers.get());
  const Stream s = seal_stream(k.initiator->send, std::vector<std::size_t>(3, MAX_FRAME_PLAINTEXT));
  f.reader.receive_for_test(s.wire);
  Bytes dest(16 * MAX_FRAME_PLAINTEXT);
  std::atomic<bool> returned{false};
  IoResult<std::size_t> n = std::size_t{0};
  std::thread reading([&] {
    n = read_encrypted(f.reader, dest);
    returned = true;
  });
  const bool in_time = wait_until([&] { return returned.load(); });
  // The feed stays open until here: a read still waiting is let go by its end.
  (void)f.feed.shutdown(ShutdownHow::Both);
  reading.join();
  ASSERT_TRUE(in_time) << "the read waited on a quiet socket";
  ASSERT_TRUE(n.ok()) << n.error().debug();
  EXPECT_EQ(*n, s.plaintext.size());
  EXPECT_TRUE(std::equal(s.plaintext.begin(), s.plaintext.end(), dest.begin()));
}

// A long read receives no more of the stream than it can hand out: frames past its room
// stay in the socket for the next read, rather than be taken into the reader's buffer and
// moved to its front then. So also when the read finds part of its first frame received
// already and takes in the rest of it.
TEST(FanOutReads, ALongReadLeavesWhatItCannotHandOutInTheSocket) {
  const std::size_t M = MAX_FRAME_PLAINTEXT, WIRE = 2 + MAX_FRAME_CIPHERTEXT;
  for (std::size_t part : {std::size_t{0}, std::size_t{100}}) {
    SCOPED_TRACE(part == 0 ? "whole frames waiting" : "part of the first frame received");
    TestWorkers workers(4, 3);
    KeyPairs k = in_memory_keys();
    Fed f = fed_reader(k.responder, workers.get());
    // A long stream read first makes the system give the socket room for more than a few
    // frames unread.
    constexpr std::size_t WARM = 128, SENT = 20, ROOM = 2, HELD = ROOM + 1;
    const Stream warm = seal_stream(k.initiator->send, std::vector<std::size_t>(WARM, M));
    std::thread feed([&] { send_all(f.feed, warm.wire); });
    Bytes got;
    ASSERT_EQ(read_payload_encrypted(f.reader, got, warm.plaintext.size()).value(), warm.plaintext.size());
    feed.join();
    ASSERT_TRUE(got == warm.plaintext);

    const Stream s = seal_stream(k.initiator->send, std::vector<std::size_t>(SENT, M), WARM);
    f.reader.receive_for_test(ByteSpan(s.wire.data(), part));
    const ByteSpan to_send(s.wire.data() + part, s.wire.size() - part);
    std::thread sending([&] { send_all(f.feed, to_send); });
    // More than the read's room waits in the socket when it starts.
    Bytes peek(HELD * WIRE);
    const bool held = wait_until([&] {
      auto n = f.reader.socket().stream().recv_now(peek, true);
      return n.ok() && *n == peek.size();
    });
    Bytes dest(ROOM * M);
    IoResult<std::size_t> n = std::size_t{0};
    if (held) n = read_encrypted(f.reader, dest);
    const std::size_t unopened = f.reader.received_unopened_for_test();
    // The rest reads as it would have.
    got.clear();
    const std::size_t rest = held && n.ok() ? (SENT - ROOM) * M : SENT * M;
    const bool rest_ok = read_payload_encrypted(f.reader, got, rest).ok();
    sending.join();
    ASSERT_TRUE(held) << "the socket never held the frames unread";
    ASSERT_EQ(n.value(), ROOM * M);
    EXPECT_TRUE(std::equal(dest.begin(), dest.end(), s.plaintext.begin()));
    EXPECT_EQ(unopened, 0u) << "the read took frames it could not hand out";
    ASSERT_TRUE(rest_ok);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), s.plaintext.begin() + static_cast<std::ptrdiff_t>(ROOM * M)));
  }
}

// A run that takes in more without waiting may meet the connection's end: the frames
// before it are handed out, and the next read reports the reset as a reader without
// workers would, not a clean close.
TEST(FanOutReads, AResetMetWhileTakingMoreIsReportedAfterTheFramesBeforeIt) {
  for (bool with_workers : {false, true}) {
    SCOPED_TRACE(with_workers ? "with workers" : "alone");
    TestWorkers workers(4, 3);
    KeyPairs k = in_memory_keys();
    Fed f = fed_reader(k.responder, with_workers ? workers.get() : nullptr);
    const Stream s = seal_stream(k.initiator->send, std::vector<std::size_t>(3, MAX_FRAME_PLAINTEXT));
    f.reader.receive_for_test(s.wire);
    // The far end closes with a byte it never read: the system resets the connection.
    const std::uint8_t one = 1;
    ASSERT_TRUE(f.reader.socket().stream().send(ByteSpan(&one, 1)).ok());
    std::uint8_t peek[1];
    ASSERT_TRUE(wait_until([&] { return f.feed.recv_now(peek, true).ok(); }));
    { TcpStream closing = std::move(f.feed); }
    Bytes got, dest(8 * MAX_FRAME_PLAINTEXT);
    IoResult<std::size_t> n = std::size_t{0};
    while ((n = read_encrypted(f.reader, dest)).ok() && *n > 0)
      got.insert(got.end(), dest.begin(), dest.begin() + static_cast<std::ptrdiff_t>(*n));
    EXPECT_TRUE(got == s.plaintext);
    ASSERT_FALSE(n.ok()) << "the reset went unreported";
    EXPECT_EQ(n.error().kind(), IoError::Kind::ConnectionReset) << n.error().debug();
  }
}

// ---- What a connection holds ----

// A long message takes long buffers for the while; the next short read or write gives
// them back, so a connection that once moved one holds no more than one that never did.
TEST(FanOut, AShortReadOrWriteAfterALongOneGivesBackItsBuffers) {
  const std::size_t M = MAX_FRAME_PLAINTEXT;
  for (bool with_workers : {false, true}) {
    SCOPED_TRACE(with_workers ? "with workers" : "alone");
    TestWorkers workers(4, 3);
    KeyPairs k = in_memory_keys();
    Fed f = fed_reader(k.responder, with_workers ? workers.get() : nullptr);
    const Stream s = seal_stream(k.initiator->send, std::vector<std::size_t>(8, M));
    f.reader.receive_for_test(s.wire);
    Bytes dest(8 * M);
    std::size_t got = 0;
    while (got < s.plaintext.size()) {
      auto n = read_encrypted(f.reader, dest);
      ASSERT_TRUE(n.ok() && *n > 0);
      got += *n;
    }
    EXPECT_GT(f.reader.held_bytes_for_test(), ENCRYPTED_READ_BUFFER);
    send_all(f.feed, seal_frame(k.initiator->send, 8, Bytes(10, 1)));
    std::uint8_t small[10];
    ASSERT_EQ(read_encrypted(f.reader, small).value(), 10u);
    EXPECT_LE(f.reader.held_bytes_for_test(), ENCRYPTED_READ_BUFFER + MAX_FRAME_PLAINTEXT);

    TappedWriter t = tapped_writer(k.initiator);
    if (with_workers) t.writer.use_workers(workers.get());
    const Bytes data = pattern(16 * M, 5);
    const ByteSpan span(data);
    ASSERT_TRUE(capture(t, std::span(&span, 1), wire_size_of(data.size())).status.ok());
    const Bytes ping(8, 2);
    const ByteSpan ping_span(ping);
    ASSERT_TRUE(capture(t, std::span(&ping_span, 1), wire_size_of(ping.size())).status.ok());
    EXPECT_LE(t.writer.held_bytes_for_test(), 2 * (2 + MAX_FRAME_CIPHERTEXT));
  }
}

// The room a long write seals into (its ring of frames, and the plaintext of frames that
// span pieces) stays with the writer: long messages one after another take no megabytes
// from the allocator each, whatever their sizes, and the bytes on the wire are those of a
// writer alone. The next short write gives the room back, and a long write after it takes
// new room.
TEST(FanOutWrites, ALongWriteReusesTheRoomOfTheLastUntilAShortWriteGivesItBack) {
  const std::size_t M = MAX_FRAME_PLAINTEXT;
  const std::size_t RING = PIPELINE_FRAMES * (2 + MAX_FRAME_CIPHERTEXT);
  TestWorkers workers(4, 3);
  KeyPairs k = in_memory_keys();
  TappedWriter alone = tapped_writer(k.initiator);
  TappedWriter fanned = tapped_writer(k.initiator);
  fanned.writer.use_workers(workers.get());
  // A message head and its body: the first frame spans the two pieces.
  const Bytes head = pattern(24, 1);
  // The large blocks the fanned write took.
  const auto same_bytes_as_alone = [&](std::size_t body_size) -> std::uint64_t {
    const Bytes body = pattern(body_size, static_cast<std::uint8_t>(body_size));
    const ByteSpan pieces[] = {head, body};
    const std::size_t wire = wire_size_of(head.size() + body.size());
    Written a = capture(alone, pieces, wire);
    Written b = capture(fanned, pieces, wire);
    EXPECT_TRUE(a.status.ok() && b.status.ok());
    EXPECT_TRUE(a.wire == b.wire) << "the wire differs";
    return b.large_blocks;
  };
  EXPECT_GT(same_bytes_as_alone(40 * M), 0u);
  EXPECT_GE(fanned.writer.held_bytes_for_test(), RING) << "the ring went with the write";
  for (std::size_t frames : {40u, 3u, 33u, 64u}) {
    SCOPED_TRACE(frames);
    EXPECT_EQ(same_bytes_as_alone(frames * M + 5), 0u) << "a long write took new room";
  }
  EXPECT_EQ(same_bytes_as_alone(100), 0u);
  EXPECT_LE(fanned.writer.held_bytes_for_test(), 2 * (2 + MAX_FRAME_CIPHERTEXT));
  EXPECT_GT(same_bytes_as_alone(40 * M), 0u);
  EXPECT_GE(fanned.writer.held_bytes_for_test(), RING);
}

// A long write that goes frame by frame (its writer's workers taken away while another
// connection's long write has them) gives back the room of the fanned writes before: a
// connection fed only long messages, fanned now and then, holds no more than its send
// buffer between them. Fanned writes one after another still reuse their room.
TEST(FanOutWrites, ALongWriteWithoutWorkersGivesBackTheRoomOfTheFannedOnes) {
  const std::size_t M = MAX_FRAME_PLAINTEXT;
  const std::size_t RING = PIPELINE_FRAMES * (2 + MAX_FRAME_CIPHERTEXT);
  TestWorkers workers(4, 3);
  KeyPairs k = in_memory_keys();
  TappedWriter alone = tapped_writer(k.initiator);
  TappedWriter t = tapped_writer(k.initiator);
  const Bytes data = pattern(40 * M, 4);
  const ByteSpan span(data);
  const std::size_t wire = wire_size_of(data.size());
  const auto same_bytes_as_alone = [&] {
    Written a = capture(alone, std::span(&span, 1), wire);
    Written b = capture(t, std::span(&span, 1), wire);
    ASSERT_TRUE(a.status.ok() && b.status.ok());
    EXPECT_TRUE(a.wire == b.wire) << "the wire differs";
  };
  t.writer.use_workers(workers.get());
  same_bytes_as_alone();
  ASSERT_GE(t.writer.held_bytes_for_test(), RING);
  t.writer.use_workers(nullptr);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    same_bytes_as_alone();
    EXPECT_LE(t.writer.held_bytes_for_test(), ENCRYPTED_WRITE_BUFFER + M) << "the ring stayed";
  }
  t.writer.use_workers(workers.get());
  same_bytes_as_alone();
  EXPECT_GE(t.writer.held_bytes_for_test(), RING);
}

// A ring that cannot grow leaves the writer failed and holding none of it: the room it had
// went before the larger was asked for, and is not counted as though it were still there.
TEST(FanOutWrites, ARingThatCannotGrowLeavesNoRoomCounted) {
  const std::size_t M = MAX_FRAME_PLAINTEXT;
  TestWorkers workers(4, 3);
  KeyPairs k = in_memory_keys();
  TappedWriter t = tapped_writer(k.initiator);
  t.writer.use_workers(workers.get());
  const Bytes small = pattern(3 * M, 6);
  const ByteSpan small_span(small);
  ASSERT_TRUE(capture(t, std::span(&small_span, 1), wire_size_of(small.size())).status.ok());
  ASSERT_GE(t.writer.held_bytes_for_test(), 3 * (2 + MAX_FRAME_CIPHERTEXT));
  const Bytes large = pattern(40 * M, 7);
  bool threw = false;
  fail_next_large_block_here();
  try {
    (void)write_encrypted(t.writer, large);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  ASSERT_TRUE(threw);
  EXPECT_TRUE(t.writer.failed());
  EXPECT_LT(t.writer.held_bytes_for_test(), 3 * (2 + MAX_FRAME_CIPHERTEXT)) << "a ring it no longer has is counted";
  EXPECT_FALSE(write_encrypted(t.writer, small).ok());
}

// A long write whose peer goes away part-way fails, and nothing waits for ever on the
// frames sealed ahead.
TEST(FanOutWrites, APeerThatGoesAwayPartWayFailsTheWrite) {
  TestWorkers workers(4, 3);
  KeyPairs k = in_memory_keys();
  TappedWriter t = tapped_writer(k.initiator);
  t.writer.use_workers(workers.get());
  const Bytes data = pattern(200 * MAX_FRAME_PLAINTEXT, 9);
  Status<IoError> status;
  std::thread writing([&] { status = write_encrypted(t.writer, data); });
  (void)recv_exact(t.tap, 3 * (2 + MAX_FRAME_CIPHERTEXT));
  { TcpStream closing = std::move(t.tap); }
  writing.join();
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(t.writer.failed());
  EXPECT_LT(t.writer.send_counter(), 200u);
}

// ---- Whole connections ----

TEST(FanOut, BothHalvesOfTwoConnectedNodesCarryLongStreamsBothWays) {
  TestWorkers near_workers(4, 3), far_workers(3, 2);
  auto pair = connected_pair();
  ASSERT_TRUE(pair.has_value());
  EncryptedConnection& a = pair->dialler;
  EncryptedConnection& b = pair->listener;
  use_frame_workers(a, near_workers.get());
  use_frame_workers(b, far_workers.get());
  // Writes of several sizes around the fan-out threshold, then a long one.
  std::vector<std::size_t> sizes = {1, FAN_OUT_MIN_BYTES - 1, FAN_OUT_MIN_BYTES, FAN_OUT_MIN_BYTES + 1,
                                    300'000, 8u << 20};
  Bytes from_a, from_b;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Bytes x = pattern(sizes[i], static_cast<std::uint8_t>(i)), y = pattern(sizes[i], static_cast<std::uint8_t>(100 + i));
    from_a.insert(from_a.end(), x.begin(), x.end());
    from_b.insert(from_b.end(), y.begin(), y.end());
  }
  const auto write_all = [&](EncryptedWriter& w, const Bytes& data) {
    std::size_t at = 0;
    for (std::size_t n : sizes) {
      EXPECT_TRUE(write_encrypted(w, ByteSpan(data).subspan(at, n)).ok());
      at += n;
    }
  };
  Bytes at_a, at_b;
  std::thread wa([&] { write_all(a.writer, from_a); });
  std::thread wb([&] { write_all(b.writer, from_b); });
  std::thread rb([&] { EXPECT_EQ(read_payload_encrypted(b.reader, at_b, from_a.size()).value(), from_a.size()); });
  EXPECT_EQ(read_payload_encrypted(a.reader, at_a, from_b.size()).value(), from_b.size());
  wa.join();
  wb.join();
  rb.join();
  EXPECT_TRUE(at_b == from_a);
  EXPECT_TRUE(at_a == from_b);
  EXPECT_EQ(a.writer.send_counter(), b.reader.receive_counter());
  EXPECT_EQ(b.writer.send_counter(), a.reader.receive_counter());
}

}  // namespace
}  // namespace qmar
