#include "relay/deposit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "relay/tests/relay_fixture.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

using namespace test;
using O = RelayOutcome;

const Hash256 MAILBOX = filled_hash(0x4d);

Hash256 chat_room(std::uint8_t n) { return derive_chat_room_id(REGTEST_NUMBER, n); }
Hash256 swap_room(std::uint8_t n) { return derive_swap_room_id(REGTEST_NUMBER, n); }

class Deposit : public RelayTest {
 protected:
  // A mailbox deposit whose stamp has exactly the bits given.
  RelayOutcome post(const Hash256& to, const Bytes& envelope, std::uint32_t bits = 0, std::uint64_t now = T0,
                    const IpAddress& from = ipv4(192, 0, 2, 7)) {
    return deposit_envelope(*store, from, to, envelope, mine(to, envelope, bits, bits), now);
  }
};

TEST_F(Deposit, EnvelopeSizesByKind) {
  open();
  struct Case {
    Hash256 to;
    std::size_t size;
    RelayOutcome outcome;
  };
  const std::string long_text(2'000, 'a');
  const Case cases[] = {
      {MAILBOX, 31, O::BadSize},          {MAILBOX, 32, O::Stored},           {MAILBOX, 21'504, O::Stored},
      {MAILBOX, 21'505, O::BadSize},      {chat_room(1), 2'113, O::BadSize}, {chat_room(1), 31, O::BadSize},
      {swap_room(0), 513, O::BadSize},   {swap_room(0), 31, O::BadSize},
  };
  std::uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size));
    EXPECT_EQ(post(c.to, envelope_of(c.size, n), 4, T0, sender(n)), c.outcome);
    ++n;
  }
}

TEST_F(Deposit, StampStrengthByKind) {
  open(relay_limits(18));
  // A mailbox envelope needs the configured 18 bits, or 20 when it begins 1, 0.
  EXPECT_EQ(post(MAILBOX, envelope_of(100, 1), 17), O::StampTooWeak);
  EXPECT_EQ(post(MAILBOX, envelope_of(100, 2), 18), O::Stored);
  Bytes marked = envelope_of(100, 3);
  marked[0] = 1;
  marked[1] = 0;
  EXPECT_EQ(post(MAILBOX, marked, 19), O::StampTooWeak);
  EXPECT_EQ(post(MAILBOX, marked, 20), O::Stored);
  // A room post needs 22; a 21-bit stamp is refused before its signature is looked at,
  // so it costs the sender nothing.
  const Bytes bad_signature = [] {
    Bytes b = chat_post(1, "hello", T0);
    b.back() ^= 1;
    return b;
  }();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(post(chat_room(1), bad_signature, 21), O::StampTooWeak);
  EXPECT_EQ(post(chat_room(1), chat_post(1, "hello", T0), 22), O::Stored);
}

