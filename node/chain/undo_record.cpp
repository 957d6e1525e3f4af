/*
 * Turns undo records into bytes and back in a fixed field order that carries no names or tags, so
 * encode_undo_record and decode_undo_fields must change together. The three delegation change sets
 * inside a record go through an encoder and decoder of their own, built on the optional-value
 * helpers. Both record readers share decode_undo_fields: one returns the whole record, the other
 * walks past the coins and hands back only the cancels_parent flag. Readers hold each list to a
 * maximum and refuse presence flags above 1, while plain yes-or-no bytes accept anything non-zero.
 */
#include "node/chain/undo_record.h"

#include <algorithm>

namespace qmar::chain {
namespace {

// Presence flags of the change items: 0 absent, 1 present, nothing else.
template <class T, class Write>
void write_optional(const std::optional<T>& value, Write&& write, Encoder& e) {
  if (!value) {
    e.write_u8(0);
    return;
  }
  e.write_u8(1);
  write(*value, e);
}

// The value type comes from what `read` returns, so one helper serves nodes, entries and plain
// numbers. An absent value takes one byte, and a flag of 2 or more is an error before `read` is
// called.
template <class Read>
auto read_optional(Decoder& d, Read&& read)
    -> DecodeResult<std::optional<typename std::invoke_result_t<Read&, Decoder&>::value_type>> {
  using T = typename std::invoke_result_t<Read&, Decoder&>::value_type;
  const std::uint8_t flag = QMAR_TRY(d.read_u8());
  if (flag > 1) return Err{DecodeError::invalid_value("option flag")};
  if (flag == 0) return std::optional<T>{};
  return std::optional<T>{QMAR_TRY(read(d))};
}

// These two give a plain number the same call shape as the other item writers and readers, so tomb
// changes can go through the optional helpers.
void write_u32_value(std::uint32_t v, Encoder& e) { e.write_u32(v); }
DecodeResult<std::uint32_t> read_u32_value(Decoder& d) { return d.read_u32(); }

// Neither half has a presence flag: a registry meta change always holds both, and the caller's
// single flag says whether the pair is there.
void write_registry_meta_pair(const RegistryMetaChange& m, Encoder& e) {
  encode_registry_meta(m.before, e);
  encode_registry_meta(m.after, e);
}

void write_undo_entry(const UndoEntry& entry, Encoder& e) {
  write_outpoint(entry.outpoint, e);
  encode_coin(entry.coin, e);
}

DecodeResult<UndoEntry> read_undo_entry(Decoder& d) {
  UndoEntry entry;
  entry.outpoint = QMAR_TRY(read_outpoint(d));
  entry.coin = QMAR_TRY(decode_coin(d));
  return entry;
}

DecodeResult<BurnedCoin> read_burned_coin(Decoder& d) {
  BurnedCoin burned;
  burned.outpoint = QMAR_TRY(read_outpoint(d));
  burned.coin = QMAR_TRY(decode_coin(d));
  // Any non-zero byte is a set flag; it is written back as 1.
  burned.burn_flag = QMAR_TRY(d.read_u8()) != 0;
  return burned;
}

// Saturates instead of wrapping: 300 is written as 255, where a bare cast would give 44.
std::uint8_t byte_of(std::uint64_t v) { return static_cast<std::uint8_t>(std::min<std::uint64_t>(v, 0xff)); }

// A list read as read_list reads it (the count against the maximum, then each item) with
// the items dropped as they are read.
template <class F>
DecodeResult<std::uint32_t> skip_list(Decoder& d, std::uint64_t maximum, F&& read_item) {
  // The count is checked before the loop starts, and nothing is reserved for the items, so this
  // needs no smallest item size as read_list does for the coins.
  const std::uint32_t count = QMAR_TRY(d.read_len(maximum));
  for (std::uint32_t i = 0; i < count; ++i) QMAR_CHECK(read_item(d));
  return count;
}

// The record's fields in their stored order. Without KeepCoins the spent and burned coins,
// most of a large record's bytes and nearly all of its memory, are read and checked like
// the rest but not kept, so both readers refuse exactly the same bytes.
// The fewest bytes of a spent coin (its outpoint, the smallest output, height and coinbase
// flag) and of a burned one (the same and its flag), which bound the lists' reservations.
constexpr std::size_t SMALLEST_UNDO_ENTRY_ENCODING = 36 + SMALLEST_OUTPUT_ENCODING + 8 + 1;
constexpr std::size_t SMALLEST_BURNED_COIN_ENCODING = SMALLEST_UNDO_ENTRY_ENCODING + 1;

// The read order must match encode_undo_record exactly. Neighbouring amounts such as minted,
// reserve_in and reserve_out are all eight bytes wide, so swapping two of them would raise no
// error and would only give wrong totals.
template <bool KeepCoins>
DecodeResult<UndoRecord> decode_undo_fields(Decoder& d) {
  UndoRecord record;
  if constexpr (KeepCoins)
    record.spent = QMAR_TRY(d.read_list(MAX_UNDO_SPENT, SMALLEST_UNDO_ENTRY_ENCODING, read_undo_entry));
  else
    QMAR_CHECK(skip_list(d, MAX_UNDO_SPENT, read_undo_entry));
  record.minted = QMAR_TRY(d.read_u64());
  record.reserve_in = QMAR_TRY(d.read_u64());
  record.reserve_out = QMAR_TRY(d.read_u64());
  RewardPlan& plan = record.reward_plan;
  plan.slot_reward = QMAR_TRY(d.read_u64());
  plan.fund_cut = QMAR_TRY(d.read_u64());
  plan.net_reward = QMAR_TRY(d.read_u64());
  plan.shares = QMAR_TRY(d.read_list(MAX_UNDO_VOTERS, REWARD_SHARE_SIZE, decode_reward_share));
  // Only the voting kind is stored with a pair, so finding one is what restores the kind. Without
  // it, kind, votes and slots keep the defaults of a new RewardPlan.
  if (auto share = QMAR_TRY(decode_vote_share(d))) {
    plan.kind = RewardPlan::VOTING_ACTIVE;
    plan.votes = share->first;
    plan.slots = share->second;
  }
  // Looser than the presence flags: a byte of 7 reads as true here, and encoding the record again
  // writes it as 1.
  record.cancels_parent = QMAR_TRY(d.read_u8()) != 0;
  record.epoch_changes = QMAR_TRY(decode_delegation_undo_set(d));
  record.transaction_changes = QMAR_TRY(decode_delegation_undo_set(d));
  if constexpr (KeepCoins)
    record.burned = QMAR_TRY(d.read_list(MAX_UNDO_BURNED, SMALLEST_BURNED_COIN_ENCODING, read_burned_coin));
  else
    QMAR_CHECK(skip_list(d, MAX_UNDO_BURNED, read_burned_coin));
  record.burn_changes = QMAR_TRY(decode_delegation_undo_set(d));
  return record;
}

}  // namespace

// Both sides of every change are stored, each with its own flag. An item that was added has only
// an after value, one that was removed has only a before value, and a changed one has both.
void encode_delegation_undo_set(const DelegationChangeSet& set, Encoder& e) {
  e.write_list(set.node_changes, [](const HelperNodeChange& c, Encoder& enc) {
    enc.write_array(c.key);
    write_optional(c.before, encode_helper_node, enc);
    write_optional(c.after, encode_helper_node, enc);
  });
  e.write_list(set.entry_changes, [](const DelegationEntryChange& c, Encoder& enc) {
    write_outpoint(c.stake, enc);
    write_optional(c.before, encode_delegation_entry, enc);
    write_optional(c.after, encode_delegation_entry, enc);
  });
  e.write_list(set.tomb_changes, [](const TombChange& c, Encoder& enc) {
    enc.write_array(c.key);
    write_optional(c.before, write_u32_value, enc);
    write_optional(c.after, write_u32_value, enc);
  });
  if (!set.meta_change) {
    e.write_u8(0);
  } else {
    e.write_u8(1);
    write_registry_meta_pair(*set.meta_change, e);
  }
}

// The maximum applies to each list on its own, so one set may hold up to 30,000,000 changes over
// its three lists, plus the meta change.
DecodeResult<DelegationChangeSet> decode_delegation_undo_set(Decoder& d) {
  DelegationChangeSet set;
  // The spelled-out return type is needed: from `return c` alone the compiler would deduce a bare
  // HelperNodeChange, not the DecodeResult that can also carry an error. The two lists below do
  // the same.
  set.node_changes = QMAR_TRY(d.read_list(MAX_UNDO_CHANGES, [](Decoder& dd) -> DecodeResult<HelperNodeChange> {
    HelperNodeChange c;
    c.key = QMAR_TRY(dd.read_array33());
    c.before = QMAR_TRY(read_optional(dd, decode_helper_node));
    c.after = QMAR_TRY(read_optional(dd, decode_helper_node));
    return c;
  }));
  set.entry_changes = QMAR_TRY(d.read_list(MAX_UNDO_CHANGES, [](Decoder& dd) -> DecodeResult<DelegationEntryChange> {
    DelegationEntryChange c;
    c.stake = QMAR_TRY(read_outpoint(dd));
    c.before = QMAR_TRY(read_optional(dd, decode_delegation_entry));
    c.after = QMAR_TRY(read_optional(dd, decode_delegation_entry));
    return c;
  }));
  set.tomb_changes = QMAR_TRY(d.read_list(MAX_UNDO_CHANGES, [](Decoder& dd) -> DecodeResult<TombChange> {
    TombChange c;
    c.key = QMAR_TRY(dd.read_array33());
    c.before = QMAR_TRY(read_optional(dd, read_u32_value));
    c.after = QMAR_TRY(read_optional(dd, read_u32_value));
    return c;
  }));
  const std::uint8_t meta_flag = QMAR_TRY(d.read_u8());
  if (meta_flag > 1) return Err{DecodeError::invalid_value("meta flag")};
  // One flag covers both halves, so after a 1 the before and after values follow directly, without
  // flags of their own.
  if (meta_flag == 1) {
    RegistryMetaChange m;
    m.before = QMAR_TRY(decode_registry_meta(d));
    m.after = QMAR_TRY(decode_registry_meta(d));
    set.meta_change = m;
  }
  return set;
}

// The bytes 1, 3, 4 give 3 votes over 4 slots. The bytes 1, 5, 1 pass too, since the two numbers
// are not compared with each other, while 1, 0, 0 is refused because slots must be at least 1.
DecodeResult<std::optional<std::pair<std::uint8_t, std::uint8_t>>> decode_vote_share(Decoder& d) {
  using Share = std::optional<std::pair<std::uint8_t, std::uint8_t>>;
  const std::uint8_t flag = QMAR_TRY(d.read_u8());
  if (flag > 1) return Err{DecodeError::invalid_value("vote share flag")};
  if (flag == 0) return Share{};
  const std::uint8_t votes = QMAR_TRY(d.read_u8());
  const std::uint8_t slots = QMAR_TRY(d.read_u8());
  // The votes bound is the committee size, whatever the slots.
  if (votes > MAX_UNDO_VOTERS || slots < 1 || slots > MAX_UNDO_VOTERS)
    return Err{DecodeError::invalid_value("vote share out of range")};
  return Share{std::pair{votes, slots}};
}

// This order is the stored format. Moving a field makes records already in the store unreadable
// or, worse, readable with wrong values.
void encode_undo_record(const UndoRecord& record, Encoder& e) {
  e.write_list(record.spent, write_undo_entry);
  e.write_u64(record.minted);
  e.write_u64(record.reserve_in);
  e.write_u64(record.reserve_out);
  const RewardPlan& plan = record.reward_plan;
  e.write_u64(plan.slot_reward);
  e.write_u64(plan.fund_cut);
  e.write_u64(plan.net_reward);
  e.write_list(plan.shares, encode_reward_share);
  // Votes and slots of any other kind are left out, and a lone 0 byte stands in their place.
  if (plan.kind == RewardPlan::VOTING_ACTIVE) {
    e.write_u8(1);
    e.write_u8(byte_of(plan.votes));
    e.write_u8(byte_of(plan.slots));
  } else {
    e.write_u8(0);
  }
  e.write_u8(record.cancels_parent ? 1 : 0);
  encode_delegation_undo_set(record.epoch_changes, e);
  encode_delegation_undo_set(record.transaction_changes, e);
  // List order is kept as given, since the order of burned coins carries meaning: a cancelled
  // parent's restored coins come first.
  e.write_list(record.burned, [](const BurnedCoin& b, Encoder& enc) {
    write_outpoint(b.outpoint, enc);
    encode_coin(b.coin, enc);
    enc.write_u8(b.burn_flag ? 1 : 0);
  });
  encode_delegation_undo_set(record.burn_changes, e);
}

Bytes encode_undo_record(const UndoRecord& record) {
  Encoder e;
  encode_undo_record(record, e);
  return std::move(e).take();
}

DecodeResult<UndoRecord> decode_undo_record(Decoder& d) { return decode_undo_fields<true>(d); }

DecodeResult<bool> decode_undo_cancels_parent(Decoder& d) {
  // The fields after the flag are read before it is returned, so a record cut short in its burned
  // coins fails here as well. Reward shares and delegation changes are still built in memory; only
  // the two coin lists are skipped.
  const UndoRecord without_coins = QMAR_TRY(decode_undo_fields<false>(d));
  return without_coins.cancels_parent;
}

}  // namespace qmar::chain
