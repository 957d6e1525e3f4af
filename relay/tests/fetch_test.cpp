/*
 * Drives a relay store on a temporary SQLite file through fetching, removal and status: envelopes
 * go in as deposits or raw rows, come out as pages in sequence order, and turn into tombstones
 * when their owner removes them. Proofs and mailbox ids both depend on the open store's salt, so
 * tests compute them while a store is open. States too large or too odd for deposits are written
 * while the store is closed, and the next open builds its in-memory totals from the file. Several
 * tests then compare those totals with the file's own.
 */
#include "relay/fetch.h"

#include <gtest/gtest.h>

#include "relay/tests/relay_fixture.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

using namespace test;
using O = RelayOutcome;

// Each stands for one connection. A proof's signature covers the handshake, so two values are
// enough to present a proof on a connection it was not made for.
const Hash256 HANDSHAKE = filled_hash(0xc1);
const Hash256 OTHER_HANDSHAKE = filled_hash(0xc2);

// Uses the same network number that chat_post writes into its messages, so a post and the room it
// is sent to agree.
Hash256 chat_room(std::uint8_t n) { return derive_chat_room_id(REGTEST_NUMBER, n); }

std::vector<std::uint64_t> seqs(const FetchPage& page) {
  std::vector<std::uint64_t> out;
  for (const RelayItem& i : page.items) out.push_back(i.sequence);
  return out;
}

class Fetch : public RelayTest {
 protected:
  void SetUp() override { open(); }

  // By default every post comes from sender 0, so a test's posts share one allowance of 120 per
  // window unless it sets other limits.
  RelayOutcome post(const Hash256& to, const Bytes& envelope, std::uint64_t now = T0, std::uint32_t from = 0) {
    // Enough work for any fullness of these small stores.
    return deposit_envelope(*store, sender(from), to, envelope, mine(to, envelope, 8), now);
  }
  // An error is recorded as a test failure and gives an empty page, so a test that expects no
  // items cannot pass on a failed call.
  FetchPage fetch(const std::vector<OwnerProof>& entries, std::uint64_t cursor = 0, std::uint64_t now = T0,
                  const Hash256& handshake = HANDSHAKE) {
    auto r = fetch_mailboxes(*store, entries, handshake, cursor, now);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : FetchPage{};
  }
  OwnerProof proof(const Owner& o, const Hash256& handshake = HANDSHAKE) {
    return proof_for(o, store->salt(), handshake);
  }
  // The id comes from the owner's key and the salt. Ids taken before a reopen still match
  // afterwards because the salt is kept in the file.
  Hash256 box(const Owner& o) { return mailbox_of(o, store->salt()); }
  // Rows straight into the file, the store closed and opened again around them.
  void raw(const std::vector<RawRow>& rows) {
    // The rows bypass the store, so its counts would be stale if it stayed open. The reopen uses
    // the default limits; a test with its own limits has to open again with them.
    close();
    write_raw_rows(path(), rows);
    open();
  }
  // Gives -1 when the mailbox has no record. The lock is needed because the query runs on the
  // store's own connection.
  std::int64_t fetched_at(const Hash256& id) {
    MutexLock lock(store->mutex());
    auto st = store->state().db.prepare("SELECT at FROM fetched WHERE relay_id = ?1");
    EXPECT_TRUE(st.ok());
    st->bind(1, id.span());
    return st->step().value() ? st->column_int(0) : -1;
  }
};

