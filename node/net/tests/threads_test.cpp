/*
 * Checks that CountedThreads counts each started thread under a kind, waits until all are gone and
 * reports bodies that throw. Several bodies own a shared pointer that a weak pointer watches,
 * which shows whether the body has been destroyed and not just returned. Atomic flags on the
 * test's stack hold threads back, so a test has to release them and wait before it ends. The last
 * test fails the allocations of a start one at a time.
 */
#include "node/net/threads.h"

#include "node/net/tests/failing_allocation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qmar {
namespace {

using namespace std::chrono_literals;

class RefusingStarter final : public ThreadStarter {
 public:
  Status<IoError> start(ThreadBody) override { return Err{IoError(IoError::Kind::Other, "no threads")}; }
};

TEST(CountedThreads, TheWaitEndsOnlyWhenTheBodyAndWhatItOwnedAreGone) {
  CountedThreads threads(system_thread_starter());
  std::atomic<bool> release{false};
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  // Moving owned in leaves the closure as its sole owner, so watch expires only when the body is
  // destroyed.
  ASSERT_TRUE(threads.start([&release, owned = std::move(owned)] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  }).ok());
  EXPECT_EQ(threads.running(), 1u);
  // A wait that times out returns false and leaves the thread running and counted, so it can be
  // repeated.
  EXPECT_FALSE(threads.wait_until_none(30ms));
  EXPECT_FALSE(watch.expired());
  release.store(true);
  ASSERT_TRUE(threads.wait_until_none(20s));
  // Nothing of the body is left for the thread's own exit to free.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(threads.running(), 0u);
}

TEST(CountedThreads, ManyBodiesAreAllWaitedFor) {
  CountedThreads threads(system_thread_starter());
  std::atomic<int> done{0};
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(threads.start([&done, i] {
      // i is copied because the loop moves on while the thread runs; done is shared and outlives
      // the threads through the wait below.
      std::this_thread::sleep_for(std::chrono::milliseconds(i));
      done.fetch_add(1);
    }).ok());
  ASSERT_TRUE(threads.wait_until_none(20s));
  EXPECT_EQ(done.load(), 16);
}

TEST(CountedThreads, ARefusedStartCountsNothingAndDropsTheBody) {
  RefusingStarter refusing;
  CountedThreads threads(refusing);
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  EXPECT_FALSE(threads.start([owned = std::move(owned)] {}).ok());
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(threads.running(), 0u);
  EXPECT_TRUE(threads.wait_until_none(0ms));
}

TEST(CountedThreads, EachRunningThreadIsCountedUnderItsKindUntilItEnds) {
  CountedThreads threads(system_thread_starter(), "plain");
  std::atomic<bool> release_dial{false};
  std::atomic<bool> release_rest{false};
  // The flag comes in by reference, so the returned closure refers to the caller's atomic and
  // stays valid after hold returns.
  auto hold = [](std::atomic<bool>& flag) {
    return [&flag] {
      while (!flag.load()) std::this_thread::sleep_for(1ms);
    };
  };
  ASSERT_TRUE(threads.start("dial", hold(release_dial)).ok());
  ASSERT_TRUE(threads.start("dial", hold(release_dial)).ok());
  ASSERT_TRUE(threads.start("RPC connection", hold(release_rest)).ok());
  ASSERT_TRUE(threads.start(hold(release_rest)).ok());  // the starter's own kind
  // The map sorts by byte value, so the capital R comes before d and p; the text below has the
  // same order.
  const std::map<std::string, std::size_t> all{{"RPC connection", 1}, {"dial", 2}, {"plain", 1}};
  EXPECT_EQ(threads.running_by_kind(), all);
  EXPECT_EQ(describe_threads(threads.running_by_kind()), "1 RPC connection, 2 dial, 1 plain");

  release_dial.store(true);
  // Two other threads are still held, so wait_until_none cannot show that the dial ones ended; the
  // kind is polled instead, for at most 20 seconds.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (threads.running_by_kind().contains("dial") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  // A kind whose threads have all ended is no longer named.
  const std::map<std::string, std::size_t> rest{{"RPC connection", 1}, {"plain", 1}};
  EXPECT_EQ(threads.running_by_kind(), rest);
  EXPECT_FALSE(threads.wait_until_none(std::chrono::steady_clock::now() + 20ms));

  release_rest.store(true);
  ASSERT_TRUE(threads.wait_until_none(std::chrono::steady_clock::now() + 20s));
  EXPECT_TRUE(threads.running_by_kind().empty());
  EXPECT_EQ(describe_threads(threads.running_by_kind()), "");
}

