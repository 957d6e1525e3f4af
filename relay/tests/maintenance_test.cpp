/*
 * Runs the store's upkeep on expired rows and old fetch records and checks how the work is cut up:
 * batches of 1,000 with a pause between them, until nothing is left, 100 batches are done or a
 * second has passed. The `now` given to a run decides what is old, while the manual clock, moved
 * only by the pauses, measures how long the run takes. The returned flag tells the caller whether
 * to run again.
 */
#include "relay/maintenance.h"

#include <gtest/gtest.h>

#include "relay/tests/relay_fixture.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

using namespace test;

class Maintenance : public RelayTest {
 protected:
  // Pauses that move the clock on by `pause_step`, so a run's time is the test's to set.
  Result<bool, RelayError> run(std::uint64_t now, std::chrono::milliseconds pause_step) {
    ++runs;
    return maintain_relay_store(*store, now, clock, [&](std::chrono::milliseconds) {
      ++pauses;
      clock.advance(pause_step);
    });
  }
  ManualClock clock{T0};
  int runs = 0;
  int pauses = 0;
};

TEST_F(Maintenance, NothingExpiredIsOneBatch) {
  open();
  auto more = run(T0, std::chrono::milliseconds(5));
  ASSERT_TRUE(more.ok());
  EXPECT_FALSE(*more);
  // Pauses come only between batches, so a single batch has none.
  EXPECT_EQ(pauses, 0);
}

TEST_F(Maintenance, ARunStopsAfterAHundredBatches) {
  open();
  close();
  std::vector<RawRow> rows;
  // One batch more than a run may do. The rows expire at T0 + 10 and the run is at that same
  // second, so expiry includes its own moment.
  for (int i = 0; i < 101'000; ++i) rows.push_back({filled_hash(1), envelope_of(100, i), T0, T0 + 10});
  write_raw_rows(path(), rows);
  open();
  auto more = run(T0 + 10, std::chrono::milliseconds(0));  // no time passes
  ASSERT_TRUE(more.ok());
  EXPECT_TRUE(*more);
  EXPECT_EQ(pauses, 99);
  EXPECT_EQ(totals(*store).items, 1'000u);
  EXPECT_EQ(file_totals(*store), totals(*store));
}

TEST_F(Maintenance, ARunStopsOnceASecondHasPassed) {
  open();
  close();
  std::vector<RawRow> rows;
  for (int i = 0; i < 12'000; ++i) rows.push_back({filled_hash(1), envelope_of(100, i), T0, T0 + 10});
  write_raw_rows(path(), rows);
  open();
  // 400 ms a pause: batches at 0, 0.4, 0.8 and (the second not up when it was looked at
  // before the pause) 1.2 s; then the second is up.
  auto more = run(T0 + 10, std::chrono::milliseconds(400));
  ASSERT_TRUE(more.ok());
  EXPECT_TRUE(*more);
  EXPECT_EQ(totals(*store).items, 8'000u);
  // Later runs finish the rest.
  while (run(T0 + 10, std::chrono::milliseconds(400)).value()) {
  }
  EXPECT_EQ(totals(*store).items, 0u);
  // Three runs of four batches clear 12,000 rows. The clock is not set back between them, so each
  // run times its second from its own start.
  EXPECT_EQ(runs, 3);
}

TEST_F(Maintenance, TheRingKeepsPaceAndABackwardClockChangesNothing) {
  open();
  {
    MutexLock lock(store->mutex());
    count_deposit(store->state().ring);
  }
  // Ten minutes back: the ring keeps its minute and its deposit.
  ASSERT_TRUE(run(T0 - 600, std::chrono::milliseconds(5)).ok());
  {
    MutexLock lock(store->mutex());
    EXPECT_EQ(store->state().ring.current_minute, T0 / 60);
    EXPECT_EQ(store->state().ring.total, 1u);
  }
  ASSERT_TRUE(run(T0 + 86'400, std::chrono::milliseconds(5)).ok());
  MutexLock lock(store->mutex());
  EXPECT_EQ(store->state().ring.total, 0u);
}

TEST_F(Maintenance, OldFetchRecordsArePruned) {
  open();
  const std::uint64_t window = store->limits().fetch_window_secs;
  {
    MutexLock lock(store->mutex());
    for (int i = 0; i < 1'500; ++i) {
      auto st = store->state().db.prepare("INSERT INTO fetched (relay_id, at) VALUES (?1, ?2)");
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE(st->bind(1, envelope_of(32, i)).bind(2, static_cast<std::int64_t>(T0)).run().ok());
    }
    // The inserts bypass the store, so its count is set by hand to match the file before pruning
    // brings it down.
    store->state().fetch_records = 1'500;
  }
  // A record exactly one window old is already pruned.
  auto more = run(T0 + window, std::chrono::milliseconds(5));
  ASSERT_TRUE(more.ok());
  EXPECT_FALSE(*more);
  EXPECT_EQ(pauses, 1);  // 1000 records and then 500
  EXPECT_EQ(totals(*store).fetch_records, 0u);
}

}  // namespace
}  // namespace qmar
