/*
 * Opens the relay's SQLite file and sweeps expired rows from it. Opening runs in a fixed order:
 * check the limits, take the file for this process alone, create or upgrade the tables in one
 * transaction, sweep what has expired, then count what is left. The counts in RelayState mirror
 * the tables, so the sweep, which also serves the running store, changes them only after its
 * commit. A caller sweeping a shared store must hold its mutex.
 */
#include "relay/relay_store.h"

#include <string>
#include <vector>

#include "common/arith.h"
#include "relay/internal/store_sql.h"

namespace qmar {

using namespace relay_sql;

namespace {

const char* const CREATE_META = "CREATE TABLE meta (name TEXT PRIMARY KEY, value BLOB NOT NULL);";
// AUTOINCREMENT never reuses a seq, even after its row is deleted, so a cursor made of the last
// seq seen can't pass over a newer item. The UNIQUE pair lets a mailbox hold a hash once, and a
// row whose envelope is NULL still blocks that hash.
const char* const CREATE_ITEMS =
    "CREATE TABLE items (\n"
    "seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "relay_id BLOB NOT NULL,\n"
    "hash BLOB NOT NULL,\n"
    "envelope BLOB,\n"
    "size INTEGER NOT NULL,\n"
    "received INTEGER NOT NULL,\n"
    "expires INTEGER NOT NULL,\n"
    "UNIQUE (relay_id, hash)\n"
    ");";
// Holds only rows that still have an envelope. With size and expires in the index, a mailbox's
// live items can be counted and summed without reading the table.
const char* const CREATE_ITEMS_LIVE =
    "CREATE INDEX items_live ON items (relay_id, seq, size, expires)\n"
    "WHERE envelope IS NOT NULL;";
const char* const CREATE_ITEMS_BY_EXPIRY = "CREATE INDEX items_by_expiry ON items (expires);";
const char* const CREATE_FETCHED =
    "CREATE TABLE IF NOT EXISTS fetched (\n"
    "relay_id BLOB PRIMARY KEY, at INTEGER NOT NULL);";
const char* const CREATE_FETCHED_BY_TIME = "CREATE INDEX IF NOT EXISTS fetched_by_time ON fetched (at);";

std::string fetched_statements() { return std::string(CREATE_FETCHED) + "\n" + CREATE_FETCHED_BY_TIME; }

// A busy or locked database while the file is being taken means another connection holds it.
RelayError taking_error(const sqlite::SqlError& e) {
  return e.busy_or_locked() ? RelayError::in_use() : relay_error(e);
}

// Must run outside a transaction, since SQLite can't switch to WAL inside one. The locking mode
// alone takes no lock; the empty exclusive transaction at the end does, so a file in use is
// noticed here and not at the first write.
Status<RelayError> take_file(sqlite::Database& db) {
  const std::string pragmas = "PRAGMA locking_mode = EXCLUSIVE;\nPRAGMA secure_delete = ON;\n"
                              "PRAGMA synchronous = FULL;\nPRAGMA journal_size_limit = " +
                              std::to_string(RELAY_JOURNAL_SIZE_LIMIT) + ";";
  // Exclusive locking comes before the journal mode: the log's index then lives in this
  // process's memory, and no other program can open the file behind the store's back.
  for (const std::string& batch : {pragmas, std::string("PRAGMA journal_mode = WAL;"),
                                   std::string("BEGIN EXCLUSIVE; COMMIT;")}) {
    sqlite::SqlStatus s = db.exec(batch);
    if (!s.ok()) {
      roll_back_if_open(db);
      return Err{taking_error(s.error())};
    }
  }
  return {};
}

Result<std::int64_t, RelayError> read_user_version(sqlite::Database& db) {
  sqlite::Statement st = QMAR_TRY(checked(db.prepare("PRAGMA user_version")));
  const bool row = QMAR_TRY(checked(st.step()));
  return row ? st.column_int(0) : std::int64_t{0};
}

// Brings the layout to the current one and reads the salt, in one transaction.
Result<Hash256, RelayError> settle_layout(sqlite::Database& db, RelayRandom random) {
  const std::int64_t layout = QMAR_TRY(read_user_version(db));
  // SQLite reports version 0 for a new file. The version is set in the same transaction as the
  // tables, so if the salt can't be made, the rollback leaves a file that the next open starts
  // afresh.
  if (layout == 0) {
    QMAR_CHECK(checked(db.exec(std::string(CREATE_META) + "\n" + CREATE_ITEMS + "\n" + CREATE_ITEMS_LIVE + "\n" +
                               CREATE_ITEMS_BY_EXPIRY + "\n" + fetched_statements() + "\nPRAGMA user_version = " +
                               std::to_string(RELAY_LAYOUT) + ";")));
    // Made once per file and read back on later opens: relay ids are derived from it, so another
    // salt would no longer lead to the mailboxes already stored.
    Hash256 salt;
    if (!random(salt.data(), salt.size()).ok()) return Err{RelayError::random()};
    sqlite::Statement st = QMAR_TRY(checked(db.prepare("INSERT INTO meta (name, value) VALUES ('salt', ?1)")));
    QMAR_CHECK(checked(st.bind(1, salt.span()).run()));
  } else if (layout == 1) {
    // Layout 1 lacks only the fetch records, so its items and salt stay as they are.
    QMAR_CHECK(checked(db.exec(fetched_statements() + " PRAGMA user_version = " + std::to_string(RELAY_LAYOUT) + ";")));
  } else if (layout != RELAY_LAYOUT) {
    return Err{RelayError::layout(layout)};
  }
  sqlite::Statement st = QMAR_TRY(checked(db.prepare("SELECT value FROM meta WHERE name = 'salt'")));
  const bool row = QMAR_TRY(checked(st.step()));
  if (!row) return Err{RelayError::sqlite("the salt is missing")};
  const ByteSpan value = st.column_blob(0);
  // The copy below fills a fixed-size array, so any other length must be refused first.
  if (value.size() != Hash256::size()) return Err{RelayError::damaged("salt")};
  Hash256 salt;
  std::copy(value.begin(), value.end(), salt.bytes.begin());
  return salt;
}

// The keys are not stored, so each opening draws new ones, and a separate set for each sketch.
Result<SipKey, RelayError> random_sip_key(RelayRandom random) {
  ByteArray<16> key;
  if (!random(key.data(), key.size()).ok()) return Err{RelayError::random()};
  return SipKey::from_bytes(key);
}

Status<RelayError> load_totals(RelayState& state) {
  {
    // SUM over no rows is NULL, which COALESCE turns into 0. Rows without an envelope count too.
    // If the sum overflows 64 bits, SQLite fails the step, and the store doesn't open.
    sqlite::Statement st = QMAR_TRY(checked(state.db.prepare("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM items")));
    if (QMAR_TRY(checked(st.step()))) {
      state.stored_items = from_sql(st.column_int(0));
      state.stored_bytes = from_sql(st.column_int(1));
    }
  }
  sqlite::Statement st = QMAR_TRY(checked(state.db.prepare("SELECT COUNT(*) FROM fetched")));
  if (QMAR_TRY(checked(st.step()))) state.fetch_records = from_sql(st.column_int(0));
  return {};
}

struct SweptRows {
  std::vector<std::int64_t> seqs;
  std::uint64_t bytes = 0;
  bool more = false;
};

Result<SweptRows, RelayError> pick_expired_rows(sqlite::Database& db, std::uint64_t now) {
  SweptRows picked;
  sqlite::Statement st =
      QMAR_TRY(checked(db.prepare("SELECT seq, size FROM items WHERE expires <= ?1 ORDER BY expires LIMIT ?2")));
  // One row beyond the batch is asked for; if it turns up, more work is left, with no second query
  // needed.
  st.bind(1, to_sql(now)).bind(2, static_cast<std::int64_t>(SWEEP_BATCH_ROWS + 1));
  std::uint64_t running = 0;
  while (QMAR_TRY(checked(st.step()))) {
    running = saturating_add(running, from_sql(st.column_int(1)));
    // The first row is always taken, however large, so one huge row cannot stall the sweep.
    const bool fits = picked.seqs.empty() || running <= SWEEP_BATCH_BYTES;
    if (picked.seqs.size() >= SWEEP_BATCH_ROWS || !fits) {
      picked.more = true;
      break;
    }
    picked.seqs.push_back(st.column_int(0));
    // Set only for a row that was taken, so the size of the row that ended the batch is not
    // included.
    picked.bytes = running;
  }
  return picked;
}

Result<bool, RelayError> sweep_in_transaction(RelayState& state, std::uint64_t now, FetchRecords fetch_records,
                                              std::uint64_t fetch_window_secs, std::uint64_t& pruned,
                                              SweptRows& swept) {
  // The rows are picked in full before the first delete, so no SELECT is still stepping through
  // the table while it changes.
  swept = QMAR_TRY(pick_expired_rows(state.db, now));
  for (std::int64_t seq : swept.seqs) {
    sqlite::Statement del = QMAR_TRY(checked(state.db.prepare("DELETE FROM items WHERE seq = ?1")));
    QMAR_CHECK(checked(del.bind(1, seq).run()));
  }
  bool more = swept.more;
  if (fetch_records == FetchRecords::Prune) {
    sqlite::Statement st = QMAR_TRY(checked(
        state.db.prepare("DELETE FROM fetched WHERE rowid IN\n(SELECT rowid FROM fetched WHERE at <= ?1 LIMIT ?2)")));
    // With now at 1,000,000 and a window of 604,800, records at 395,200 or earlier go. A clock
    // smaller than the window gives 0 instead of wrapping to a cutoff that would delete
    // everything.
    st.bind(1, to_sql(saturating_sub(now, fetch_window_secs)))
        .bind(2, static_cast<std::int64_t>(SWEEP_BATCH_FETCH_RECORDS));
    QMAR_CHECK(checked(st.run()));
    // Read straight after the DELETE, because changes() reports the latest statement that changed
    // rows.
    pruned = from_sql(state.db.changes());
    // A full batch may have been the last one; the next sweep then simply finds nothing.
    if (pruned >= SWEEP_BATCH_FETCH_RECORDS) more = true;
  }
  return more;
}

}  // namespace

Result<bool, RelayError> sweep_expired_items(RelayState& state, std::uint64_t now, FetchRecords fetch_records,
                                             std::uint64_t fetch_window_secs) {
  QMAR_CHECK(begin(state.db));
  std::uint64_t pruned = 0;
  SweptRows swept;
  Result<bool, RelayError> more = sweep_in_transaction(state, now, fetch_records, fetch_window_secs, pruned, swept);
  if (!more.ok()) {
    roll_back_if_open(state.db);
    return more;
  }
  QMAR_CHECK(commit(state.db));
  // The totals drop only now, so a rolled-back sweep leaves them matching the tables.
  state.fetch_records = saturating_sub(state.fetch_records, pruned);
  state.stored_items = saturating_sub(state.stored_items, swept.seqs.size());
  state.stored_bytes = saturating_sub(state.stored_bytes, swept.bytes);
  return more;
}

Result<std::unique_ptr<RelayStore>, RelayError> open_relay_store(const std::string& path, const RelayLimits& limits,
                                                                 std::uint64_t now, RelayRandom random) {
  // Comes before the file is touched, so refused settings leave no new or altered file behind.
  if (Status<std::string> ok = check_relay_limits(limits); !ok.ok()) return Err{RelayError::settings(ok.error())};

  RelayState state;
  sqlite::SqlResult<sqlite::Database> opened = sqlite::Database::open(path);
  if (!opened.ok()) return Err{taking_error(opened.error())};
  state.db = std::move(opened).value();
  QMAR_CHECK(take_file(state.db));

  QMAR_CHECK(begin(state.db));
  Result<Hash256, RelayError> salt = settle_layout(state.db, random);
  if (!salt.ok()) {
    roll_back_if_open(state.db);
    return Err{std::move(salt).error()};
  }
  QMAR_CHECK(commit(state.db));

  state.sender_sketch = new_rate_sketch(QMAR_TRY(random_sip_key(random)));
  state.room_sketch = new_rate_sketch(QMAR_TRY(random_sip_key(random)));
  state.ring = new_deposit_ring(now);

  // Everything that expired while the node was down goes before the totals are read.
  while (QMAR_TRY(sweep_expired_items(state, now, FetchRecords::Keep, limits.fetch_window_secs))) {
  }
  // Sets the counters from the tables, replacing whatever the sweeps above made of them.
  QMAR_CHECK(load_totals(state));
  return std::make_unique<RelayStore>(*salt, limits, std::move(state));
}

}  // namespace qmar
