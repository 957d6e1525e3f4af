#include "node/templates/early_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qmar::templates {
namespace {

constexpr std::size_t JOBS = 500;

// Every index's runs, counted where any thread can add to them.
struct Counts {
  std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(JOBS);
  void expect_each_once() const {
    for (std::size_t i = 0; i < JOBS; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
};

// Waits, with a generous deadline, until no woken worker waits for the batch any more: those
// that came up have given up and left (any still to come up find the batch gone to the pool).
bool all_left(const EarlyWorkers& early) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (early.waiting() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The batch comes at any point of the workers' wait: before any is up, while they wait, once
// those up have given up (the batch then goes to the pool as any other); each job runs once
// and the pool takes batches as before afterwards.
TEST(EarlyWorkers, EveryJobRunsOnceWheneverTheBatchComes) {
  struct Case {
    const char* name;
    int spins;
    bool after_all_left;
  };
  const Case cases[] = {
      {"workers that never give up, batch at once", 1 << 30, false},
      {"workers that give up at once, batch at once", 0, false},
      {"the usual wait, batch at once", EARLY_SPINS, false},
      {"batch once no worker waits", 0, true},
  };
  chain::SignaturePool pool(6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      Counts counts;
      {
        EarlyWorkers early(&pool, true, c.spins);
        ASSERT_TRUE(early.active());
        if (c.after_all_left) {
          ASSERT_TRUE(all_left(early));
        }
        early.run(JOBS, [&](std::size_t i) { ++counts.runs[i]; });
        EXPECT_FALSE(early.active());
        EXPECT_FALSE(pool.open());
      }
      counts.expect_each_once();
      Counts next;
      pool.run(JOBS, [&](std::size_t i) { ++next.runs[i]; });
      next.expect_each_once();
    }
  }
}

// Not wanted, with no pool, or closed with no batch: the workers are let go, the pool is free
// for the next batch, and a later run still does every job once.
TEST(EarlyWorkers, ClosedOrNotWokenTheJobsStillRunOnce) {
  chain::SignaturePool pool(4);
  {
    EarlyWorkers early(&pool, true);
    early.close();
    EXPECT_FALSE(pool.open());
    Counts counts;
    early.run(JOBS, [&](std::size_t i) { ++counts.runs[i]; });
    counts.expect_each_once();
  }
  {
    EarlyWorkers early(&pool, false);
    EXPECT_FALSE(early.active());
    Counts counts;
    early.run(JOBS, [&](std::size_t i) { ++counts.runs[i]; });
    counts.expect_each_once();
  }
  {
    EarlyWorkers early(nullptr, true);
    Counts counts;
    early.run(JOBS, [&](std::size_t i) { ++counts.runs[i]; });
    counts.expect_each_once();
  }
  { EarlyWorkers dropped(&pool, true); }
  EXPECT_FALSE(pool.open());
}

// A job that throws, on the caller or a worker, fails the run once no job runs any more: the
// jobs' data is the caller's, gone once it has left.
TEST(EarlyWorkers, AJobThatThrowsFailsTheRunOnceNoJobRuns) {
  chain::SignaturePool pool(6);
  for (std::size_t failing : {std::size_t{0}, std::size_t{JOBS / 2}, std::size_t{JOBS - 1}}) {
    SCOPED_TRACE(failing);
    auto running = std::make_shared<std::atomic<int>>(0);
    bool threw = false;
    {
      EarlyWorkers early(&pool, true, 1 << 30);
      try {
        early.run(JOBS, [&, running](std::size_t i) {
          ++*running;
          std::this_thread::yield();
          --*running;
          if (i == failing) throw std::runtime_error("job failed");
        });
      } catch (const std::runtime_error&) {
        threw = true;
      }
      EXPECT_EQ(running->load(), 0);
    }
    EXPECT_TRUE(threw);
    EXPECT_FALSE(pool.open());
  }
}

}  // namespace
}  // namespace qmar::templates