TEST_F(Fetch, AnOwnerReadsItsLiveItemsInOrder) {
  const Owner o = owner(1);
  const Hash256 mailbox = box(o);
  // Received at T0, T0 + 1 and T0 + 2. The last of them sets the time of the final check below,
  // retention plus 2 seconds after T0, when all have expired.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post(mailbox, envelope_of(100, i), T0 + i), O::Stored);
  ASSERT_EQ(post(box(owner(2)), envelope_of(100, 9)), O::Stored);  // somebody else's
  const Hash256 gone[] = {hash_envelope(envelope_of(100, 1))};
  ASSERT_EQ(remove_relay_items(*store, proof(o), HANDSHAKE, gone).value(), 1u);
  FetchPage page = fetch({proof(o)});
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_FALSE(page.more);
  EXPECT_EQ(page.items[0].envelope, envelope_of(100, 0));
  EXPECT_EQ(page.items[0].relay_id, mailbox);
  EXPECT_EQ(page.items[0].received, T0);
  EXPECT_EQ(page.items[1].envelope, envelope_of(100, 2));
  // Only the order is checked, not the distance: the removed item's row stays between the two as a
  // tombstone.
  EXPECT_LT(page.items[0].sequence, page.items[1].sequence);
  // Expired items are never handed out, swept or not.
  EXPECT_TRUE(fetch({proof(o)}, 0, T0 + store->limits().retention_secs + 2).items.empty());
}

TEST_F(Fetch, AProofIsBoundToItsConnection) {
  const Owner o = owner(1);
  ASSERT_EQ(post(box(o), envelope_of(100, 0)), O::Stored);
  EXPECT_EQ(fetch({proof(o)}).items.size(), 1u);
  // The same proof on another connection opens nothing.
  EXPECT_TRUE(fetch({proof(o)}, 0, T0, OTHER_HANDSHAKE).items.empty());
  // Success yields the mailbox id derived from the salt and the key; a signature over another
  // handshake yields nothing.
  EXPECT_FALSE(verify_mailbox_owner(store->salt(), proof(o), OTHER_HANDSHAKE).has_value());
  EXPECT_EQ(verify_mailbox_owner(store->salt(), proof(o), HANDSHAKE), box(o));
  // Nor does a proof made for another relay's salt.
  EXPECT_TRUE(fetch({proof_for(o, filled_hash(1), HANDSHAKE)}).items.empty());
  const Hash256 hashes[] = {hash_envelope(envelope_of(100, 0))};
  // An unproven removal is not an error. It succeeds with a count of 0 and leaves the item in
  // place.
  EXPECT_EQ(remove_relay_items(*store, proof(o), OTHER_HANDSHAKE, hashes).value(), 0u);
}

TEST_F(Fetch, ARoomIsReadByItsIdAndRecordsNothing) {
  // The post is built twice, once to deposit and once to mine. Ed25519 signatures are
  // deterministic, so both are the same bytes and the nonce fits the deposited envelope.
  ASSERT_EQ(deposit_envelope(*store, sender(1), chat_room(2), chat_post(2, "room two", T0),
                             mine(chat_room(2), chat_post(2, "room two", T0), 4), T0),
            O::Stored);
  // The entry carries the room id where an owner's key would be, and no signature: reading a room
  // needs no proof.
  FetchPage page = fetch({room_entry(chat_room(2))});
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].relay_id, chat_room(2));
  EXPECT_EQ(totals(*store).fetch_records, 0u);
  // An id that names no room is ignored.
  EXPECT_TRUE(fetch({room_entry(filled_hash(3))}).items.empty());
}

