#include "node/net/frame_worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "transport/tests/test_support.h"

namespace qmar {
namespace {

constexpr std::size_t LONG = 1'048'576;

// Frame workers that only note that a write asked for them: their threads never start, so
// every frame is still sealed by its writer.
struct NotingWorkers {
  std::atomic<int> asked{0};
  std::shared_ptr<FrameWorkers> workers =
      std::make_shared<FrameWorkers>(4, [this](const std::shared_ptr<FrameWorkers>&) { ++asked; });
};

// Writes `bytes` on the dialler's writer while the listener's reader takes them; whether
// they arrived unchanged.
bool write_and_read(test_support::ConnectedPair& pair, const Bytes& bytes) {
  bool written = false;
  std::thread t([&] { written = write_encrypted(pair.dialler.writer, bytes).ok(); });
  Bytes got(bytes.size());
  const bool read = read_exact_encrypted(pair.listener.reader, got).ok();
  t.join();
  return written && read && got == bytes;
}

TEST(LongWrites, ALongWriteSealsOverTheWorkersOnlyWhileNoOtherIsUnderWay) {
  NotingWorkers noting;
  LongWrites writes(noting.workers);
  std::optional<test_support::ConnectedPair> pair = test_support::connected_pair();
  ASSERT_TRUE(pair);
  pair->dialler.writer.use_workers(noting.workers);  // as every session's writer has them
  Bytes bytes(LONG);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);

  {
    // Another connection's long write is under way: this one seals on its own thread and
    // leaves the workers alone, and the stream is the same.
    LongWrites::Turn other(writes, pair->listener.writer, LONG);
    EXPECT_TRUE(other.fanned_out());
    LongWrites::Turn mine(writes, pair->dialler.writer, LONG);
    EXPECT_FALSE(mine.fanned_out());
    EXPECT_EQ(writes.under_way(), 2u);
    EXPECT_TRUE(write_and_read(*pair, bytes));
    EXPECT_EQ(noting.asked.load(), 0);
  }
  EXPECT_EQ(writes.under_way(), 0u);

  // Alone, the next long write has the workers again.
  LongWrites::Turn alone(writes, pair->dialler.writer, LONG);
  EXPECT_TRUE(alone.fanned_out());
  EXPECT_TRUE(write_and_read(*pair, bytes));
  EXPECT_EQ(noting.asked.load(), 1);
}

TEST(LongWrites, OnlyWritesThatCouldFanOutAreCounted) {
  NotingWorkers noting;
  LongWrites writes(noting.workers);
  std::optional<test_support::ConnectedPair> pair = test_support::connected_pair();
  ASSERT_TRUE(pair);
  struct Case {
    std::size_t bytes;
    bool counted;
  };
  const Case cases[] = {
      {0, false},
      {1, false},
      {FAN_OUT_MIN_BYTES - 1, false},
      {FAN_OUT_MIN_BYTES, true},
      {LONG, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    {
      LongWrites::Turn turn(writes, pair->dialler.writer, c.bytes);
      EXPECT_EQ(turn.fanned_out(), c.counted);
      EXPECT_EQ(writes.under_way(), c.counted ? 1u : 0u);
      // A short write under way keeps no long one from the workers.
      LongWrites::Turn next(writes, pair->listener.writer, LONG);
      EXPECT_EQ(next.fanned_out(), !c.counted);
    }
    EXPECT_EQ(writes.under_way(), 0u);
  }
}

}  // namespace
}  // namespace qmar