TEST_F(Deposit, AFullStoreCapsTheRoomStampAtTwentyFour) {
  RelayLimits l = relay_limits(22);
  l.max_total_items = 4;
  open(l);
  close();
  std::vector<RawRow> rows;
  for (int i = 0; i < 3; ++i) rows.push_back({filled_hash(1), envelope_of(40, i), T0, T0 + 1'000});
  write_raw_rows(path(), rows);
  open(l);  // at 75 % of the items: 4 more bits, 22 + 4 + 4 would be 30
  EXPECT_EQ(post(chat_room(1), chat_post(1, "full", T0), 23), O::StampTooWeak);
  EXPECT_EQ(post(chat_room(1), chat_post(1, "full", T0), 24), O::Stored);
}

TEST_F(Deposit, TheHundredAndTwentyFirstDepositOfASenderIsRateLimited) {
  open();
  for (int i = 0; i < 120; ++i) ASSERT_EQ(post(filled_hash(i), envelope_of(40, i)), O::Stored) << i;
  EXPECT_EQ(post(filled_hash(200), envelope_of(40, 200)), O::RateLimited);
  EXPECT_EQ(post(filled_hash(200), envelope_of(40, 200), 0, T0 + 60), O::Stored);
  EXPECT_EQ(totals(*store).items, 121u);
}

TEST_F(Deposit, TheSeventhRoomPostIsRateLimited) {
  open();
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(post(chat_room(1), chat_post(1, "post " + std::to_string(i), T0), 4), O::Stored) << i;
  EXPECT_EQ(post(chat_room(1), chat_post(1, "post 6", T0), 4), O::RateLimited);
  // Mailbox deposits still go through: the room budget is its own.
  EXPECT_EQ(post(MAILBOX, envelope_of(40, 1)), O::Stored);
}

// A sender over its rate is refused before its post's signature is checked: the same post
// sent again costs its sender no new stamp, and a check each time would let a peer spend the
// node's cores at the rate of its serving budget. Over the deposit rate (120 mailbox
// deposits) or the room-post rate (6 posts), a replayed post, a forged one and a new one in
// another room are all refused unchecked; in the next window a post is checked once.
TEST_F(Deposit, ASenderOverItsRateHasNoPostChecked) {
  struct Case {
    const char* name;
    int mailbox_deposits;
    int room_posts;
  };
  const Case cases[] = {
      {"over the deposit rate", 120, 0},
      {"over the room-post rate", 0, 6},
  };
  open();
  const auto checked = [this] {
    MutexLock lock(store->mutex());
    return store->state().room_posts_checked;
  };
  std::uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IpAddress from = sender(100 + n++);
    const auto room_post = [&](const Hash256& room, const Bytes& envelope, std::uint64_t now = T0) {
      return post(room, envelope, 4, now, from);
    };
    for (int i = 0; i < c.mailbox_deposits; ++i)
      ASSERT_EQ(post(filled_hash(1'000 * n + i), envelope_of(40, i), 0, T0, from), O::Stored) << i;
    const Bytes first = chat_post(1, "first " + std::to_string(n), T0);
    for (int i = 0; i < c.room_posts; ++i)
      ASSERT_EQ(room_post(chat_room(1), i == 0 ? first : chat_post(1, std::to_string(n) + " " + std::to_string(i), T0)),
                O::Stored)
          << i;
    const std::uint64_t before = checked();
    Bytes forged = chat_post(1, "forged", T0);
    forged.back() ^= 1;
    for (int i = 0; i < 50; ++i) EXPECT_EQ(room_post(chat_room(1), first), O::RateLimited);
    EXPECT_EQ(room_post(chat_room(1), forged), O::RateLimited);
    EXPECT_EQ(room_post(chat_room(2), chat_post(2, "elsewhere", T0)), O::RateLimited);
    EXPECT_EQ(checked(), before);
    EXPECT_EQ(room_post(chat_room(2), chat_post(2, "a minute on " + std::to_string(n), T0 + 60), T0 + 60), O::Stored);
    EXPECT_EQ(checked(), before + 1);
  }
}

TEST_F(Deposit, ARefusedRoomPostStillCounts) {
  open();
  Bytes forged = chat_post(1, "forged", T0);
  forged.back() ^= 1;
  EXPECT_EQ(post(chat_room(1), forged, 4), O::Rejected);
  {
    MutexLock lock(store->mutex());
    EXPECT_EQ(store->state().ring.total, 1u);
  }
  // A post to a room number the content names differently is refused the same way.
  EXPECT_EQ(post(chat_room(2), chat_post(1, "wrong room", T0), 4), O::Rejected);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post(chat_room(1), chat_post(1, std::to_string(i), T0), 4), O::Stored);
  EXPECT_EQ(post(chat_room(1), chat_post(1, "late", T0), 4), O::RateLimited);
  EXPECT_EQ(totals(*store).items, 4u);
}

TEST_F(Deposit, ARoomPostTooOldForItsRoomIsRejected) {
  open();
  const std::uint64_t retention = store->limits().retention_secs;
  EXPECT_EQ(post(chat_room(1), chat_post(1, "old", T0 - retention - 1), 4), O::Rejected);
  EXPECT_EQ(post(chat_room(1), chat_post(1, "old enough", T0 - retention), 4), O::Stored);
}

TEST_F(Deposit, ATombstoneIsADuplicateUntilItExpires) {
  open();
  const Owner o = owner(1);
  const Hash256 box = mailbox_of(o, store->salt());
  const Bytes env = envelope_of(500, 1);
  ASSERT_EQ(post(box, env), O::Stored);
  EXPECT_EQ(post(box, env), O::Duplicate);
  const Hash256 handshake = filled_hash(0xaa);
  const Hash256 hashes[] = {hash_envelope(env)};
  auto removed = remove_relay_items(*store, proof_for(o, store->salt(), handshake), handshake, hashes);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(post(box, env, 0, T0 + 10), O::Duplicate);
  const std::int64_t old_seq = query_store_int(*store, "SELECT seq FROM items");
  const std::uint64_t expiry = T0 + store->limits().retention_secs;
  EXPECT_EQ(post(box, env, 0, expiry), O::Stored);
  EXPECT_GT(query_store_int(*store, "SELECT seq FROM items"), old_seq);
  EXPECT_EQ(totals(*store), (Totals{1, 500, 0}));
  EXPECT_EQ(file_totals(*store), totals(*store));
}

TEST_F(Deposit, AnIdleMailboxIsCappedUntilItsOwnerFetches) {
  open();
  close();
  const Owner o = owner(2);
  const Hash256 salt = [&] {
    auto s = open_relay_store(path(), relay_limits(), T0);
    return s.ok() ? (*s)->salt() : Hash256{};
  }();
  const Hash256 box = mailbox_of(o, salt);
  // 1,048,000 live bytes: 1000 - 1 items would hit the item cap first, so 524 of 2,000.
  std::vector<RawRow> rows;
  for (int i = 0; i < 524; ++i) rows.push_back({box, envelope_of(2'000, i), T0, T0 + 100'000});
  write_raw_rows(path(), rows);
  open();
  EXPECT_EQ(post(box, envelope_of(1'000, 9'000)), O::MailboxFull);
  EXPECT_EQ(post(box, envelope_of(576, 9'001)), O::Stored);  // exactly 1 MiB
  const Hash256 handshake = filled_hash(0xab);
  const OwnerProof proofs[] = {proof_for(o, store->salt(), handshake)};
  ASSERT_TRUE(fetch_mailboxes(*store, proofs, handshake, 0, T0).ok());
  EXPECT_EQ(post(box, envelope_of(1'000, 9'002)), O::Stored);
  // After the fetch, the 4 MiB cap.
  EXPECT_EQ(post(box, envelope_of(21'504, 9'003), 0, T0, sender(1)), O::Stored);
  const std::uint64_t held = 524 * 2'000 + 576 + 1'000 + 21'504;
  int n = 0;
  std::uint64_t bytes = held;
  while (bytes + 21'504 <= 4'194'304) {
    ASSERT_EQ(post(box, envelope_of(21'504, 10'000 + n), 0, T0, sender(100 + n)), O::Stored);
    bytes += 21'504;
    ++n;
  }
  EXPECT_EQ(post(box, envelope_of(21'504, 20'000), 0, T0, sender(999)), O::MailboxFull);
}

TEST_F(Deposit, AMailboxTakesAThousandItems) {
  open();
  close();
  const Hash256 box = filled_hash(0x61);
  std::vector<RawRow> rows;
  for (int i = 0; i < 999; ++i) rows.push_back({box, envelope_of(40, i), T0, T0 + 100'000});
  write_raw_rows(path(), rows);
  open();
  EXPECT_EQ(post(box, envelope_of(40, 5'000)), O::Stored);
  EXPECT_EQ(post(box, envelope_of(40, 5'001)), O::MailboxFull);
}

TEST_F(Deposit, AFullRoomDropsItsOldestPost) {
  open();
  close();
  std::vector<RawRow> rows;
  for (int i = 0; i < 5'000; ++i) rows.push_back({chat_room(1), envelope_of(100, i), T0, T0 + 100'000});
  write_raw_rows(path(), rows);
  open();
  const std::int64_t oldest = query_store_int(*store, "SELECT MIN(seq) FROM items");
  EXPECT_EQ(post(chat_room(1), chat_post(1, "newest", T0), 4), O::Stored);
  EXPECT_EQ(totals(*store).items, 5'000u);
  EXPECT_EQ(query_store_int(*store, "SELECT MIN(seq) FROM items"), oldest + 1);
  EXPECT_EQ(file_totals(*store), totals(*store));
}

TEST_F(Deposit, TheOtherRoomsCanUseUpARoomsBudget) {
  RelayLimits l = relay_limits();
  l.max_total_bytes = 16 * 1'048'576;
  open(l);
  close();
  std::vector<RawRow> rows;
  // 4 MiB in the other rooms, 1 MiB in each of four: a quarter of the store, so nothing is
  // left for room 1.
  const Hash256 others[] = {chat_room(0), chat_room(2), chat_room(3), swap_room(0)};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 8; ++k) rows.push_back({others[i], envelope_of(131'072, i * 100 + k), T0, T0 + 100'000});
  write_raw_rows(path(), rows);
  open(l);
  EXPECT_EQ(post(chat_room(1), chat_post(1, "no room", T0), 4), O::RelayFull);
}

TEST_F(Deposit, AFullStoreRefusesMailboxesButARoomMayEvict) {
  RelayLimits l = relay_limits();
  l.max_total_items = 10;
  l.max_room_items = 2;
  l.baseline_deposits = 1'000'000;
  open(l);
  close();
  std::vector<RawRow> rows;
  for (int i = 0; i < 8; ++i) rows.push_back({filled_hash(5), envelope_of(40, i), T0, T0 + 100'000});
  for (int i = 0; i < 2; ++i) rows.push_back({chat_room(1), envelope_of(40, 100 + i), T0, T0 + 100'000});
  write_raw_rows(path(), rows);
  open(l);
  // At 75 % and more of the items the stamp needs 4 bits more.
  EXPECT_EQ(post(MAILBOX, envelope_of(40, 1), 4), O::RelayFull);
  EXPECT_EQ(post(chat_room(1), chat_post(1, "evicts", T0), 8), O::Stored);
  EXPECT_EQ(totals(*store).items, 10u);
  EXPECT_EQ(post(chat_room(2), chat_post(2, "cannot", T0), 8, T0, sender(1)), O::RelayFull);
}

// Removed envelopes leave tombstones of no bytes that stay until they expire, each a row
// of the file all the same: they are charged a row's cost against the store's bytes, so a
// stranger depositing and removing can't grow the file past the operator's size.
TEST_F(Deposit, TombstonesCountAgainstTheStoresBytes) {
  RelayLimits l = relay_limits();
  l.max_total_bytes = 100 * RELAY_ROW_OVERHEAD;
  const std::pair<int, O> cases[] = {{0, O::Stored}, {90, O::Stored}, {99, O::RelayFull}, {150, O::RelayFull}};
  for (const auto& [tombstones, want] : cases) {
    SCOPED_TRACE(tombstones);
    std::filesystem::remove(path());
    open(l);
    close();
    std::vector<RawRow> rows;
    for (int i = 0; i < tombstones; ++i)
      rows.push_back({filled_hash(static_cast<std::uint8_t>(i)), {}, T0, T0 + 100'000});
    write_raw_rows(path(), rows);
    open(l);
    EXPECT_EQ(totals(*store).bytes, 0u);
    EXPECT_EQ(post(MAILBOX, envelope_of(40, 1), 4), want);
    EXPECT_EQ(post(chat_room(1), chat_post(1, "a post", T0), 8), want);
    close();
  }
}

TEST_F(Deposit, AnUndecodableSwapPostIsRejectedButCounted) {
  open();
  EXPECT_EQ(post(swap_room(2), envelope_of(100, 1), 4), O::Rejected);
  EXPECT_EQ(totals(*store).items, 0u);
  MutexLock lock(store->mutex());
  EXPECT_EQ(store->state().ring.total, 1u);
}

TEST_F(Deposit, WithoutANetworkEveryIdIsAMailbox) {
  RelayLimits l = relay_limits();
  l.network.reset();
  open(l);
  EXPECT_EQ(classify_relay_id(l, chat_room(1)).kind, RelayIdKind::Kind::Mailbox);
  EXPECT_EQ(post(chat_room(1), envelope_of(3'000, 1)), O::Stored);
  EXPECT_EQ(classify_relay_id(relay_limits(), swap_room(2)).kind, RelayIdKind::Kind::SwapRoom);
  EXPECT_EQ(classify_relay_id(relay_limits(), swap_room(2)).room, 2u);
}

TEST_F(Deposit, ADatabaseFailureIsAStoreFailureAndLeavesTheTotals) {
  open();
  ASSERT_EQ(post(MAILBOX, envelope_of(40, 1)), O::Stored);
  {
    MutexLock lock(store->mutex());
    ASSERT_TRUE(store->state().db.exec("DROP INDEX items_live; ALTER TABLE items RENAME TO gone;").ok());
  }
  const Totals before = totals(*store);
  EXPECT_EQ(post(MAILBOX, envelope_of(40, 2)), O::StoreFailure);
  EXPECT_EQ(post(chat_room(1), chat_post(1, "x", T0), 4), O::StoreFailure);
  EXPECT_EQ(totals(*store), before);
  MutexLock lock(store->mutex());
  EXPECT_FALSE(store->state().db.in_transaction());
}

}  // namespace
}  // namespace qmar
