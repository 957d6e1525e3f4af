/*
 * Checks how a relay store judges its limits, creates, upgrades or refuses its database file, and
 * removes expired items in bounded batches. The file tests share a fixture whose open() and
 * close() work on one path. Several of them open and close once to get a valid file, change it
 * through a plain SQLite connection or raw rows, then open it again and look at the result. The
 * close has to come first, because an open store keeps other connections out. The sweep tests call
 * the sweep directly under the store's mutex and read the item, byte and fetch-record counters it
 * keeps in the shared state.
 */
#include "relay/relay_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>

#include "relay/tests/relay_fixture.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

using namespace test;

// Tries to open a store with the limits `l` and gives the refusal's text, or an empty string when
// the store opens. Each call has a directory of its own, so no file of an earlier case can affect
// the answer.
std::string settings_refusal(const RelayLimits& l) {
  TempDir dir;
  auto r = open_relay_store(dir / "relay.db", l, T0);
  if (r.ok()) return "";
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
  // function that returns a string.
  EXPECT_EQ(r.error().kind(), RelayError::Kind::Settings);
  return r.error().text();
}

TEST(RelayLimitsCheck, EdgesOfEveryLimit) {
  const std::string stamp = "relay settings: the stamp may ask for at most 24 bits";
  const std::string kept = "relay settings: envelopes must be kept between 1 second and 1 year";
  const std::string zero = "relay settings: relay limits must be above zero";
  struct Case {
    const char* what;
    void (*change)(RelayLimits&);
    std::string refusal;  // empty: accepted
  };
  // Pairs on both sides of an edge pin the exact limit, such as 24 bits accepted and 25 refused.
  // The case with 25 bits and no retention breaks two rules and expects the stamp's text, which
  // fixes the order of the checks: stamp before retention.
  const Case cases[] = {
      {"24 bits", [](RelayLimits& l) { l.stamp_bits = 24; }, ""},
      {"25 bits", [](RelayLimits& l) { l.stamp_bits = 25; }, stamp},
      {"25 bits and no retention", [](RelayLimits& l) { l.stamp_bits = 25, l.retention_secs = 0; }, stamp},
      {"retention 0", [](RelayLimits& l) { l.retention_secs = 0; }, kept},
      {"retention 1", [](RelayLimits& l) { l.retention_secs = 1; }, ""},
      {"retention a year", [](RelayLimits& l) { l.retention_secs = 31'536'000; }, ""},
      {"retention a year and a second", [](RelayLimits& l) { l.retention_secs = 31'536'001; }, kept},
      // What a --relay-days that overflows gives.
      {"retention saturated", [](RelayLimits& l) { l.retention_secs = std::numeric_limits<std::uint64_t>::max(); },
       kept},
      {"room budget 2111", [](RelayLimits& l) { l.room_budget_bytes = 2'111; }, zero},
      {"room budget 2112", [](RelayLimits& l) { l.room_budget_bytes = 2'112; }, ""},
      {"no bytes", [](RelayLimits& l) { l.max_total_bytes = 0; }, zero},
      {"no items", [](RelayLimits& l) { l.max_total_items = 0; }, zero},
      {"no mailbox items", [](RelayLimits& l) { l.max_mailbox_items = 0; }, zero},
      {"no mailbox bytes", [](RelayLimits& l) { l.max_mailbox_bytes = 0; }, zero},
      {"no idle bytes", [](RelayLimits& l) { l.max_idle_mailbox_bytes = 0; }, zero},
      {"no fetch window", [](RelayLimits& l) { l.fetch_window_secs = 0; }, zero},
      {"no baseline", [](RelayLimits& l) { l.baseline_deposits = 0; }, zero},
      {"no room items", [](RelayLimits& l) { l.max_room_items = 0; }, zero},
      {"no sender deposits", [](RelayLimits& l) { l.sender_deposits_per_window = 0; }, zero},
      {"no room posts", [](RelayLimits& l) { l.sender_room_posts_per_window = 0; }, zero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for every case, so that one case's change does not carry over into the next.
    RelayLimits l = relay_limits();
    c.change(l);
    EXPECT_EQ(settings_refusal(l), c.refusal);
  }
}

class RelayStoreFile : public RelayTest {};

// The salt must come back from the file unchanged: relay ids are derived from it, so a new salt
// would give every mailbox another id and the stored items could no longer be found.
TEST_F(RelayStoreFile, ANewFileGetsTheLayoutAndASaltThatStays) {
  RelayStore& s = open();
  const Hash256 salt = s.salt();
  EXPECT_FALSE(salt.is_zero());
  EXPECT_EQ(query_store_int(s, "PRAGMA user_version"), 2);
  EXPECT_EQ(query_store_int(s, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                               "('meta', 'items', 'fetched')"),
            3);
  EXPECT_EQ(query_store_int(s, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                               "('items_live', 'items_by_expiry', 'fetched_by_time')"),
            3);
  EXPECT_EQ(query_store_int(s, "SELECT length(value) FROM meta WHERE name = 'salt'"), 32);
  close();
  EXPECT_EQ(open().salt(), salt);
  EXPECT_EQ(totals(*store), (Totals{0, 0, 0}));
}

// In SQLite, synchronous and secure_delete belong to a connection, so they are read through the
// store's own; another connection would report its own values.
TEST_F(RelayStoreFile, TheFileIsInWriteAheadModeAndDurable) {
  RelayStore& s = open();
  MutexLock lock(s.mutex());
  auto mode = s.state().db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  ASSERT_TRUE(mode->step().value());
  const ByteSpan text = mode->column_blob(0);
  EXPECT_EQ(std::string(text.begin(), text.end()), "wal");
  EXPECT_EQ(query_int(s.state().db, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(query_int(s.state().db, "PRAGMA secure_delete"), 1);
}

// A layout-1 file: the tables of layout 2 without `fetched`.
void make_layout_1(const std::string& path, const Hash256& salt, int items) {
  auto db = sqlite::Database::open(path);
  // A failing ASSERT in a helper leaves only the helper; the calling test goes on from there.
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("CREATE TABLE meta (name TEXT PRIMARY KEY, value BLOB NOT NULL);"
                       "CREATE TABLE items (seq INTEGER PRIMARY KEY AUTOINCREMENT, relay_id BLOB NOT NULL,"
                       " hash BLOB NOT NULL, envelope BLOB, size INTEGER NOT NULL, received INTEGER NOT NULL,"
                       " expires INTEGER NOT NULL, UNIQUE (relay_id, hash));"
                       "CREATE INDEX items_live ON items (relay_id, seq, size, expires) WHERE envelope IS NOT NULL;"
                       "CREATE INDEX items_by_expiry ON items (expires);"
                       "PRAGMA user_version = 1;")
                  .ok());
  auto st = db->prepare("INSERT INTO meta (name, value) VALUES ('salt', ?1)");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->bind(1, salt.span()).run().ok());
  std::vector<RawRow> rows;
  // All items go to one mailbox, and `i` tells their envelopes apart, as the table allows a pair
  // of relay_id and hash only once.
  for (int i = 0; i < items; ++i) rows.push_back({filled_hash(9), envelope_of(100, i), T0, T0 + 1'000});
  write_raw_rows(path, rows);
}

// Opening must add the missing table, its index and the new version number without touching what
// is there: the salt stays, and three envelopes of 100 bytes are counted as 3 items and 300 bytes.
TEST_F(RelayStoreFile, ALayoutOneFileIsUpgradedInPlace) {
  make_layout_1(path(), filled_hash(0x33), 3);
  RelayStore& s = open();
  EXPECT_EQ(s.salt(), filled_hash(0x33));
  EXPECT_EQ(query_store_int(s, "PRAGMA user_version"), 2);
  EXPECT_EQ(query_store_int(s, "SELECT COUNT(*) FROM fetched"), 0);
  EXPECT_EQ(query_store_int(s, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'fetched_by_time'"), 1);
  EXPECT_EQ(totals(s), (Totals{3, 300, 0}));
}

TEST_F(RelayStoreFile, ANewerLayoutIsRefusedAndLeftAlone) {
  {
    // This connection closes at the end of the block, so the refusal below can only be about the
    // layout number and not about a file in use.
    auto db = sqlite::Database::open(path());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE other (x); PRAGMA user_version = 3;").ok());
  }
  auto r = open_relay_store(path(), relay_limits(), T0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RelayError::Kind::Layout);
  EXPECT_EQ(r.error().text(), "the relay store has layout 3; this node reads layout 2");
  auto db = sqlite::Database::open(path());
  ASSERT_TRUE(db.ok());
  // A refusal must leave no trace: the version is still 3 and none of the store's own tables was
  // added.
  EXPECT_EQ(query_int(*db, "PRAGMA user_version"), 3);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'items'"), 0);
}

TEST_F(RelayStoreFile, ASaltOfTheWrongLengthIsDamage) {
  open();
  close();
  {
    auto db = sqlite::Database::open(path());
    ASSERT_TRUE(db.ok());
    auto st = db->prepare("UPDATE meta SET value = ?1 WHERE name = 'salt'");
    ASSERT_TRUE(st.ok());
    // One byte short of the 32 a salt has.
    const Bytes short_salt(31, 7);
    ASSERT_TRUE(st->bind(1, ByteSpan(short_salt)).run().ok());
  }
  auto r = open_relay_store(path(), relay_limits(), T0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RelayError::Kind::Damaged);
  EXPECT_EQ(r.error().text(), "the relay store is damaged: salt");
}

// Emptying the table leaves user_version at 2, so the file still passes for a finished layout and
// gets no new salt. A row that is absent is reported as a database error, unlike a row with a bad
// value, which is damage.
TEST_F(RelayStoreFile, AMissingSaltRowIsADatabaseError) {
  open();
  close();
  {
    auto db = sqlite::Database::open(path());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("DELETE FROM meta").ok());
  }
  auto r = open_relay_store(path(), relay_limits(), T0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RelayError::Kind::Sqlite);
}

// Stands in for the system's random source: it fails at once and leaves the buffer unwritten.
OsStatus failing_random(std::uint8_t*, std::size_t) { return Err{OsError(EIO)}; }

TEST_F(RelayStoreFile, ARandomSourceThatFailsLeavesNoFile) {
  auto r = open_relay_store(path(), relay_limits(), T0, failing_random);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the system's random number generator failed");
  // The new layout was rolled back with the salt it lacked: the next opening starts afresh.
  RelayStore& s = open();
  // The one row is the new salt. Had the failed attempt left its layout behind, this opening would
  // have found a file without a salt.
  EXPECT_EQ(query_store_int(s, "SELECT COUNT(*) FROM meta"), 1);
}

TEST_F(RelayStoreFile, ASecondConnectionIsRefusedWhileTheStoreIsOpen) {
  open();
  auto second = open_relay_store(path(), relay_limits(), T0);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), RelayError::Kind::InUse);
  EXPECT_EQ(second.error().text(), "the relay store is open in another program");
}

TEST_F(RelayStoreFile, AnotherProcessIsRefusedWhileTheStoreIsOpen) {
  RelayStore& s = open();
  {
    // A write first, so the log holds what the other process must not see around the lock.
    MutexLock lock(s.mutex());
    // The mutex is released before the fork below, so the child does not inherit it locked.
    ASSERT_TRUE(s.state().db.exec("BEGIN; INSERT INTO fetched (relay_id, at) VALUES (x'00', 1); COMMIT;").ok());
  }
  pid_t child = fork_flushed();
  ASSERT_GE(child, 0);
  // The child reports through its exit status alone, since a failed expectation recorded in its
  // memory would not reach the parent. It leaves with _exit, which skips the destructors and the
  // test runner's own ending that belong to the parent.
  if (child == 0) {
    auto r = open_relay_store(path(), relay_limits(), T0);
    ::_exit(!r.ok() && r.error().kind() == RelayError::Kind::InUse ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, so a child killed by a signal fails here
  // too. Status 0 says that it was refused with InUse.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Rows of `size` bytes that expired at T0 - 1, each in a mailbox of its own.
std::vector<RawRow> expired_rows(int n, std::size_t size, std::uint64_t expires = T0 - 1) {
  // The relay id is the same for all rows; only the envelope changes with `i`.
  std::vector<RawRow> rows;
  for (int i = 0; i < n; ++i) rows.push_back({filled_hash(1), envelope_of(size, i), T0 - 100, expires});
  return rows;
}

TEST_F(RelayStoreFile, SweepBatchesStopAtAThousandRows) {
  open();
  close();
  // Expiring after the opening time, so the opening leaves them.
  write_raw_rows(path(), expired_rows(2'500, 1'000, T0 + 10));
  RelayStore& s = open();
  EXPECT_EQ(totals(s), (Totals{2'500, 2'500'000, 0}));
  // Equal to the rows' expiry time: an item counts as expired in the very second it names.
  const std::uint64_t later = T0 + 10;
  struct Step {
    bool more;
    std::uint64_t left;
  };
  // From 2,500 rows the batches leave 1,500, 500 and 0. The last takes only 500, fewer than a full
  // batch, and so reports that nothing more is left.
  for (const Step& step : {Step{true, 1'500}, Step{true, 500}, Step{false, 0}}) {
    MutexLock lock(s.mutex());
    auto more = sweep_expired_items(s.state(), later, FetchRecords::Keep, s.limits().fetch_window_secs);
    ASSERT_TRUE(more.ok());
    EXPECT_EQ(*more, step.more);
    EXPECT_EQ(s.state().stored_items, step.left);
    EXPECT_EQ(s.state().stored_bytes, step.left * 1'000);
  }
  // The counters are adjusted batch by batch, so they are compared at the end with the totals of
  // the file itself.
  EXPECT_EQ(file_totals(s), totals(s));
}

TEST_F(RelayStoreFile, SweepBatchesStopAtEightMebibytes) {
  open();
  close();
  write_raw_rows(path(), expired_rows(900, 10'000, T0 + 10));
  RelayStore& s = open();
  MutexLock lock(s.mutex());
  auto more = sweep_expired_items(s.state(), T0 + 10, FetchRecords::Keep, s.limits().fetch_window_secs);
  ASSERT_TRUE(more.ok());
  EXPECT_TRUE(*more);
  // Eight mebibytes are 8,388,608 bytes: 838 rows of 10,000 bytes make 8,380,000, and one more
  // would pass the limit. The sweep therefore stops by size, well before a thousand rows, and
  // leaves 62.
  EXPECT_EQ(s.state().stored_items, 900u - 838u);
  EXPECT_EQ(s.state().stored_bytes, (900u - 838u) * 10'000u);
}

TEST_F(RelayStoreFile, ASingleRowLargerThanABatchStillGoes) {
  open();
  close();
  // Not an envelope the store would take, but a file may hold anything: the sweep must not stall.
  write_raw_rows(path(), expired_rows(2, 9'000'000, T0 + 10));
  RelayStore& s = open();
  MutexLock lock(s.mutex());
  // One row of 9,000,000 bytes is over the batch limit by itself. The first row must be taken
  // whatever its size, or every later batch would stop at the same place; the second waits for the
  // next batch.
  auto more = sweep_expired_items(s.state(), T0 + 10, FetchRecords::Keep, s.limits().fetch_window_secs);
  ASSERT_TRUE(more.ok());
  EXPECT_TRUE(*more);
  EXPECT_EQ(s.state().stored_items, 1u);
}

TEST_F(RelayStoreFile, OpeningSweepsEverythingThatExpired) {
  open();
  close();
  // 2,100 rows need three batches, so this fails if opening runs a single one: that would leave
  // 1,100 expired rows beside the live one.
  std::vector<RawRow> rows = expired_rows(2'100, 100);
  rows.push_back({filled_hash(2), envelope_of(50, 99'999), T0, T0 + 1});  // still live at T0
  write_raw_rows(path(), rows);
  RelayStore& s = open();
  EXPECT_EQ(totals(s), (Totals{1, 50, 0}));
  EXPECT_EQ(file_totals(s), totals(s));
}

TEST_F(RelayStoreFile, SweepPrunesOldFetchRecordsOnlyWhenAsked) {
  RelayStore& s = open();
  const std::uint64_t window = s.limits().fetch_window_secs;
  const std::uint64_t now = T0 + 2 * window;
  MutexLock lock(s.mutex());
  sqlite::Database& db = s.state().db;
  // The two records lie on either side of the edge, one exactly a window old and one a second
  // younger.
  for (const auto& [id, at] : {std::pair{filled_hash(1), now - window}, std::pair{filled_hash(2), now - window + 1}}) {
    auto st = db.prepare("INSERT INTO fetched (relay_id, at) VALUES (?1, ?2)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind(1, id.span()).bind(2, static_cast<std::int64_t>(at)).run().ok());
  }
  // The rows were inserted past the store's own code, so the counter has to be set by hand to
  // match them before a sweep can reduce it.
  s.state().fetch_records = 2;
  // With Keep, even the record that is old enough to go must stay.
  ASSERT_TRUE(sweep_expired_items(s.state(), now, FetchRecords::Keep, window).ok());
  EXPECT_EQ(s.state().fetch_records, 2u);
  auto more = sweep_expired_items(s.state(), now, FetchRecords::Prune, window);
  ASSERT_TRUE(more.ok());
  EXPECT_FALSE(*more);
  // The record exactly a window old goes; the one a second younger stays.
  EXPECT_EQ(s.state().fetch_records, 1u);
  EXPECT_EQ(query_int(db, "SELECT at FROM fetched"), static_cast<std::int64_t>(now - window + 1));
}

}  // namespace
}  // namespace qmar