TEST(CountedThreads, AStarterTakenAsPlainCountsUnderItsKind) {
  CountedThreads threads(system_thread_starter());
  CountedAs signer(threads, "helper-node signer");
  std::atomic<bool> release{false};
  // Called through the base class with a body alone, so the kind has to come from the CountedAs
  // wrapper.
  ThreadStarter& plain = signer;
  ASSERT_TRUE(plain.start([&release] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  }).ok());
  EXPECT_EQ(describe_threads(threads.running_by_kind()), "1 helper-node signer");
  release.store(true);
  ASSERT_TRUE(threads.wait_until_none(20s));

  // A refused start leaves no kind behind.
  RefusingStarter refusing;
  CountedThreads refused(refusing);
  EXPECT_FALSE(refused.start("dial", [] {}).ok());
  EXPECT_TRUE(refused.running_by_kind().empty());
}

TEST(CountedThreads, ABodyThatThrowsIsReportedAndEndsLikeOneThatReturned) {
  struct Case {
    std::function<void()> fail;
    std::string what;
  };
  // The text of bad_alloc differs between standard libraries, so it is asked for and not written
  // out. A thrown int carries no text and gets a fixed one.
  const std::vector<Case> cases = {
      {[] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {[] { throw std::runtime_error("the store went away"); }, "the store went away"},
      {[] { throw 7; }, "an exception of unknown type"},
  };
  for (const Case& c : cases) {
    CountedThreads threads(system_thread_starter());
    // The report can come from the failing thread, so the list is guarded.
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> told;
    // Set before the start, so that a body failing at once is still reported here.
    threads.on_failure([&](std::string_view kind, std::string_view what) {
      std::lock_guard lock(m);
      told.emplace_back(kind, what);
    });
    auto owned = std::make_shared<int>(3);
    std::weak_ptr<int> watch = owned;
    ASSERT_TRUE(threads.start("dial", [fail = c.fail, owned = std::move(owned)] { fail(); }).ok());
    ASSERT_TRUE(threads.wait_until_none(20s)) << c.what;
    EXPECT_TRUE(watch.expired()) << c.what;
    EXPECT_TRUE(threads.running_by_kind().empty()) << c.what;
    // Read after the wait, so the report must have been made before the thread stopped being
    // counted.
    std::lock_guard lock(m);
    EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{"dial", c.what}}));
  }
  // Without anyone to tell, the failure is written out and the process goes on.
  CountedThreads plain(system_thread_starter());
  ASSERT_TRUE(plain.start([] { throw std::runtime_error("unheard"); }).ok());
  ASSERT_TRUE(plain.wait_until_none(20s));
}

// Short of memory, a start is refused as when the system has no thread to give: the asker
// gets a value back instead of an exception that would end its own thread (and with a
// node's thread, the node). Every allocation the start makes is failed in turn, until a
// start makes none that is failed.
TEST(CountedThreads, AStartShortOfMemoryIsARefusedStart) {
  CountedThreads counted(system_thread_starter());
  struct Case {
    const char* name;
    std::function<Status<IoError>(ThreadBody)> start;
  };
  // A kind too long to be kept without an allocation of its own.
  const std::string kind = "a kind named well past the short-string length";
  const std::vector<Case> cases = {
      {"system", [](ThreadBody b) { return system_thread_starter().start(std::move(b)); }},
      {"counted", [&](ThreadBody b) { return counted.start(kind, std::move(b)); }},
  };
  for (const Case& c : cases) {
    bool started_in_full = false;
    // skip is how many allocations pass before one fails: 0 fails the first, 1 the second. The
    // sweep ends with the first start that needs no more than skip allocations, and 64 bounds it.
    for (std::size_t skip = 0; skip < 64 && !started_in_full; ++skip) {
      std::atomic<bool> ran{false};
      auto owned = std::make_shared<int>(5);
      std::weak_ptr<int> watch = owned;
      // Built before the failure is armed, so its own allocations are not among those failed.
      ThreadBody body = [&ran, owned = std::move(owned)] { ran.store(true); };
      bool threw = false;
      Status<IoError> started;
      test_support::fail_allocation_here(skip);
      try {
        started = c.start(std::move(body));
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      // True when the armed failure was never reached. Disarmed before the checks, which may
      // allocate for their messages.
      started_in_full = test_support::disarm_allocation_failure_here();
      ASSERT_FALSE(threw) << c.name << ", allocation " << skip;
      if (started.ok()) {
        // A thread from the plain system starter is not in counted, so its end is seen only
        // through watch. It has to be over before this round ends, since the body writes to ran.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!watch.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(ran.load()) << c.name << ", allocation " << skip;
      } else {
        EXPECT_EQ(started.error().text(), "not enough memory for a new thread") << c.name << ", allocation " << skip;
        EXPECT_FALSE(ran.load()) << c.name << ", allocation " << skip;
      }
      // Run or dropped, the body is gone and nothing is left counted.
      ASSERT_TRUE(counted.wait_until_none(20s)) << c.name << ", allocation " << skip;
      EXPECT_TRUE(watch.expired()) << c.name << ", allocation " << skip;
      EXPECT_TRUE(counted.running_by_kind().empty()) << c.name << ", allocation " << skip;
    }
    // Without this, a sweep stopped at 64 would pass with later allocations untried.
    EXPECT_TRUE(started_in_full) << c.name;
  }
}

}  // namespace
}  // namespace qmar
