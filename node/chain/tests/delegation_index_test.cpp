/*
 * Checks how delegation records are read and changed through sessions that lie over a store and a
 * set of pending changes. A read takes the pending value if there is one and the stored one
 * otherwise; a write goes into the pending changes, and the store sees it only when those are
 * turned into operations and committed. A session ends either by finishing, which gives the net
 * changes with their before and after values, or by rolling back. Reads do not report failures
 * themselves: the session keeps the first one and its end returns it. The last test runs random
 * sessions over every store factory and compares full readings forward and backward.
 */
#include "node/chain/delegation_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "node/chain/memory_store.h"
#include "node/chain/tests/delegation_fixture.h"
#include "node/chain/tests/store_factories.h"

namespace qmar::chain {
namespace {

using namespace qmar::chain::test;

// The change set compares what a key was at the session's start with what it is at the end, so
// writes that cancel out leave no trace in it. The pending changes make no such comparison and
// keep an item for each key written.
TEST(DelegationIndex, SessionWithoutWritesOrWithNoNetChangeGivesEmptySet) {
  MemoryStore store;
  put_raw(store, helper_node_key(node_key(1)), node_bytes(node_record(4)));
  put_raw(store, registry_meta_key(), [] {
    Encoder e;
    encode_registry_meta(RegistryMeta{20'000'000'000, 3}, e);
    return std::move(e).take();
  }());

  DelegationChanges changes;
  {
    DelegationSession s(store, changes);
    auto set = finish_delegation_session(std::move(s));
    ASSERT_TRUE(set.ok());
    EXPECT_TRUE(set->empty());
  }
  {
    DelegationSession s(store, changes);
    s.set_helper_node(node_key(1), node_record(9));
    s.set_helper_node(node_key(1), node_record(4));  // back to what it was
    // The value is equal to the stored one, yet writing it marks the counters as pending, which is
    // where the third operation below comes from.
    s.set_registry_meta(s.get_registry_meta());      // the current counters
    s.set_tomb(node_key(7), 3);
    s.set_tomb(node_key(7), std::nullopt);  // created and removed again: absent both sides
    auto set = finish_delegation_session(std::move(s));
    ASSERT_TRUE(set.ok());
    EXPECT_TRUE(set->empty());
  }
  // The pending changes still hold every write, so the commit writes them (unchanged).
  EXPECT_EQ(changes.nodes.size(), 1u);
  // The key is present with an empty value, which means a pending deletion. A key missing from the
  // map would mean that the store decides.
  ASSERT_TRUE(changes.tombs.contains(node_key(7)));
  EXPECT_FALSE(changes.tombs.at(node_key(7)).has_value());
  std::vector<StoreOp> ops;
  write_delegation_changes(std::move(changes), ops);
  EXPECT_EQ(ops.size(), 3u);  // node put, tomb delete, meta put
}

// Both keys are stored and also pending as deleted, so an answer taken from the store would show
// up as a record.
TEST(DelegationIndex, PendingDeletionHidesStoredRecordWithoutReadingTheStore) {
  MemoryStore store;
  put_raw(store, helper_node_key(node_key(1)), node_bytes(node_record(1)));
  put_raw(store, delegation_entry_key(stake_at(3, 0)), entry_bytes(entry_to(1, node_key(1))));
  DelegationChanges changes;
  changes.nodes[node_key(1)] = std::nullopt;
  changes.entries[stake_at(3, 0)] = std::nullopt;

  DelegationSession s(store, changes);
  EXPECT_TRUE(s.list_helper_nodes().empty());
  EXPECT_TRUE(s.list_delegation_entries().empty());
  // Set only now because the lists above do need the store; from here on the pending changes alone
  // must give the answers. The clean finish at the end proves that no failed read was swallowed.
  store.data()->fail_get = true;  // a point read that went to the store would fail
  EXPECT_FALSE(s.get_helper_node(node_key(1)).has_value());
  EXPECT_FALSE(s.get_delegation_entry(stake_at(3, 0)).has_value());
  EXPECT_TRUE(finish_delegation_session(std::move(s)).ok());
}

// With no counters stored, a read gives the starting values, and the change set's before side
// holds those same values rather than being empty.
TEST(DelegationIndex, RegistryMetaDefaultsAndIsWrittenAsTwelveBytes) {
  MemoryStore store;
  DelegationChanges changes;
  DelegationSession s(store, changes);
  EXPECT_EQ(s.get_registry_meta(), (RegistryMeta{10'000'000'000, 0}));
  s.set_registry_meta(RegistryMeta{12'000'000'000, 2});
  auto set = finish_delegation_session(std::move(s));
  ASSERT_TRUE(set.ok());
  ASSERT_TRUE(set->meta_change.has_value());
  EXPECT_EQ(set->meta_change->before, (RegistryMeta{10'000'000'000, 0}));
  EXPECT_EQ(set->meta_change->after, (RegistryMeta{12'000'000'000, 2}));
  // The session is over, but what it wrote lives on in the changes it was given, and these are
  // what gets committed.
  commit(store, std::move(changes));
  auto stored = store.store_get(ColumnFamily::delegation, registry_meta_key());
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // A total of 8 bytes and a count of 4 make the twelve; the point read table below shows that
  // eleven and thirteen are both refused.
  EXPECT_EQ((*stored)->size(), REGISTRY_META_SIZE);
}

// Output indexes 2, 7 and 256 tell number order from a plain byte order: with the low byte first,
// 256 is 00 01 00 00 and would come before 2, which is 02 00 00 00.
TEST(DelegationIndex, ListsOrderOutputIndexAsNumberAndMergePending) {
  MemoryStore store;
  put_raw(store, delegation_entry_key(stake_at(3, 256)), entry_bytes(entry_to(1, std::nullopt)));
  put_raw(store, delegation_entry_key(stake_at(3, 2)), entry_bytes(entry_to(2, std::nullopt)));
  put_raw(store, delegation_entry_key(stake_at(4, 0)), entry_bytes(entry_to(3, std::nullopt)));
  DelegationChanges changes;
  DelegationSession s(store, changes);
  s.set_delegation_entry(stake_at(3, 7), entry_to(9, std::nullopt));
  // Hides the stored record at (4, 0), so the list has the three stored entries, plus the pending
  // one at index 7, less this one.
  s.set_delegation_entry(stake_at(4, 0), std::nullopt);
  auto list = s.list_delegation_entries();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].first, stake_at(3, 2));
  EXPECT_EQ(list[1].first, stake_at(3, 7));
  EXPECT_EQ(list[2].first, stake_at(3, 256));
  // A later write shows in a later list of the same session, over the one loaded index.
  auto index = s.load_delegation_index();
  s.set_delegation_entry(stake_at(3, 2), std::nullopt);
  EXPECT_EQ(s.list_delegation_entries().size(), 2u);
  EXPECT_EQ(s.load_delegation_index(), index);
  // Still the three stored entries, including the two now pending as deleted. Lists merge the
  // pending changes over the index each time instead of editing it.
  EXPECT_EQ(index->entries.size(), 3u);  // the loaded index never changes
}

// A column with damaged records: the whole load fails with the word of the first one met in
// key order; records of other kinds and an empty key are skipped.
struct LoadCase {
  const char* name;
  // Written one by one in this order, though the load meets them in key order.
  std::vector<std::pair<Bytes, Bytes>> records;
  std::string error;  // empty: loads
};

// The size leaves out the kind byte. An entry key is 37 bytes in all, so a rest of 36 is right,
// and the table tries 35 and 37.
Bytes with_kind(std::uint8_t kind, std::size_t rest_size) {
  Bytes key(1 + rest_size, 0x11);
  key[0] = kind;
  return key;
}

// Each kind has its own words for a bad key and for a bad value, and a damaged key is reported
// before its value is looked at.
TEST(DelegationIndex, LoadFailureWordsTable) {
  // Sound values for the cases with a damaged key, so that the key's size is the only thing wrong
  // there.
  const Bytes node = node_bytes(node_record(1));
  const Bytes entry = entry_bytes(entry_to(1, std::nullopt));
  // In the case with two damaged records the tomb is listed first, but the entry is reported: its
  // key starts with 'e', which sorts before 't'. The damaged counters in the last case do no harm
  // because the load passes over them; only a point read decodes them.
  const std::vector<LoadCase> cases = {
      {"tomb of five bytes", {{tomb_key(node_key(1)), Bytes(5, 0)}}, "corrupt delegation tomb"},
      {"tomb of three bytes", {{tomb_key(node_key(1)), Bytes(3, 0)}}, "corrupt delegation tomb"},
      {"node key of 32 bytes", {{with_kind('n', 32), node}}, "corrupt delegation node key"},
      {"tomb key of 32 bytes", {{with_kind('t', 32), u32_bytes(1)}}, "corrupt delegation tomb key"},
      {"entry key of 35 bytes", {{with_kind('e', 35), entry}}, "corrupt delegation entry key"},
      {"entry key of 37 bytes", {{with_kind('e', 37), entry}}, "corrupt delegation entry key"},
      {"bad entry", {{delegation_entry_key(stake_at(1, 0)), Bytes(71, 7)}}, "corrupt delegation entry"},
      {"entry with a trailing byte",
       {{delegation_entry_key(stake_at(1, 0)), [&] { Bytes b = entry; b.push_back(0); return b; }()}},
       "corrupt delegation entry"},
      {"bad node", {{helper_node_key(node_key(1)), Bytes(10, 0)}}, "corrupt delegation node"},
      {"bad key checked before its value", {{with_kind('n', 32), Bytes(3, 0)}}, "corrupt delegation node key"},
      {"damaged entry and damaged tomb",
       {{tomb_key(node_key(1)), Bytes(5, 0)}, {delegation_entry_key(stake_at(1, 0)), Bytes(2, 0)}},
       "corrupt delegation entry"},
      {"other kinds, meta and the empty key are skipped",
       {{Bytes{}, Bytes{1}}, {Bytes{'z', 1}, Bytes{}}, {registry_meta_key(), Bytes(3, 0)}, {Bytes{'m', 1}, Bytes{}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    for (const auto& [k, v] : c.records) put_raw(store, k, v);
    DelegationChanges changes;
    DelegationSession s(store, changes);
    auto index = s.load_delegation_index();
    // Holds for the failing cases and for the one that loads: a failed load still gives an index
    // that can be used, just an empty one. The failure itself comes out when the session is
    // finished.
    EXPECT_TRUE(index->nodes.empty() && index->entries.empty() && index->tombs.empty());
    auto end = finish_delegation_session(std::move(s));
    if (c.error.empty()) {
      EXPECT_TRUE(end.ok());
    } else {
      ASSERT_FALSE(end.ok());
      EXPECT_EQ(end.error().text(), c.error);
    }
  }
}

// Point reads of damaged values: the codec's text inside "corrupt delegation state: {}".
TEST(DelegationIndex, PointReadFailureTextsTable) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes value;
    // Runs one read and expects the answer for an absent record, since that is what a failed read
    // gives.
    std::function<void(DelegationSession&)> read;
    std::string error;
  };
  // A sound entry with one byte changed, so its length is right and decoding gets as far as the
  // pending kind.
  Bytes bad_pending = entry_bytes(entry_to(1, std::nullopt));
  bad_pending[37] = 3;  // pending kind above 2
  const std::vector<Case> cases = {
      {"tomb of five bytes", tomb_key(node_key(1)), Bytes(5, 0),
       [](DelegationSession& s) { EXPECT_FALSE(s.get_tomb(node_key(1))); },
       "corrupt delegation state: trailing bytes after value"},
      {"tomb of three bytes", tomb_key(node_key(1)), Bytes(3, 0),
       [](DelegationSession& s) { EXPECT_FALSE(s.get_tomb(node_key(1))); },
       "corrupt delegation state: unexpected end of input"},
      {"entry with a bad pending kind", delegation_entry_key(stake_at(1, 0)), bad_pending,
       [](DelegationSession& s) { EXPECT_FALSE(s.get_delegation_entry(stake_at(1, 0))); },
       "corrupt delegation state: invalid value: bad pending delegation"},
      {"meta of eleven bytes", registry_meta_key(), Bytes(11, 0),
       [](DelegationSession& s) { EXPECT_EQ(s.get_registry_meta(), RegistryMeta{}); },
       "corrupt delegation state: unexpected end of input"},
      {"meta of thirteen bytes", registry_meta_key(), Bytes(13, 0),
       [](DelegationSession& s) { EXPECT_EQ(s.get_registry_meta(), RegistryMeta{}); },
       "corrupt delegation state: trailing bytes after value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    put_raw(store, c.key, c.value);
    DelegationChanges changes;
    DelegationSession s(store, changes);
    c.read(s);
    // Rolling back reports a failed read just as finishing does, even though these sessions wrote
    // nothing. For the counters this is the only sign of trouble, as the value returned equals the
    // default for a missing record.
    auto end = roll_back_delegation_session(std::move(s));
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().text(), c.error);
  }
}

// One damaged tomb fails the load for all kinds, so the sound stored node drops out of the lists
// too. Point reads do not depend on the index and still find it.
TEST(DelegationIndex, FailedLoadLeavesPendingListsAndStoreReadsAndKeepsFirstError) {
  MemoryStore store;
  put_raw(store, helper_node_key(node_key(1)), node_bytes(node_record(5)));
  put_raw(store, tomb_key(node_key(2)), Bytes(5, 0));
  DelegationChanges changes;
  // Pending before the session starts, so it does not need the failed load to be listed.
  changes.nodes[node_key(3)] = node_record(1);
  DelegationSession s(store, changes);
  auto nodes = s.list_helper_nodes();
  ASSERT_EQ(nodes.size(), 1u);  // the pending one only
  EXPECT_EQ(nodes[0].first, node_key(3));
  EXPECT_EQ(s.get_helper_node(node_key(1)), node_record(5));  // still read from the store
  store.data()->fail_get = true;
  // Node 4 is neither pending nor stored, so the read has to go to the store and fails there. The
  // load's error came first and stays.
  EXPECT_FALSE(s.get_helper_node(node_key(4)).has_value());  // second failure, dropped
  EXPECT_EQ(s.first_error(), std::optional<std::string>("corrupt delegation tomb"));
  auto end = finish_delegation_session(std::move(s));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text(), "corrupt delegation tomb");
}

// A read that fails after some records were loaded leaves the index empty, not part-filled.
TEST(DelegationIndex, ALoadThatFailsPartWayLoadsNothing) {
  MemoryStore store;
  put_raw(store, helper_node_key(node_key(1)), node_bytes(node_record(4)));
  put_raw(store, helper_node_key(node_key(2)), node_bytes(node_record(5)));
  store.data()->fail_scan_at = 2;
  DelegationChanges changes;
  DelegationSession s(store, changes);
  auto index = s.load_delegation_index();
  EXPECT_TRUE(index->nodes.empty()) << index->nodes.size() << " nodes loaded before the failure";
  auto end = finish_delegation_session(std::move(s));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text(), "injected iteration failure");
}

// Errors from the store are passed on word for word, without the "corrupt delegation state" prefix
// that damaged values get.
TEST(DelegationIndex, StoreFailuresKeepTheStoresText) {
  MemoryStore store;
  store.data()->fail_iterate = true;
  DelegationChanges changes;
  DelegationSession s(store, changes);
  EXPECT_TRUE(s.list_tombs().empty());
  store.data()->fail_get = true;
  // This read fails as well, but the earlier iteration failure is the one that finishing returns.
  EXPECT_EQ(s.get_registry_meta(), RegistryMeta{});
  auto end = finish_delegation_session(std::move(s));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text(), "injected iteration failure");

  // A new session starts with no error of its own, so it reports the read failure and not the
  // iteration failure of the session before it.
  DelegationSession t(store, changes);
  t.set_tomb(node_key(1), 4);  // its before-image read fails
  auto rolled = roll_back_delegation_session(std::move(t));
  ASSERT_FALSE(rolled.ok());
  EXPECT_EQ(rolled.error().text(), "injected read failure");
  // The write went into the pending changes although the old value could not be read. With a
  // before-image missing, the rollback gives up as a whole, so after a failed rollback the pending
  // changes still hold the session's writes.
  EXPECT_EQ(changes.tombs.at(node_key(1)), std::optional<std::uint32_t>(4));  // nothing restored
}

// The session changes a stored record, an absent one, a pending one and the counters, and a second
// session then reads each of them. The check is on answers, not on the pending maps being
// identical.
TEST(DelegationIndex, RollBackAnswersEveryReadAsBefore) {
  MemoryStore store;
  put_raw(store, helper_node_key(node_key(1)), node_bytes(node_record(5)));
  put_raw(store, tomb_key(node_key(2)), u32_bytes(8));
  DelegationChanges changes;
  // Pending from before the session and not in the store. The rollback must bring back this value,
  // not delete the key or fall through to the store.
  changes.entries[stake_at(9, 1)] = entry_to(2, node_key(1));

  DelegationSession s(store, changes);
  s.set_helper_node(node_key(1), std::nullopt);
  s.set_helper_node(node_key(6), node_record(1));
  s.set_tomb(node_key(2), std::nullopt);
  s.set_delegation_entry(stake_at(9, 1), entry_to(3, std::nullopt));
  s.set_registry_meta(RegistryMeta{1, 1});
  ASSERT_TRUE(roll_back_delegation_session(std::move(s)).ok());

  DelegationSession r(store, changes);
  EXPECT_EQ(r.get_helper_node(node_key(1)), node_record(5));
  EXPECT_FALSE(r.get_helper_node(node_key(6)).has_value());
  EXPECT_EQ(r.get_tomb(node_key(2)), std::optional<std::uint32_t>(8));
  EXPECT_EQ(r.get_delegation_entry(stake_at(9, 1)), entry_to(2, node_key(1)));
  EXPECT_EQ(r.get_registry_meta(), RegistryMeta{});
  EXPECT_EQ(r.list_helper_nodes().size(), 1u);
  EXPECT_TRUE(finish_delegation_session(std::move(r)).ok());
}

// The commit's operations for a fixed set of pending changes, in the fixed order: node
// records, delegation entries, tombs, each in key order, then the counters.
TEST(DelegationIndex, WriteOpsComeInTheFixedOrder) {
  DelegationChanges changes;
  changes.meta = RegistryMeta{15'000'000'000, 4};
  changes.tombs[node_key(9)] = 7;
  changes.tombs[node_key(8)] = std::nullopt;
  changes.entries[stake_at(2, 256)] = entry_to(1, node_key(1));
  changes.entries[stake_at(2, 2)] = std::nullopt;
  changes.entries[stake_at(1, 9)] = entry_to(4, std::nullopt);
  changes.nodes[node_key(5)] = node_record(2);
  changes.nodes[node_key(4)] = std::nullopt;

  std::vector<StoreOp> ops;
  // An operation already in the list must stay in front, so the wanted operations start at index
  // 1.
  ops.push_back(put_op(ColumnFamily::meta, Bytes{'x'}, Bytes{}));  // ops are appended
  write_delegation_changes(std::move(changes), ops);

  struct Want {
    bool put;
    Bytes key;
    Bytes value;
  };
  Bytes meta;
  {
    Encoder e;
    encode_registry_meta(RegistryMeta{15'000'000'000, 4}, e);
    meta = std::move(e).take();
  }
  // Within the entries the transaction id counts first and then the index as a number: (1, 9), (2,
  // 2), (2, 256). Deletions stand at their key's place among the puts.
  const std::vector<Want> want = {
      {false, helper_node_key(node_key(4)), {}},
      {true, helper_node_key(node_key(5)), node_bytes(node_record(2))},
      {true, delegation_entry_key(stake_at(1, 9)), entry_bytes(entry_to(4, std::nullopt))},
      {false, delegation_entry_key(stake_at(2, 2)), {}},
      {true, delegation_entry_key(stake_at(2, 256)), entry_bytes(entry_to(1, node_key(1)))},
      {false, tomb_key(node_key(8)), {}},
      {true, tomb_key(node_key(9)), u32_bytes(7)},
      {true, registry_meta_key(), meta},
  };
  ASSERT_EQ(ops.size(), want.size() + 1);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const StoreOp& op = ops[i + 1];
    if (want[i].put) {
      const auto* put = std::get_if<StorePut>(&op);
      ASSERT_NE(put, nullptr);
      EXPECT_EQ(put->column, ColumnFamily::delegation);
      EXPECT_EQ(put->key, want[i].key);
      EXPECT_EQ(put->value, want[i].value);
    } else {
      const auto* del = std::get_if<StoreDelete>(&op);
      ASSERT_NE(del, nullptr);
      EXPECT_EQ(del->column, ColumnFamily::delegation);
      EXPECT_EQ(del->key, want[i].key);
    }
  }
  EXPECT_EQ(std::get<StorePut>(ops.back()).value.size(), REGISTRY_META_SIZE);
  // Index 3 is the third wanted operation, the entry at (1, 9). Its key is the kind byte, 32 bytes
  // of transaction id and 4 of index.
  EXPECT_EQ(std::get<StorePut>(ops[3]).key.size(), 37u);
  EXPECT_EQ(std::get<StorePut>(ops[3]).value.size(), DELEGATION_ENTRY_SIZE);

  std::vector<StoreOp> none;
  // Counters that were never set give no operation, so an empty set of changes writes nothing at
  // all.
  write_delegation_changes(DelegationChanges{}, none);
  EXPECT_TRUE(none.empty());
}

// ---- Random sessions forward, then backward ----

class DelegationRoundTrip : public ::testing::TestWithParam<StoreFactory> {};

// Keys from small universes, so sessions touch the same keys again and again.
struct Universe {
  // A reference, so keys, values and the test's own choices all draw from one seeded sequence.
  std::mt19937_64& rng;
  // Keys 1 to 6 here, and for stakes the ids 1 to 3 with indexes 0, 127 and 254. The loops in
  // picture() go through exactly these; a key added here but not there would change without the
  // point reads noticing.
  PublicKey33 key() { return node_key(static_cast<std::uint8_t>(1 + rng() % 6)); }
  OutPoint stake() { return stake_at(static_cast<std::uint8_t>(1 + rng() % 3), static_cast<std::uint32_t>(rng() % 3 * 127)); }
  std::optional<HelperNodeRecord> node() {
    // An empty result is a deletion. The few possible values also make it likely that a write
    // repeats what is already there.
    if (rng() % 4 == 0) return std::nullopt;
    HelperNodeRecord r = node_record(static_cast<std::uint32_t>(rng() % 4));
    r.seats = static_cast<std::uint32_t>(rng() % 3);
    if (rng() % 3 == 0) r.pending_commission = PendingCommission{50, rng() % 100};
    return r;
  }
  std::optional<DelegationEntry> entry() {
    if (rng() % 4 == 0) return std::nullopt;
    DelegationEntry e = entry_to(static_cast<std::uint32_t>(rng() % 3), std::nullopt);
    if (rng() % 2) e.node = key();
    if (rng() % 3 == 0) {
      e.pending = PendingKind::Delegate;
      e.pending_key = key();
    }
    return e;
  }
  std::optional<std::uint32_t> tomb() {
    if (rng() % 3 == 0) return std::nullopt;
    // Zero is a possible value and must stay distinct from an absent tomb.
    return static_cast<std::uint32_t>(rng() % 3);
  }
  RegistryMeta meta() { return RegistryMeta{10'000'000'000 + rng() % 2, static_cast<std::uint32_t>(rng() % 2)}; }
};

// Every key of the universes as one session reads it.
struct Picture {
  // Absent keys are held as empty values, so a record that wrongly appears makes two pictures
  // differ just like one that is lost or changed.
  std::map<PublicKey33, std::optional<HelperNodeRecord>> nodes;
  std::map<OutPoint, std::optional<DelegationEntry>> entries;
  std::map<PublicKey33, std::optional<std::uint32_t>> tombs;
  RegistryMeta meta;
  // Lists come from the loaded index merged with the pending changes, while the maps above come
  // from point reads. Keeping both catches a change that reaches only one of the two paths.
  std::vector<std::pair<PublicKey33, HelperNodeRecord>> node_list;
  std::vector<std::pair<OutPoint, DelegationEntry>> entry_list;
  std::vector<std::pair<PublicKey33, std::uint32_t>> tomb_list;
  friend bool operator==(const Picture&, const Picture&) = default;
};

Picture picture(const ChainStore& store, const DelegationChanges& pending) {
  // A session works on the changes it is given, so it gets a copy and the caller's set stays as it
  // was.
  DelegationChanges copy = pending;
  DelegationSession s(store, copy);
  Picture p;
  for (std::uint8_t k = 1; k <= 6; ++k) {
    p.nodes[node_key(k)] = s.get_helper_node(node_key(k));
    p.tombs[node_key(k)] = s.get_tomb(node_key(k));
  }
  for (std::uint8_t t = 1; t <= 3; ++t)
    for (std::uint32_t i : {0u, 127u, 254u}) p.entries[stake_at(t, i)] = s.get_delegation_entry(stake_at(t, i));
  p.meta = s.get_registry_meta();
  p.node_list = s.list_helper_nodes();
  p.entry_list = s.list_delegation_entries();
  p.tomb_list = s.list_tombs();
  // ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in a
  // function that returns one.
  if (!finish_delegation_session(std::move(s)).ok()) ADD_FAILURE() << "picture session failed";
  return p;
}

TEST_P(DelegationRoundTrip, RandomSessionsForwardThenBackwardRestoreEveryKey) {
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    // Each round depends on its seed, which the trace above prints when a check fails.
    std::mt19937_64 rng(seed);
    Universe u{rng};
    auto store = GetParam().make();
    // A stored column to start from.
    {
      DelegationChanges start;
      DelegationSession s(*store, start);
      for (int i = 0; i < 8; ++i) {
        s.set_helper_node(u.key(), u.node());
        s.set_delegation_entry(u.stake(), u.entry());
        s.set_tomb(u.key(), u.tomb());
      }
      if (rng() % 2) s.set_registry_meta(u.meta());
      ASSERT_TRUE(finish_delegation_session(std::move(s)).ok());
      commit(*store, std::move(start));
    }
    // With nothing pending, this is the state of the store alone, to which the last check must
    // return.
    const Picture before = picture(*store, {});

    // One tip update: several sessions one after another over one set of pending changes,
    // some rolled back as a refused transaction would be.
    DelegationChanges pending;
    std::vector<DelegationChangeSet> sets;
    std::vector<Picture> after_each;
    const int sessions = 1 + static_cast<int>(rng() % 6);
    for (int n = 0; n < sessions; ++n) {
      DelegationSession s(*store, pending);
      const int writes = static_cast<int>(rng() % 10);
      for (int w = 0; w < writes; ++w) {
        switch (rng() % 6) {
          case 0: s.set_helper_node(u.key(), u.node()); break;
          case 1: s.set_delegation_entry(u.stake(), u.entry()); break;
          case 2: s.set_tomb(u.key(), u.tomb()); break;
          case 3: s.set_registry_meta(u.meta()); break;
          // Loads the index in the middle of a session, so that later writes have to show over an
          // index loaded before them.
          case 4: (void)s.list_delegation_entries(); break;
          default: {  // write a key back to what the session read for it
            PublicKey33 k = u.key();
            auto was = s.get_helper_node(k);
            s.set_helper_node(k, u.node());
            s.set_helper_node(k, was);
          }
        }
      }
      if (rng() % 5 == 0) {
        // Rolled back sessions leave no picture, so the state to return to is the one after the
        // last finished session, or the stored one if none has finished yet.
        const Picture at_start = sets.empty() ? before : after_each.back();
        ASSERT_TRUE(roll_back_delegation_session(std::move(s)).ok());
        ASSERT_EQ(picture(*store, pending), at_start);
        // Nothing is added to either list, which keeps sets[i] and after_each[i] about the same
        // session.
        continue;
      }
      auto set = finish_delegation_session(std::move(s));
      ASSERT_TRUE(set.ok());
      sets.push_back(std::move(set).value());
      after_each.push_back(picture(*store, pending));
    }
    const Picture after = sets.empty() ? before : after_each.back();
    ASSERT_EQ(picture(*store, pending), after);

    // Forward again from nothing pending gives the same picture.
    {
      DelegationChanges replay;
      // The sets hold net changes only, so the replay may lack keys that were written without
      // effect. It must still read the same as the real pending changes.
      for (const auto& set : sets) apply_delegation_changes(replay, set, ChangeDirection::forward);
      ASSERT_EQ(picture(*store, replay), after);
    }

    // Commit the update, then take it back: the later set goes first.
    commit(*store, std::move(pending));
    ASSERT_EQ(picture(*store, {}), after);
    // Starts empty because the update is now in the store, and the backward steps lie over that.
    DelegationChanges undo;
    // A set's before values are those at the start of its own session. Taken in any other order,
    // an older value could be overwritten by a newer one for a key that several sessions changed.
    for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
      apply_delegation_changes(undo, *it, ChangeDirection::backward);
      // Each step back gives the picture after the session before it.
      const std::size_t earlier = static_cast<std::size_t>(sets.rend() - it) - 1;
      // With three sets, the first step has earlier = 2 and is compared with after_each[1], the
      // picture after the second session. The last step has earlier = 0 and must match the start.
      ASSERT_EQ(picture(*store, undo), earlier == 0 ? before : after_each[earlier - 1]);
    }
    commit(*store, std::move(undo));
    // Checked on the store alone, so keys that the update created must really be deleted again by
    // the commit.
    ASSERT_EQ(picture(*store, {}), before);
  }
}

// The factory's name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Stores, DelegationRoundTrip, ::testing::ValuesIn(store_factories()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qmar::chain
