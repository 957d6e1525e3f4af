// The worker pool runs every index of a batch exactly once, however the caller takes part:
// waiting for the batch, taking indices itself while the workers run, or on a pool with no
// workers at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include <fstream>
#include <random>
#include <sstream>

#include "node/chain/signature_pool.h"

namespace qmar::chain {
namespace {

struct Counts {
  explicit Counts(std::size_t n) : hits(new std::atomic<int>[n]), size(n) {
    for (std::size_t i = 0; i < n; ++i) hits[i] = 0;
  }
  std::unique_ptr<std::atomic<int>[]> hits;
  std::size_t size;
  bool each_once() const {
    for (std::size_t i = 0; i < size; ++i)
      if (hits[i] != 1) return false;
    return true;
  }
};

TEST(SignaturePoolTest, EveryIndexRunsOnceWhateverTheCallerDoes) {
  for (unsigned threads : {0u, 1u, 4u}) {
    SCOPED_TRACE(threads);
    SignaturePool pool(threads);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{1000}}) {
      SCOPED_TRACE(n);
      Counts ran(n);
      const std::function<void(std::size_t)> job = [&](std::size_t i) { ++ran.hits[i]; };
      pool.run(n, job);
      EXPECT_TRUE(ran.each_once());

      // Started, helped by the caller for a while, then finished.
      Counts helped(n);
      const std::function<void(std::size_t)> count = [&](std::size_t i) { ++helped.hits[i]; };
      pool.start(n, count);
      std::size_t taken = 0;
      while (taken < n / 2 && pool.help()) ++taken;
      pool.finish();
      EXPECT_TRUE(helped.each_once());
      // With no workers, only the caller runs indices: help() takes them all in turn.
      if (threads == 0) {
        EXPECT_EQ(taken, n / 2);
      }
    }
  }
}