TEST_F(Fetch, TargetsAreMergedBySeqAndReadOnce) {
  const Owner a = owner(1), b = owner(2);
  // The table is empty, so the rows get sequences 1 to 6 in this order: `a` holds 1 and 4, `b` 2
  // and 6, the room 3 and 5.
  raw({{box(a), envelope_of(40, 1), T0, T0 + 1'000},
       {box(b), envelope_of(40, 2), T0, T0 + 1'000},
       {chat_room(1), envelope_of(40, 3), T0, T0 + 1'000},
       {box(a), envelope_of(40, 4), T0, T0 + 1'000},
       {chat_room(1), envelope_of(40, 5), T0, T0 + 1'000},
       {box(b), envelope_of(40, 6), T0, T0 + 1'000}});
  // The targets are out of order and `a` is named twice, yet the page follows the sequences and
  // holds each item once.
  FetchPage page = fetch({proof(b), room_entry(chat_room(1)), proof(a), proof(a)});
  EXPECT_EQ(seqs(page), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  // Only the first 64 entries count.
  std::vector<OwnerProof> many(64, room_entry(filled_hash(9)));
  // This is the 65th entry. The 64 before it are identical and name no room, which shows that
  // repeated and useless entries still use up the allowance.
  many.push_back(proof(a));
  EXPECT_TRUE(fetch(many).items.empty());
}

TEST_F(Fetch, PagesHoldFiveHundredItems) {
  const Owner o = owner(1);
  std::vector<RawRow> rows;
  // 501 envelopes of 100 bytes come to 50,100 bytes, far below the byte cap, so only the item cap
  // can end the page.
  for (int i = 0; i < 501; ++i) rows.push_back({box(o), envelope_of(100, i), T0, T0 + 1'000});
  raw(rows);
  FetchPage first = fetch({proof(o)});
  ASSERT_EQ(first.items.size(), 500u);
  EXPECT_TRUE(first.more);
  // The cursor is the last sequence already read and is exclusive: the next page starts after it,
  // so the 500th item is not repeated.
  FetchPage second = fetch({proof(o)}, first.items.back().sequence);
  ASSERT_EQ(second.items.size(), 1u);
  EXPECT_FALSE(second.more);
  EXPECT_EQ(second.items[0].envelope, envelope_of(100, 500));
}

TEST_F(Fetch, PagesHoldHalfAMebibyte) {
  const Owner o = owner(1);
  std::vector<RawRow> rows;
  // Thirty rows are far below the item cap, so only bytes can end the page. A 25th envelope would
  // bring it to 537,600 bytes, past the 524,288 of half a mebibyte.
  for (int i = 0; i < 30; ++i) rows.push_back({box(o), envelope_of(21'504, i), T0, T0 + 1'000});
  raw(rows);
  FetchPage page = fetch({proof(o)});
  EXPECT_EQ(page.items.size(), 24u);  // 516,096 bytes
  EXPECT_TRUE(page.more);
}

TEST_F(Fetch, TheFirstItemAlwaysFits) {
  const Owner o = owner(1);
  // The first envelope alone is past the byte cap. If it were held back, the page would be empty
  // and the cursor could never move beyond it. The small one waits for the next page.
  raw({{box(o), envelope_of(600'000, 1), T0, T0 + 1'000}, {box(o), envelope_of(10, 2), T0, T0 + 1'000}});
  FetchPage page = fetch({proof(o)});
  EXPECT_EQ(page.items.size(), 1u);
  EXPECT_TRUE(page.more);
}

// A page is measured by the rows' sizes before their envelopes are read. Rows whose size
// says less (or more) than their envelope holds come from a damaged file; served, thirty
// full envelopes said to be 100 bytes each would make an answer of 645,120 bytes, past
// what a peer reads. They are passed over; the sound row between them is served.
TEST_F(Fetch, RowsWhoseSizeIsNotTheirEnvelopesArePassedOver) {
  const Owner o = owner(1);
  const Hash256 mailbox = box(o);
  close();
  {
    auto db = sqlite::Database::open(path());
    ASSERT_TRUE(db.ok());
    // Takes the size apart from the envelope, unlike write_raw_rows, so the two can disagree.
    const auto put = [&](const Bytes& envelope, std::int64_t size) {
      auto st = db->prepare(
          "INSERT INTO items (relay_id, hash, envelope, size, received, expires) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      ASSERT_TRUE(st.ok());
      st->bind(1, mailbox.span()).bind(2, hash_envelope(envelope).span()).bind(3, ByteSpan(envelope));
      st->bind(4, size).bind(5, static_cast<std::int64_t>(T0)).bind(6, static_cast<std::int64_t>(T0 + 1'000));
      ASSERT_TRUE(st->run().ok());
    };
    // By their stated sizes all these rows would fit in one page, so the byte cap does not hide
    // them; the mismatch has to be noticed when the envelope is read.
    for (int i = 0; i < 15; ++i) put(envelope_of(21'504, i), 100);
    put(envelope_of(100, 99), 100);
    for (int i = 15; i < 30; ++i) put(envelope_of(21'504, i), 100);
    // One byte too many and a negative size: any difference counts, in either direction.
    put(envelope_of(100, 98), 101);
    put(envelope_of(100, 97), -1);
  }
  open();
  FetchPage page = fetch({proof(o)});
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].envelope, envelope_of(100, 99));
  // Passed-over rows do not count as more to come, so a reader is not sent back for items it will
  // never get.
  EXPECT_FALSE(page.more);
}

TEST_F(Fetch, FetchRecordsAreRefreshedAtMostHourly) {
  const Owner o = owner(1);
  ASSERT_EQ(post(box(o), envelope_of(100, 0)), O::Stored);
  fetch({proof(o)}, 0, T0);
  EXPECT_EQ(fetched_at(box(o)), static_cast<std::int64_t>(T0));
  EXPECT_EQ(totals(*store).fetch_records, 1u);
  // One second short of an hour leaves the record as it was; at exactly 3,600 seconds it is
  // rewritten.
  fetch({proof(o)}, 0, T0 + 3'599);
  EXPECT_EQ(fetched_at(box(o)), static_cast<std::int64_t>(T0));
  fetch({proof(o)}, 0, T0 + 3'600);
  EXPECT_EQ(fetched_at(box(o)), static_cast<std::int64_t>(T0 + 3'600));
  // A record from the future is refreshed at once.
  fetch({proof(o)}, 0, T0 + 10);
  EXPECT_EQ(fetched_at(box(o)), static_cast<std::int64_t>(T0 + 10));
  // A refresh replaces the mailbox's record, so four fetches still leave one.
  EXPECT_EQ(totals(*store).fetch_records, 1u);
  EXPECT_EQ(file_totals(*store), totals(*store));
}

TEST_F(Fetch, AnEmptyMailboxGetsNoRecord) {
  const Owner o = owner(1);
  EXPECT_TRUE(fetch({proof(o)}).items.empty());
  // A valid proof alone makes no record; the mailbox must hold something. Fresh keys therefore do
  // not grow the table.
  EXPECT_EQ(fetched_at(box(o)), -1);
  EXPECT_EQ(totals(*store).fetch_records, 0u);
}

TEST_F(Fetch, TheOldestRecordMakesRoomAtTheCap) {
  RelayLimits l = relay_limits();
  // This limit caps the fetch records as well as the items.
  l.max_total_items = 2;
  open(l);
  const Owner a = owner(1), b = owner(2), c = owner(3);
  // Taken now because the salt is read from an open store, and c's row is written while it is
  // closed.
  const Hash256 box_c = box(c);
  raw({{box(a), envelope_of(40, 1), T0, T0 + 1'000}, {box(b), envelope_of(40, 2), T0, T0 + 1'000}});
  close();
  {
    auto db = sqlite::Database::open(path());
    ASSERT_TRUE(db.ok());
    // Sequence 2 is b's row. Deleting it outright leaves one item, so b's later deposit fits under
    // the cap of 2; a tombstone would still count.
    ASSERT_TRUE(db->exec("DELETE FROM items WHERE seq = 2").ok());
  }
  open(l);
  fetch({proof(a)}, 0, T0);
  ASSERT_EQ(post(box(b), envelope_of(40, 3), T0 + 1), O::Stored);
  fetch({proof(b)}, 0, T0 + 1);
  ASSERT_EQ(totals(*store).fetch_records, 2u);
  // Room for c's record: a's, the oldest, goes. But the store is full, so c needs a row first.
  close();
  // A direct write is not held to the cap, so the file now has three items against a limit of 2.
  write_raw_rows(path(), {{box_c, envelope_of(40, 4), T0, T0 + 1'000}});
  open(l);
  fetch({proof(c)}, 0, T0 + 2);
  EXPECT_EQ(totals(*store).fetch_records, 2u);
  EXPECT_EQ(fetched_at(box(a)), -1);
  EXPECT_EQ(fetched_at(box(c)), static_cast<std::int64_t>(T0 + 2));
}

TEST_F(Fetch, RemovalMakesTombstonesOnce) {
  const Owner o = owner(1);
  ASSERT_EQ(post(box(o), envelope_of(300, 0)), O::Stored);
  ASSERT_EQ(post(box(o), envelope_of(200, 1)), O::Stored);
  // The same hash twice and one that was never stored: only the first mention removes anything, so
  // the count is 1.
  const Hash256 both[] = {hash_envelope(envelope_of(300, 0)), hash_envelope(envelope_of(300, 0)),
                          hash_envelope(envelope_of(999, 7))};
  EXPECT_EQ(remove_relay_items(*store, proof(o), HANDSHAKE, both).value(), 1u);
  EXPECT_EQ(remove_relay_items(*store, proof(o), HANDSHAKE, both).value(), 0u);
  // The tombstone still counts as an item but gives back its 300 bytes, and removing makes no
  // fetch record.
  EXPECT_EQ(totals(*store), (Totals{2, 200, 0}));
  EXPECT_EQ(file_totals(*store), totals(*store));
  // A zero signature is no proof, whatever its key.
  OwnerProof none;
  none.key = o.key;
  const Hash256 other[] = {hash_envelope(envelope_of(200, 1))};
  EXPECT_EQ(remove_relay_items(*store, none, HANDSHAKE, other).value(), 0u);
  EXPECT_EQ(totals(*store).bytes, 200u);
}

TEST_F(Fetch, RemovalTakesTheFirstFiveHundredHashes) {
  const Owner o = owner(1);
  std::vector<RawRow> rows;
  std::vector<Hash256> hashes;
  for (int i = 0; i < 501; ++i) {
    rows.push_back({box(o), envelope_of(40, i), T0, T0 + 1'000});
    hashes.push_back(hash_envelope(envelope_of(40, i)));
  }
  raw(rows);
  EXPECT_EQ(remove_relay_items(*store, proof(o), HANDSHAKE, hashes).value(), 500u);
  // The 501st hash is not looked at, so its item keeps its 40 bytes while the other 500 rows are
  // tombstones of size 0.
  EXPECT_EQ(totals(*store), (Totals{501, 40, 0}));
}

TEST_F(Fetch, StatusOfAnIdleStore) {
  RelayLimits l = relay_limits(18);
  open(l);
  const RelayStatusRecord s = relay_status(*store, HANDSHAKE);
  EXPECT_EQ(s.relay_salt, store->salt());
  EXPECT_EQ(s.session_value, HANDSHAKE);
  // With no deposits counted, the work asked for is just the configured floor.
  EXPECT_EQ(s.stamp_bits, 18u);
  EXPECT_EQ(s.largest_envelope, 21'504u);
  EXPECT_EQ(s.retention, l.retention_secs);
}

TEST_F(Fetch, StatusReadsTheRingWithoutRollingIt) {
  RelayLimits l = relay_limits();
  // With a baseline of 1, two deposits are enough to raise the stamp from 0 bits to 1.
  l.baseline_deposits = 1;
  l.sender_deposits_per_window = 1'000;
  open(l);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(post(filled_hash(i), envelope_of(40, i)), O::Stored);
  EXPECT_EQ(relay_status(*store, HANDSHAKE).stamp_bits, 1u);
  // An hour later, with nothing rolled, the old minute still shows.
  EXPECT_EQ(relay_status(*store, HANDSHAKE).stamp_bits, 1u);
  {
    MutexLock lock(store->mutex());
    // Status is given no time and so cannot age the ring. Only this call drops the old minute, and
    // it needs the lock because the ring is shared state.
    roll_ring(store->state().ring, T0 + 3'600);
  }
  EXPECT_EQ(relay_status(*store, HANDSHAKE).stamp_bits, 0u);
}

}  // namespace
}  // namespace qmar
