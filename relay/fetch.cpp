/*
 * Serves pages of stored items, lets a mailbox's owner remove items, and reports the stamp bits
 * the relay asks for now. A fetch turns its entries into a sorted target list before taking the
 * lock, then under the lock notes the owners' visits and merges the targets' rows by sequence into
 * one page. Removal likewise checks the proof first and then runs as one transaction under the
 * lock. The in-memory totals change only after a commit succeeds, which keeps them in step with
 * the database.
 */
#include "relay/fetch.h"

#include <algorithm>

#include "common/arith.h"
#include "relay/internal/store_sql.h"
#include "wire/payload_records.h"

namespace qmar {

using namespace relay_sql;

namespace {

// Without a configured network there are no room numbers to match the id against, so no id counts
// as a room.
bool is_public_room(const RelayLimits& limits, const Hash256& id) {
  if (!limits.network) return false;
  const std::uint8_t network = static_cast<std::uint8_t>(*limits.network);
  return find_chat_room(network, id) != NO_ROOM || find_swap_room(network, id) != NO_ROOM;
}

// Notes that the owner of a mailbox with live items came to fetch, at most once an hour.
Status<RelayError> record_one_fetch(RelayState& state, const RelayLimits& limits, const Hash256& relay_id,
                                    std::uint64_t now, std::uint64_t& records) {
  sqlite::Database& db = state.db;
  {
    sqlite::Statement st = QMAR_TRY(checked(
        db.prepare("SELECT EXISTS (SELECT 1 FROM items\nWHERE relay_id = ?1 AND envelope IS NOT NULL AND expires > ?2)")));
    st.bind(1, relay_id.span()).bind(2, to_sql(now));
    // An empty mailbox gets no record: fetching must not lift its idle cap.
    if (!QMAR_TRY(checked(st.step())) || st.column_int(0) == 0) return {};
  }
  bool present = false;
  {
    sqlite::Statement st = QMAR_TRY(checked(db.prepare("SELECT at FROM fetched WHERE relay_id = ?1")));
    st.bind(1, relay_id.span());
    if (QMAR_TRY(checked(st.step()))) {
      present = true;
      // With a record at 1,000 and a refresh of 3,600 seconds, fetches from 1,000 to 4,599 write
      // nothing and one at 4,600 updates the record.
      const std::uint64_t at = from_sql(st.column_int(0));
      // A record from the future is refreshed at once.
      if (at <= now && now < saturating_add(at, FETCH_RECORD_REFRESH_SECS)) return {};
    }
  }
  // Only a new record can grow the table. At the cap the oldest record makes way for it, and the
  // count drops by what the delete really removed.
  if (!present && records >= limits.max_total_items) {
    sqlite::Statement st = QMAR_TRY(
        checked(db.prepare("DELETE FROM fetched WHERE rowid =\n(SELECT rowid FROM fetched ORDER BY at LIMIT 1)")));
    QMAR_CHECK(checked(st.run()));
    records = saturating_sub(records, from_sql(db.changes()));
  }
  sqlite::Statement st = QMAR_TRY(checked(db.prepare(
      "INSERT INTO fetched (relay_id, at) VALUES (?1, ?2)\nON CONFLICT (relay_id) DO UPDATE SET at = excluded.at")));
  QMAR_CHECK(checked(st.bind(1, relay_id.span()).bind(2, to_sql(now)).run()));
  if (!present) records = saturating_add(records, 1);
  return {};
}

// Best effort: a failure is rolled back and the page is served all the same.
void record_fetches(RelayState& state, const RelayLimits& limits, const std::vector<RelayTarget>& targets,
                    std::uint64_t now) {
  if (!begin(state.db).ok()) return;
  // Works on a copy of the counter, so a rollback or a failed commit leaves the shared one as it
  // was.
  std::uint64_t records = state.fetch_records;
  for (const RelayTarget& t : targets) {
    if (t.kind != RelayTarget::Kind::Mailbox) continue;
    if (!record_one_fetch(state, limits, t.relay_id, now, records).ok()) {
      roll_back_if_open(state.db);
      return;
    }
  }
  if (commit(state.db).ok()) state.fetch_records = records;
}

// What the merge needs to know of an item. The page is planned from these alone, so envelopes are
// loaded only for the rows that made it in.
struct PageRow {
  std::uint64_t seq = 0;
  std::uint64_t size = 0;
};

// A target's rows after the cursor, in seq order, as many as one page can look at: the
// page takes at most 500 and needs one more to know whether more remain.
Result<std::vector<PageRow>, RelayError> target_rows(sqlite::Database& db, const Hash256& relay_id,
                                                     std::uint64_t cursor, std::uint64_t now) {
  std::vector<PageRow> rows;
  sqlite::Statement st = QMAR_TRY(checked(
      db.prepare("SELECT seq, size FROM items\nWHERE relay_id = ?1 AND seq > ?2 AND envelope IS NOT NULL\n"
                 "AND expires > ?3\nORDER BY seq")));
  st.bind(1, relay_id.span()).bind(2, to_sql(cursor)).bind(3, to_sql(now));
  // The size test comes first, so no step is run once 501 rows are held.
  while (rows.size() <= MAX_PAGE_ITEMS && QMAR_TRY(checked(st.step())))
    rows.push_back(PageRow{from_sql(st.column_int(0)), from_sql(st.column_int(1))});
  return rows;
}

// The target whose current row has the smallest seq; nothing when all are used up.
std::optional<std::size_t> next_smallest_seq(const std::vector<std::vector<PageRow>>& rows,
                                             const std::vector<std::size_t>& at) {
  // Each target's rows are already in ascending order, so comparing the rows at the current
  // positions is enough to find the smallest sequence left.
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (at[i] >= rows[i].size()) continue;
    if (!best || rows[i][at[i]].seq < rows[*best][at[*best]].seq) best = i;
  }
  return best;
}

// Merges the targets' row lists until a limit is met, then loads the chosen envelopes in the same
// order. The first pass settles the page's limits and whether more remains; rows dropped in the
// second pass are not replaced by later ones.
Result<FetchPage, RelayError> read_page(sqlite::Database& db, const std::vector<RelayTarget>& targets,
                                        std::uint64_t cursor, std::uint64_t now) {
  std::vector<std::vector<PageRow>> rows;
  for (const RelayTarget& t : targets) rows.push_back(QMAR_TRY(target_rows(db, t.relay_id, cursor, now)));
  std::vector<std::size_t> at(rows.size(), 0);
  FetchPage page;
  std::vector<PageRow> taken;
  std::uint64_t total = 0;
  for (;;) {
    const std::optional<std::size_t> next = next_smallest_seq(rows, at);
    if (!next) break;
    // Tested only once a further row is known to exist, so exactly 500 matching rows give a full
    // page with more left false.
    if (taken.size() >= MAX_PAGE_ITEMS) {
      page.more = true;
      break;
    }
    const PageRow& row = rows[*next][at[*next]];
    total = saturating_add(total, row.size);
    // The total already includes the candidate row. With 500,000 bytes taken, a row of 30,000
    // would make 530,000 and ends the page, even if a smaller row follows; skipping ahead would
    // break the sequence order that the cursor relies on. An empty page takes its first row
    // whatever the size, or a fetch could never get past it.
    if (!taken.empty() && total > MAX_PAGE_BYTES) {
      page.more = true;
      break;
    }
    taken.push_back(row);
    ++at[*next];
  }
  for (const PageRow& row : taken) {
    const std::uint64_t seq = row.seq;
    sqlite::Statement st = QMAR_TRY(checked(
        db.prepare("SELECT relay_id, envelope, received FROM items\nWHERE seq = ?1 AND envelope IS NOT NULL")));
    st.bind(1, to_sql(seq));
    if (!QMAR_TRY(checked(st.step()))) continue;  // removed meanwhile
    const ByteSpan id = st.column_blob(0);
    // The id is copied into a fixed-size array, so a blob of another length must not reach the
    // copy.
    if (id.size() != Hash256::size()) continue;
    RelayItem item;
    std::copy(id.begin(), id.end(), item.relay_id.bytes.begin());
    item.sequence = seq;
    item.received = from_sql(st.column_int(2));
    const ByteSpan envelope = st.column_blob(1);
    // The page was measured by the rows' sizes. A row whose envelope is not as long as its
    // size says (a damaged file) is passed over like one whose id is: served, it could take
    // the answer past the reply limit, and the peer would refuse the whole answer.
    if (envelope.size() != row.size) continue;
    item.envelope.assign(envelope.begin(), envelope.end());
    page.items.push_back(std::move(item));
  }
  return page;
}

}  // namespace