// A job that throws, on a worker or on the caller, fails its batch: the call throws what it
// threw once no index runs any more, and the pool takes the next batch whole.
TEST(SignaturePoolTest, AThrowingJobFailsItsBatchOnTheCallersThread) {
  for (unsigned threads : {0u, 4u}) {
    SCOPED_TRACE(threads);
    SignaturePool pool(threads);
    const std::size_t n = 1000;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    const std::function<void(std::size_t)> job = [&](std::size_t i) {
      ++running;
      // Long enough for the workers to be under way when one throws.
      volatile int sink = 0;
      for (int spin = 0; spin < 2'000; ++spin) sink = spin;
      (void)sink;
      if (i % 97 == 13) {
        --running;
        throw std::runtime_error("index " + std::to_string(i));
      }
      --running;
    };
    try {
      pool.run(n, job);
      ADD_FAILURE() << "the batch did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("index ", 0), 0u) << e.what();
      // Nothing of the batch runs once the call has thrown.
      if (running.load() != 0) overlapped = true;
    }
    EXPECT_FALSE(overlapped.load());

    // Started apart, the caller's help() and finish() take throwing indices too.
    pool.start(n, job);
    while (pool.help()) {
    }
    EXPECT_THROW(pool.finish(), std::runtime_error);
    EXPECT_EQ(running.load(), 0);

    Counts after(n);
    const std::function<void(std::size_t)> count = [&](std::size_t i) { ++after.hits[i]; };
    pool.run(n, count);
    EXPECT_TRUE(after.each_once());
  }
}

TEST(SignaturePoolTest, BatchesFollowOneAnother) {
  SignaturePool pool(3);
  std::atomic<long> total{0};
  for (int batch = 0; batch < 200; ++batch) {
    const std::function<void(std::size_t)> job = [&](std::size_t i) { total += static_cast<long>(i); };
    pool.start(50, job);
    if (batch % 2 == 0) (void)pool.help();
    pool.finish();
  }
  EXPECT_EQ(total.load(), 200L * (49 * 50 / 2));
}

// Many workers and batches smaller than their number: most workers wake after their batch
// is over and must neither run an index of it nor hold up the next. Each batch's job and
// what it writes die as soon as finish() returns (a sanitizer build sees any late call).
TEST(SignaturePoolTest, WorkersWakingLateTouchNothingOfAFinishedBatch) {
  SignaturePool pool(8);
  for (int batch = 0; batch < 500; ++batch) {
    auto hits = std::make_unique<Counts>(3);
    const auto job = std::make_unique<std::function<void(std::size_t)>>([&hits](std::size_t i) { ++hits->hits[i]; });
    if (batch % 2 == 0) {
      pool.run(3, *job);
    } else {
      pool.start(3, *job);
      pool.finish();
    }
    ASSERT_TRUE(hits->each_once()) << batch;
  }
}

// A batch of up to one index per worker and the caller gets a thread for every index: its
// jobs here each wait until all of them run at once, which a batch left short of threads
// never sees (each job then gives up after 20 s). Both right after another batch (a worker
// may still be watching for it) and once the pool has gone quiet.
TEST(SignaturePoolTest, ASmallBatchRunsEveryIndexAtOnce) {
  constexpr unsigned WORKERS = 8;
  SignaturePool pool(WORKERS);
  for (std::size_t n : {std::size_t{2}, std::size_t{3}, std::size_t{WORKERS / 2}, std::size_t{WORKERS + 1}}) {
    for (bool quiet_first : {false, true}) {
      SCOPED_TRACE(testing::Message() << n << (quiet_first ? " after a quiet spell" : " right after a batch"));
      pool.run(WORKERS * 4, [](std::size_t) {});
      if (quiet_first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::atomic<std::size_t> arrived{0}, together{0};
      pool.run(n, [&](std::size_t) {
        ++arrived;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (arrived.load() >= n) ++together;
      });
      EXPECT_EQ(together.load(), n);
    }
  }
}

// Every batch gets a thread for each index it can use (one per index, at most every worker
// and the caller), on pools of every size, on a pool just made and on one right after a batch:
// each thread's first job waits until that many threads have begun one (giving up after 20 s),
// so a wake lost or never made leaves the batch short and fails it. The last index of each
// batch is long work, so the caller waits for a worker's last index in finish() asleep as well
// as awake; the next batch on the same pool still runs every index once.
TEST(SignaturePoolTest, EveryBatchGetsAThreadForEachIndexItCanUse) {
  for (unsigned workers : {1u, 2u, 3u, 5u, 8u, 14u}) {
    const std::size_t threads = workers + 1;
    for (std::size_t n : {std::size_t{2}, threads - 1, threads, threads + 1, 4 * threads}) {
      if (n < 2) continue;
      SCOPED_TRACE(testing::Message() << workers << " workers, " << n << " indices");
      SignaturePool pool(workers);
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::size_t usable = std::min(n, threads);
        std::mutex mutex;
        std::set<std::thread::id> seen;
        std::atomic<std::size_t> arrived{0}, short_of_threads{0};
        std::atomic<std::uint64_t> sink{0};
        Counts ran(n);
        pool.run(n, [&](std::size_t i) {
          ++ran.hits[i];
          bool first = false;
          {
            std::lock_guard lock(mutex);
            first = seen.insert(std::this_thread::get_id()).second;
          }
          if (first) {
            ++arrived;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (arrived.load() < usable && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            if (arrived.load() < usable) ++short_of_threads;
          }
          if (i + 1 == n) {
            std::uint64_t x = i + 1;
            for (int k = 0; k < 3'000'000; ++k) x = (x ^ (x >> 29)) * 0xbf58476d1ce4e5b9ULL + 1;
            sink += x;
          }
        });
        EXPECT_TRUE(ran.each_once());
        EXPECT_EQ(short_of_threads.load(), 0u);
        EXPECT_EQ(seen.size(), usable);
      }
    }
  }
}

// A batch asked for while the caller's own batch is under way runs whole on the calling
// thread, and the first batch still runs every index once.
// The process's threads by id, and whether each is asleep (its state in /proc as the
// system reports it).
std::set<long> thread_ids() {
  std::set<long> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ids.insert(std::stol(entry->d_name));
    closedir(dir);
  }
  return ids;
}

bool asleep(long id) {
  std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
  std::string line;
  std::getline(stat, line);
  // "pid (name) S ...": the state follows the name's closing parenthesis.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Once its caller stops, every worker of a pool goes to sleep: none keeps a core busy on an
// idle node. Bursts of batches on more workers than cores make workers claimed for a batch
// that others then run, the case where a watching worker could take another's claim for its
// own and spin for a post that never came.
TEST(SignaturePoolTest, EveryWorkerSleepsOnceTheCallersStop) {
  const std::set<long> before = thread_ids();
  SignaturePool pool(2 * std::max(2u, std::thread::hardware_concurrency()));
  std::set<long> workers;
  for (long id : thread_ids())
    if (!before.count(id)) workers.insert(id);
  ASSERT_FALSE(workers.empty());
  for (int burst = 0; burst < 40; ++burst) {
    SCOPED_TRACE(burst);
    std::mt19937 random(burst);
    for (int b = 0; b < 400; ++b) {
      const std::size_t n = 1 + random() % 40;
      Counts counts(n);
      pool.run(n, [&](std::size_t i) { ++counts.hits[i]; });
      ASSERT_TRUE(counts.each_once());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool all_asleep = false;
    while (!all_asleep && std::chrono::steady_clock::now() < deadline) {
      all_asleep = std::all_of(workers.begin(), workers.end(), asleep);
      if (!all_asleep) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(all_asleep) << "a worker stayed awake with no batch to run";
  }
}

TEST(SignaturePoolTest, ABatchInsideAnOpenBatchRunsOnTheCaller) {
  SignaturePool pool(4);
  Counts outer(2000);
  const std::function<void(std::size_t)> slow = [&](std::size_t i) { ++outer.hits[i]; };
  pool.start(outer.size, slow);
  Counts inner(100);
  std::atomic<int> elsewhere{0};
  const std::thread::id caller = std::this_thread::get_id();
  pool.run(inner.size, [&](std::size_t i) {
    ++inner.hits[i];
    if (std::this_thread::get_id() != caller) ++elsewhere;
  });
  EXPECT_TRUE(inner.each_once());
  EXPECT_EQ(elsewhere.load(), 0);
  pool.finish();
  EXPECT_TRUE(outer.each_once());
  // Closed again: the next batch is spread as usual, each index once.
  Counts after(1000);
  pool.run(after.size, [&](std::size_t i) { ++after.hits[i]; });
  EXPECT_TRUE(after.each_once());
}

}  // namespace
}  // namespace qmar::chain
