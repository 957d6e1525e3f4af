#include "node/net/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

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
  ASSERT_TRUE(threads.start([&release, owned = std::move(owned)] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  }).ok());
  EXPECT_EQ(threads.running(), 1u);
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

}  // namespace
}  // namespace qmar
