/*
 * Decides whether an envelope sent to the relay is stored, and stores it. deposit_envelope
 * classifies the relay id and takes the mailbox or the room path; both test size, sender rate and
 * stamp, charge the sender, then write in one SQLite transaction. Mailboxes refuse what doesn't
 * fit, while rooms delete their oldest rows to make space. The item and byte totals in RelayState
 * are read under the store's mutex and replaced only after a commit, so a failed transaction
 * doesn't change them.
 */
#include "relay/deposit.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "common/arith.h"
#include "relay/internal/store_sql.h"
#include "wire/envelope.h"
#include "wire/room_post.h"
#include "wire/swap_post.h"

namespace qmar {

using namespace relay_sql;

namespace {

// The sum saturates, so a huge lifetime gives a far expiry instead of wrapping around to an early
// one. The trip through to_sql and back yields the value as it would be read from the column.
std::uint64_t expiry(std::uint64_t now, std::uint64_t lifetime) {
  return from_sql(to_sql(saturating_add(now, lifetime)));
}

// Writes inside the caller's transaction and leaves the totals in RelayState alone; callers update
// those after the commit. The size gets its own column, which the quota sums read instead of
// measuring envelopes.
Status<RelayError> insert_row(sqlite::Database& db, const Hash256& relay_id, const Hash256& hash, ByteSpan envelope,
                              std::uint64_t now, std::uint64_t lifetime) {
  sqlite::Statement st = QMAR_TRY(checked(db.prepare(
      "INSERT INTO items (relay_id, hash, envelope, size, received, expires)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6)")));
  st.bind(1, relay_id.span())
      .bind(2, hash.span())
      .bind(3, envelope)
      .bind(4, to_sql(envelope.size()))
      .bind(5, to_sql(now))
      .bind(6, to_sql(expiry(now, lifetime)));
  return checked(st.run());
}

// Doesn't report the size of what it removed, so callers read that beforehand to lower their
// totals.
Status<RelayError> delete_row(sqlite::Database& db, std::int64_t seq) {
  sqlite::Statement st = QMAR_TRY(checked(db.prepare("DELETE FROM items WHERE seq = ?1")));
  return checked(st.bind(1, seq).run());
}

// Needs the mutex, and a ring already rolled to the present. Callers count the deposit being
// judged only afterwards, so it doesn't affect its own price.
std::uint32_t current_base_bits(const RelayState& state, const RelayLimits& limits) {
  return base_stamp_bits(required_load_bits(state.ring, limits.baseline_deposits),
                         fullness_bits(state.stored_items, state.stored_bytes, limits.max_total_items,
                                       limits.max_total_bytes),
                         limits.stamp_bits);
}

// ---- mailboxes ----

struct MailboxResult {
  RelayOutcome outcome = RelayOutcome::StoreFailure;
  std::uint64_t items = 0;  // the totals after the transaction, before the new row
  std::uint64_t bytes = 0;
};

// Runs in the transaction opened by deposit_mailbox and works on copies of the totals, so an error
// leaves the state as it was. The tests go from narrow to wide: duplicate, idle mailbox, mailbox
// limits, whole store.
Result<MailboxResult, RelayError> mailbox_steps(RelayState& state, const RelayLimits& limits,
                                                const Hash256& relay_id, const Hash256& hash, ByteSpan envelope,
                                                std::uint64_t now) {
  sqlite::Database& db = state.db;
  MailboxResult r;
  r.items = state.stored_items;
  r.bytes = state.stored_bytes;
  // An expired copy of the same envelope goes first, so that it can be deposited anew; its
  // deletion stands whatever the outcome.
  {
    std::optional<std::pair<std::int64_t, std::uint64_t>> expired;
    {
      sqlite::Statement st = QMAR_TRY(checked(
          db.prepare("SELECT seq, size FROM items\nWHERE relay_id = ?1 AND hash = ?2 AND expires <= ?3")));
      st.bind(1, relay_id.span()).bind(2, hash.span()).bind(3, to_sql(now));
      if (QMAR_TRY(checked(st.step()))) expired.emplace(st.column_int(0), from_sql(st.column_int(1)));
    }
    if (expired) {
      QMAR_CHECK(delete_row(db, expired->first));
      r.items = saturating_sub(r.items, 1);
      r.bytes = saturating_sub(r.bytes, expired->second);
    }
  }
  {
    // Doesn't ask for an envelope, so a row whose envelope is null still makes the deposit a
    // duplicate, although the count below leaves such rows out.
    sqlite::Statement st = QMAR_TRY(checked(db.prepare("SELECT 1 FROM items WHERE relay_id = ?1 AND hash = ?2")));
    st.bind(1, relay_id.span()).bind(2, hash.span());
    if (QMAR_TRY(checked(st.step()))) {
      r.outcome = RelayOutcome::Duplicate;
      return r;
    }
  }
  std::uint64_t live_items = 0;
  std::uint64_t live_bytes = 0;
  {
    // Expired rows don't use up the mailbox's allowance. For an empty mailbox SUM is null, which
    // COALESCE turns into 0.
    sqlite::Statement st = QMAR_TRY(checked(
        db.prepare("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM items\n"
                   "WHERE relay_id = ?1 AND envelope IS NOT NULL AND expires > ?2")));
    st.bind(1, relay_id.span()).bind(2, to_sql(now));
    if (QMAR_TRY(checked(st.step()))) {
      live_items = from_sql(st.column_int(0));
      live_bytes = from_sql(st.column_int(1));
    }
  }
  const std::uint64_t after = saturating_add(live_bytes, envelope.size());
  // Growing past the idle limit needs a recent fetch. With a limit of 1000, 900 live bytes and a
  // 200-byte envelope, after is 1100, so a fetch inside the window must be on record; at exactly
  // 1000 none is asked for.
  if (after > limits.max_idle_mailbox_bytes) {
    sqlite::Statement st = QMAR_TRY(checked(db.prepare("SELECT 1 FROM fetched WHERE relay_id = ?1 AND at > ?2")));
    st.bind(1, relay_id.span()).bind(2, to_sql(saturating_sub(now, limits.fetch_window_secs)));
    if (!QMAR_TRY(checked(st.step()))) {
      r.outcome = RelayOutcome::MailboxFull;
      return r;
    }
  }
  // live_items leaves out the new envelope, hence >=, while after includes it, hence >. With a
  // limit of 10 items the tenth is stored and the eleventh refused.
  if (live_items >= limits.max_mailbox_items || after > limits.max_mailbox_bytes) {
    r.outcome = RelayOutcome::MailboxFull;
    return r;
  }
  // These totals leave out the new row, so it is added before charging. An expired copy deleted
  // above has already freed its share.
  if (r.items >= limits.max_total_items ||
      charged_relay_bytes(saturating_add(r.items, 1), saturating_add(r.bytes, envelope.size())) >
          limits.max_total_bytes) {
    r.outcome = RelayOutcome::RelayFull;
    return r;
  }
  QMAR_CHECK(insert_row(db, relay_id, hash, envelope, now, limits.retention_secs));
  r.outcome = RelayOutcome::Stored;
  return r;
}

// Holds the mutex from the rate test to the update of the totals, so two deposits can't both take
// the last space. The envelope's size must already have been checked, as deposit_envelope does.
RelayOutcome deposit_mailbox(RelayStore& store, const IpAddress& sender, const Hash256& relay_id, ByteSpan envelope,
                             std::uint32_t stamp, std::uint64_t now) {
  const RelayLimits& limits = store.limits();
  MutexLock lock(store.mutex());
  RelayState& state = store.state();
  // The same indices serve the test and the later addition, so the counters charged are the ones
  // tested.
  const SketchIndices sender_at = sketch_indices(state.sender_sketch, sender, now);
  if (!sketch_allows(state.sender_sketch, sender_at, limits.sender_deposits_per_window))
    return RelayOutcome::RateLimited;
  roll_ring(state.ring, now);
  if (stamp < required_mailbox_stamp_bits(current_base_bits(state, limits), envelope))
    return RelayOutcome::StampTooWeak;
  // From here on the deposit is charged whatever becomes of it, duplicates and full mailboxes
  // included. A refusal above charges nothing.
  sketch_add(state.sender_sketch, sender_at);
  count_deposit(state.ring);

  const Hash256 hash = hash_envelope(envelope);
  if (!begin(state.db).ok()) return RelayOutcome::StoreFailure;
  Result<MailboxResult, RelayError> r = mailbox_steps(state, limits, relay_id, hash, envelope, now);
  if (!r.ok()) {
    roll_back_if_open(state.db);
    return RelayOutcome::StoreFailure;
  }
  // Refusals are committed too; otherwise the deletion of an expired copy would be undone.
  if (!commit(state.db).ok()) return RelayOutcome::StoreFailure;
  const bool inserted = r->outcome == RelayOutcome::Stored;
  // Even a refusal can lower the totals: with 10 items, one of them an expired copy of this
  // envelope, a full mailbox leaves 9.
  state.stored_items = inserted ? saturating_add(r->items, 1) : r->items;
  state.stored_bytes = inserted ? saturating_add(r->bytes, envelope.size()) : r->bytes;
  return r->outcome;
}

// ---- rooms ----

std::vector<Hash256> public_room_ids(std::uint8_t network) {
  std::vector<Hash256> ids;
  for (std::uint8_t i = 0; i < CHAT_ROOM_COUNT; ++i) ids.push_back(derive_chat_room_id(network, i));
  for (std::uint8_t i = 0; i < SWAP_ROOM_COUNT; ++i) ids.push_back(derive_swap_room_id(network, i));
  return ids;
}

// Includes expired rows, which take up space until they are deleted.
Result<std::uint64_t, RelayError> room_bytes(sqlite::Database& db, const Hash256& id) {
  sqlite::Statement st = QMAR_TRY(checked(db.prepare("SELECT COALESCE(SUM(size), 0) FROM items WHERE relay_id = ?1")));
  st.bind(1, id.span());
  return QMAR_TRY(checked(st.step())) ? from_sql(st.column_int(0)) : 0;
}

// An early refusal leaves items and bytes at 0, so look at outcome before using them.
struct RoomPlan {
  RelayOutcome outcome = RelayOutcome::Stored;
  std::uint64_t items = 0;  // the totals once the scheduled rows are gone
  std::uint64_t bytes = 0;
};

// Plans first and writes last: it gathers the rows to delete, tests the room and the store, and
// only then touches the table. A refused post therefore evicts nothing. If a write fails midway,
// insert_room_envelope rolls back the whole transaction.
Result<RoomPlan, RelayError> room_steps(RelayState& state, const RelayLimits& limits, const Hash256& room_id,
                                        const Hash256& hash, ByteSpan envelope, std::uint64_t now,
                                        std::uint64_t lifetime) {
  sqlite::Database& db = state.db;
  const std::uint64_t length = envelope.size();
  RoomPlan plan;
  // Rows to delete, by seq, with their sizes.
  std::vector<std::pair<std::int64_t, std::uint64_t>> scheduled;
  std::optional<std::int64_t> expired_duplicate;
  {
    sqlite::Statement st =
        QMAR_TRY(checked(db.prepare("SELECT seq, size, expires FROM items WHERE relay_id = ?1 AND hash = ?2")));
    st.bind(1, room_id.span()).bind(2, hash.span());
    if (QMAR_TRY(checked(st.step()))) {
      // A row whose expiry equals now has already expired, as in the mailbox query.
      if (now < from_sql(st.column_int(2))) {
        plan.outcome = RelayOutcome::Duplicate;
        return plan;
      }
      expired_duplicate = st.column_int(0);
      scheduled.emplace_back(st.column_int(0), from_sql(st.column_int(1)));
    }
  }
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  {
    // Unlike the mailbox count, this takes in expired rows, since the eviction below can remove
    // them.
    sqlite::Statement st =
        QMAR_TRY(checked(db.prepare("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM items WHERE relay_id = ?1")));
    st.bind(1, room_id.span());
    if (QMAR_TRY(checked(st.step()))) {
      count = from_sql(st.column_int(0));
      bytes = from_sql(st.column_int(1));
    }
  }
  // The seven public rooms together stay within a quarter of the store.
  std::uint64_t budget = limits.room_budget_bytes;
  if (limits.network) {
    std::uint64_t other = 0;
    for (const Hash256& id : public_room_ids(static_cast<std::uint8_t>(*limits.network))) {
      // This room's own bytes are left out because it can evict them; those of the other rooms it
      // can't.
      if (id == room_id) continue;
      other = saturating_add(other, QMAR_TRY(room_bytes(db, id)));
    }
    // With max_total_bytes at 4000 the quarter is 1000. If the other rooms hold 700, this one may
    // hold 300, even when room_budget_bytes is larger. Once the others fill the quarter the result
    // is 0.
    budget = std::min(budget, saturating_sub(limits.max_total_bytes / 4, other));
  }
  // Even an emptied room couldn't take this envelope, so it is refused before any eviction is
  // planned.
  if (budget < length) {
    plan.outcome = RelayOutcome::RelayFull;
    return plan;
  }
  if (expired_duplicate) {
    count = saturating_sub(count, 1);
    // The expired duplicate is the only row scheduled so far, so front() is its entry.
    bytes = saturating_sub(bytes, scheduled.front().second);
  }
  {
    // With a budget of 1000, 900 bytes held and 300 coming in, scheduling a 200-byte row leaves
    // 700; 700 + 300 isn't over 1000, so eviction stops there.
    const auto over = [&] { return count >= limits.max_room_items || saturating_add(bytes, length) > budget; };
    if (over()) {
      sqlite::Statement st = QMAR_TRY(checked(db.prepare("SELECT seq, size FROM items WHERE relay_id = ?1 ORDER BY seq")));
      st.bind(1, room_id.span());
      // over() is tested before each step, so no more rows are scheduled than needed, lowest seq
      // first.
      while (over() && QMAR_TRY(checked(st.step()))) {
        const std::int64_t seq = st.column_int(0);
        // Already scheduled and subtracted; taking it again would lower the totals twice.
        if (expired_duplicate && seq == *expired_duplicate) continue;
        const std::uint64_t size = from_sql(st.column_int(1));
        scheduled.emplace_back(seq, size);
        count = saturating_sub(count, 1);
        bytes = saturating_sub(bytes, size);
      }
    }
  }
  plan.items = state.stored_items;
  plan.bytes = state.stored_bytes;
  for (const auto& [seq, size] : scheduled) {
    plan.items = saturating_sub(plan.items, 1);
    plan.bytes = saturating_sub(plan.bytes, size);
  }
  // Rows are evicted for the room's own limits only. If the store is still full without them, the
  // post is refused and they all stay.
  if (plan.items >= limits.max_total_items ||
      charged_relay_bytes(saturating_add(plan.items, 1), saturating_add(plan.bytes, length)) >
          limits.max_total_bytes) {
    plan.outcome = RelayOutcome::RelayFull;
    return plan;
  }
  for (const auto& [seq, size] : scheduled) QMAR_CHECK(delete_row(db, seq));
  QMAR_CHECK(insert_row(db, room_id, hash, envelope, now, lifetime));
  plan.outcome = RelayOutcome::Stored;
  return plan;
}

// A room post's sender's counters in the deposit and room-post sketches, or nothing when
// either says the sender is over its rate.
struct RoomPostRates {
  SketchIndices sender;
  SketchIndices room;
};
// Only reads the sketches, so testing twice charges nothing; deposit_room adds to the counters
// itself.
std::optional<RoomPostRates> room_post_rates(RelayState& state, const RelayLimits& limits, const IpAddress& sender,
                                             std::uint64_t now) {
  RoomPostRates rates{sketch_indices(state.sender_sketch, sender, now), sketch_indices(state.room_sketch, sender, now)};
  if (!sketch_allows(state.sender_sketch, rates.sender, limits.sender_deposits_per_window) ||
      !sketch_allows(state.room_sketch, rates.room, limits.sender_room_posts_per_window))
    return std::nullopt;
  return rates;
}

// Works in three stages: cheap tests, the content check without the mutex, then the deciding tests
// and the insert under a single lock.
RelayOutcome deposit_room(RelayStore& store, const IpAddress& sender, const RelayIdKind& kind,
                          const Hash256& relay_id, ByteSpan envelope, std::uint64_t nonce, std::uint64_t now) {
  const RelayLimits& limits = store.limits();
  const bool chat = kind.kind == RelayIdKind::Kind::ChatRoom;
  const std::size_t largest = chat ? MAX_CHAT_ROOM_ENVELOPE_BYTES : MAX_SWAP_ROOM_ENVELOPE_BYTES;
  if (envelope.size() < MIN_ENVELOPE_BYTES || envelope.size() > largest) return RelayOutcome::BadSize;
  // A stamp below the least any room post needs is refused before its signature costs anything.
  const std::uint32_t stamp = count_message_stamp_bits(relay_id, envelope, nonce);
  // Tests only the fixed floor from the limits. The price under the current load needs the ring
  // and the mutex, and is tested further down.
  if (stamp < required_room_stamp_bits(limits.stamp_bits)) return RelayOutcome::StampTooWeak;

  // A sender already over its rate is refused before the signature check, which costs far
  // more than anything else a refused post does. The refusal is the one the rate test below
  // gives whatever the content says; without this the same post, its stamp paid once, could
  // be sent again as often as the peer's serving budget allows (thousands a second), each
  // time checked in full.
  {
    // Released at the end of this block, so other deposits aren't held up during the content
    // check.
    MutexLock lock(store.mutex());
    if (!room_post_rates(store.state(), limits, sender, now)) return RelayOutcome::RateLimited;
  }

  // Used twice: it sets the oldest time handed to the content check and the expiry of the stored
  // row.
  const std::uint64_t lifetime = chat ? (kind.room == 0 ? ANNOUNCEMENT_ROOM_LIFETIME : limits.retention_secs)
                                      : SWAP_ROOM_LIFETIMES[kind.room];
  const std::uint64_t oldest = saturating_sub(now, lifetime);
  // The network is set here, because classify_relay_id names a chat or swap room only when it is.
  const std::uint8_t network = static_cast<std::uint8_t>(*limits.network);
  // The verdict is kept until the rate and stamp tests below have passed, so their refusals take
  // precedence over Rejected.
  const bool accepted = chat ? check_room_message(envelope, network, kind.room, now, true, oldest).ok()
                             : check_swap_board_message(envelope, network, kind.room, now, true, oldest).ok();

  MutexLock lock(store.mutex());
  RelayState& state = store.state();
  // Counts content checks made, including those of posts then refused for rate or stamp.
  ++state.room_posts_checked;
  // Tested again: the sender's other deposits may have come in during the check.
  const std::optional<RoomPostRates> rates = room_post_rates(state, limits, sender, now);
  if (!rates) return RelayOutcome::RateLimited;
  const SketchIndices& sender_at = rates->sender;
  const SketchIndices& room_at = rates->room;
  roll_ring(state.ring, now);
  // A stamp that met the floor above can still fall short here, and is then refused without
  // charging the sender.
  if (stamp < required_room_stamp_bits(current_base_bits(state, limits))) return RelayOutcome::StampTooWeak;
  // A refused post still costs its sender rate and raises the load.
  sketch_add(state.sender_sketch, sender_at);
  sketch_add(state.room_sketch, room_at);
  count_deposit(state.ring);
  if (!accepted) return RelayOutcome::Rejected;
  Result<RelayOutcome, RelayError> r = insert_room_envelope(state, limits, relay_id, envelope, now, lifetime);
  return r.ok() ? *r : RelayOutcome::StoreFailure;
}

}  // namespace

RelayIdKind classify_relay_id(const RelayLimits& limits, const Hash256& relay_id) {
  // Without a network no id is recognised as a room, and the result is the same as for an id that
  // matches none.
  if (!limits.network) return {};
  const std::uint8_t network = static_cast<std::uint8_t>(*limits.network);
  if (const std::uint8_t chat = find_chat_room(network, relay_id); chat != NO_ROOM)
    return {RelayIdKind::Kind::ChatRoom, chat};
  if (const std::uint8_t swap = find_swap_room(network, relay_id); swap != NO_ROOM)
    return {RelayIdKind::Kind::SwapRoom, swap};
  return {};
}

// Takes no lock, so the caller must hold the store's mutex, as deposit_room does. It makes no
// size, stamp, rate or content test of its own. Unlike a mailbox refusal, a refusal here rolls
// back, which loses nothing because room_steps hasn't written by then.
Result<RelayOutcome, RelayError> insert_room_envelope(RelayState& state, const RelayLimits& limits,
                                                      const Hash256& room_id, ByteSpan envelope, std::uint64_t now,
                                                      std::uint64_t lifetime) {
  const Hash256 hash = hash_envelope(envelope);
  QMAR_CHECK(begin(state.db));
  Result<RoomPlan, RelayError> plan = room_steps(state, limits, room_id, hash, envelope, now, lifetime);
  if (!plan.ok() || plan->outcome != RelayOutcome::Stored) {
    roll_back_if_open(state.db);
    if (!plan.ok()) return Err{std::move(plan).error()};
    return plan->outcome;
  }
  QMAR_CHECK(commit(state.db));
  // The plan's totals already leave out the deleted rows: 10 items with 3 evicted gives 7, and the
  // new row makes 8.
  state.stored_items = saturating_add(plan->items, 1);
  state.stored_bytes = saturating_add(plan->bytes, envelope.size());
  return RelayOutcome::Stored;
}

// The nonce serves only to count the stamp bits and isn't stored. For a mailbox, size and stamp
// are worked out before the mutex is taken.
RelayOutcome deposit_envelope(RelayStore& store, const IpAddress& sender, const Hash256& relay_id, ByteSpan envelope,
                              std::uint64_t nonce, std::uint64_t now) {
  const RelayIdKind kind = classify_relay_id(store.limits(), relay_id);
  if (kind.kind != RelayIdKind::Kind::Mailbox) return deposit_room(store, sender, kind, relay_id, envelope, nonce, now);
  if (envelope.size() < MIN_ENVELOPE_BYTES || envelope.size() > MAX_MAILBOX_ENVELOPE_BYTES)
    return RelayOutcome::BadSize;
  const std::uint32_t stamp = count_message_stamp_bits(relay_id, envelope, nonce);
  return deposit_mailbox(store, sender, relay_id, envelope, stamp, now);
}

}  // namespace qmar
