// What the relay tests share: start-up's limits, a store on a temporary relay.db, stamps
// mined to a wanted strength, signed room posts, owner proofs, and rows written straight
// into the file (for states that would take thousands of commits to reach).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/hash.h"
#include "platform/ip_address.h"
#include "relay/deposit.h"
#include "relay/fetch.h"
#include "relay/relay_store.h"
#include "relay/sqlite_db.h"
#include "testing/temp_dir.h"
#include "wire/envelope.h"
#include "wire/room_post.h"

namespace qmar::test {

inline constexpr std::uint64_t T0 = 1'700'000'000;
inline constexpr std::uint8_t REGTEST_NUMBER = 2;

// The limits start-up gives a regtest relay with the default options, but with the stamp
// work that is asked of every post set to `stamp_bits`.
inline RelayLimits relay_limits(std::uint32_t stamp_bits = 0) {
  RelayLimits l;
  l.retention_secs = 30 * 86'400;
  l.max_total_bytes = 1024ull * 1'048'576;
  l.max_total_items = 4'000'000;
  l.max_mailbox_items = 1'000;
  l.max_mailbox_bytes = 4'194'304;
  l.max_idle_mailbox_bytes = 1'048'576;
  l.fetch_window_secs = 604'800;
  l.baseline_deposits = 1'000;
  l.max_room_items = 5'000;
  l.room_budget_bytes = 8'388'608;
  l.stamp_bits = stamp_bits;
  l.sender_deposits_per_window = 120;
  l.sender_room_posts_per_window = 6;
  l.network = Network::regtest;
  return l;
}

inline IpAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return IpAddress::v4({a, b, c, d});
}

// A sender of its own: no two values of n share an address or a /16.
inline IpAddress sender(std::uint32_t n) {
  return ipv4(static_cast<std::uint8_t>(10 + (n >> 16)), static_cast<std::uint8_t>(n >> 8),
              static_cast<std::uint8_t>(n), 1);
}

// The first nonce whose stamp has at least `bits` bits (and at most `at_most`).
inline std::uint64_t mine(const Hash256& relay_id, ByteSpan envelope, std::uint32_t bits,
                          std::uint32_t at_most = 256) {
  const Hash256 h = hash_envelope(envelope);
  for (std::uint64_t nonce = 0;; ++nonce) {
    const std::uint32_t got = count_stamp_bits(relay_id, h, nonce);
    if (got >= bits && got <= at_most) return nonce;
  }
}

// An envelope of `size` bytes whose content is told apart by `tag`; it never begins 1, 0.
inline Bytes envelope_of(std::size_t size, std::uint64_t tag) {
  Bytes b(size, 0xee);
  for (std::size_t i = 0; i < 8 && i + 1 < size; ++i) b[i + 1] = static_cast<std::uint8_t>(tag >> (8 * i));
  return b;
}

struct Owner {
  Ed25519Seed seed{};
  Ed25519Public key{};
};

inline Owner owner(std::uint8_t n) {
  Owner o;
  o.seed.fill(n);
  o.key = ed25519_public_key(o.seed);
  return o;
}

inline OwnerProof proof_for(const Owner& o, const Hash256& salt, const Hash256& handshake) {
  OwnerProof p;
  p.key = o.key;
  const auto message = build_relay_open_message(salt, handshake, o.key);
  p.signature = ed25519_sign(o.seed, message);
  return p;
}

inline Hash256 mailbox_of(const Owner& o, const Hash256& salt) {
  return derive_relay_id(salt, derive_mailbox_address(o.key));
}

// A fetch entry that names a public room.
inline OwnerProof room_entry(const Hash256& room_id) {
  OwnerProof p;
  p.key = room_id.bytes;
  return p;
}

// A chat-room post on regtest, signed by the author seeded with `author`.
inline Bytes chat_post(std::uint8_t room, const std::string& text, std::uint64_t time, std::uint8_t author = 7) {
  RoomMessage p;
  p.network = REGTEST_NUMBER;
  p.channel = room;
  p.kind = ROOM_KIND_TEXT;
  p.time = time;
  p.text = text;
  Ed25519Seed seed;
  seed.fill(author);
  p.author = ed25519_public_key(seed);
  p.signature = ed25519_sign(seed, room_message_signed_bytes(p));
  return encode_room_message(p);
}

struct RawRow {
  Hash256 relay_id;
  Bytes envelope;  // empty: a tombstone
  std::uint64_t received = 0;
  std::uint64_t expires = 0;
};

// Writes rows into a closed store's file in one transaction.
inline void write_raw_rows(const std::string& path, const std::vector<RawRow>& rows) {
  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("BEGIN").ok());
  for (const RawRow& r : rows) {
    auto st = db->prepare(
        "INSERT INTO items (relay_id, hash, envelope, size, received, expires) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(st.ok());
    st->bind(1, r.relay_id.span()).bind(2, hash_envelope(r.envelope).span());
    if (!r.envelope.empty()) st->bind(3, ByteSpan(r.envelope));
    st->bind(4, static_cast<std::int64_t>(r.envelope.size()))
        .bind(5, static_cast<std::int64_t>(r.received))
        .bind(6, static_cast<std::int64_t>(r.expires));
    ASSERT_TRUE(st->run().ok());
  }
  ASSERT_TRUE(db->exec("COMMIT").ok());
}

// One integer a query on the file gives (the store being closed, or through its own
// connection under its lock).
inline std::int64_t query_int(sqlite::Database& db, const char* sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.ok());
  if (!st.ok()) return -1;
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  return row.ok() && *row ? st->column_int(0) : -1;
}

inline std::int64_t query_store_int(RelayStore& store, const char* sql) {
  MutexLock lock(store.mutex());
  return query_int(store.state().db, sql);
}

struct Totals {
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  std::uint64_t fetch_records = 0;
  friend bool operator==(const Totals&, const Totals&) = default;
};

inline Totals totals(RelayStore& store) {
  MutexLock lock(store.mutex());
  return {store.state().stored_items, store.state().stored_bytes, store.state().fetch_records};
}

// The totals the file holds, to compare with those in memory.
inline Totals file_totals(RelayStore& store) {
  return {static_cast<std::uint64_t>(query_store_int(store, "SELECT COUNT(*) FROM items")),
          static_cast<std::uint64_t>(query_store_int(store, "SELECT COALESCE(SUM(size), 0) FROM items")),
          static_cast<std::uint64_t>(query_store_int(store, "SELECT COUNT(*) FROM fetched"))};
}

class RelayTest : public ::testing::Test {
 protected:
  std::string path() const { return dir / "relay.db"; }
  RelayStore& open(const RelayLimits& limits = relay_limits(), std::uint64_t now = T0) {
    store.reset();
    auto r = open_relay_store(path(), limits, now);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    if (r.ok()) store = std::move(r).value();
    return *store;
  }
  void close() { store.reset(); }

  TempDir dir;
  std::unique_ptr<RelayStore> store;
};

}  // namespace qmar::test