std::optional<Hash256> verify_mailbox_owner(const Hash256& salt, const OwnerProof& proof,
                                            const Hash256& handshake_hash) {
  return owner_proof_relay_id(proof, salt, handshake_hash);
}

std::vector<RelayTarget> fetch_targets(const RelayStore& store, std::span<const OwnerProof> entries,
                                       const Hash256& handshake_hash) {
  std::vector<RelayTarget> targets;
  const std::size_t n = std::min(entries.size(), MAX_FETCH_TARGETS);
  for (std::size_t i = 0; i < n; ++i) {
    const OwnerProof& e = entries[i];
    // A room entry carries the room's id in its key field and needs no signature check. An id that
    // matches no known room is dropped here and is not tried as a mailbox proof.
    if (store.limits().network && owner_proof_names_room(e)) {
      Hash256 id;
      id.bytes = e.key;
      if (is_public_room(store.limits(), id)) targets.push_back(RelayTarget{id, RelayTarget::Kind::Room});
      continue;
    }
    if (std::optional<Hash256> id = verify_mailbox_owner(store.salt(), e, handshake_hash))
      targets.push_back(RelayTarget{*id, RelayTarget::Kind::Mailbox});
  }
  // Sorting brings equal targets together, which unique needs. A target left in twice would have
  // its rows merged twice and fill the page with repeats.
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

Result<FetchPage, RelayError> fetch_mailboxes(RelayStore& store, std::span<const OwnerProof> entries,
                                              const Hash256& handshake_hash, std::uint64_t cursor, std::uint64_t now) {
  // Signatures are checked before the lock is taken.
  const std::vector<RelayTarget> targets = fetch_targets(store, entries, handshake_hash);
  // With no valid target the answer is an empty page, not an error, and neither the lock nor the
  // database is touched.
  if (targets.empty()) return FetchPage{};
  MutexLock lock(store.mutex());
  RelayState& state = store.state();
  record_fetches(state, store.limits(), targets, now);
  return read_page(state.db, targets, cursor, now);
}

Result<std::uint64_t, RelayError> remove_relay_items(RelayStore& store, const OwnerProof& proof,
                                                     const Hash256& handshake_hash, std::span<const Hash256> hashes) {
  // Rooms have no owner who could remove posts, so such a proof removes nothing. It gets the same
  // answer as an invalid proof: zero, without an error.
  if (owner_proof_names_room(proof)) return std::uint64_t{0};
  const std::optional<Hash256> relay_id = verify_mailbox_owner(store.salt(), proof, handshake_hash);
  if (!relay_id) return std::uint64_t{0};

  MutexLock lock(store.mutex());
  RelayState& state = store.state();
  QMAR_CHECK(begin(state.db));
  std::uint64_t removed = 0;
  std::uint64_t freed = 0;
  // The steps sit in a lambda so that every early return on a database error comes out at one
  // place, where the transaction is rolled back.
  const auto steps = [&]() -> Status<RelayError> {
    const std::size_t n = std::min(hashes.size(), MAX_REMOVE_HASHES);
    for (std::size_t i = 0; i < n; ++i) {
      // The size has to be read before the update sets it to zero, since it is what the byte total
      // gives back.
      std::optional<std::pair<std::int64_t, std::uint64_t>> live;
      {
        sqlite::Statement st = QMAR_TRY(checked(state.db.prepare(
            "SELECT seq, size FROM items\nWHERE relay_id = ?1 AND hash = ?2 AND envelope IS NOT NULL")));
        st.bind(1, relay_id->span()).bind(2, hashes[i].span());
        if (QMAR_TRY(checked(st.step()))) live.emplace(st.column_int(0), from_sql(st.column_int(1)));
      }
      // A hash that is unknown, already a tombstone or repeated in the list finds no live row
      // here, so it is neither counted nor freed twice.
      if (!live) continue;
      sqlite::Statement st =
          QMAR_TRY(checked(state.db.prepare("UPDATE items SET envelope = NULL, size = 0 WHERE seq = ?1")));
      QMAR_CHECK(checked(st.bind(1, live->first).run()));
      ++removed;
      freed = saturating_add(freed, live->second);
    }
    return {};
  };
  if (Status<RelayError> s = steps(); !s.ok()) {
    roll_back_if_open(state.db);
    return Err{std::move(s).error()};
  }
  // If the commit fails, the function returns here with the byte total unchanged.
  QMAR_CHECK(commit(state.db));
  // The tombstones stay counted until the sweep deletes them.
  state.stored_bytes = saturating_sub(state.stored_bytes, freed);
  return removed;
}

RelayStatusRecord relay_status(RelayStore& store, const Hash256& handshake_hash) {
  const RelayLimits& limits = store.limits();
  RelayStatusRecord r;
  r.relay_salt = store.salt();
  r.session_value = handshake_hash;
  r.largest_envelope = RELAY_LARGEST_ENVELOPE;
  r.retention = limits.retention_secs;
  // The limits and the salt are read without the lock; the ring and the stored totals change with
  // deposits, so they are read under it.
  MutexLock lock(store.mutex());
  const RelayState& state = store.state();
  // The sum is capped at 24 before the cast, so narrowing it to one byte loses nothing.
  r.stamp_bits = static_cast<std::uint8_t>(base_stamp_bits(
      required_load_bits(state.ring, limits.baseline_deposits),
      fullness_bits(state.stored_items, state.stored_bytes, limits.max_total_items, limits.max_total_bytes),
      limits.stamp_bits));
  return r;
}

}  // namespace qmar
