#include "node/chain/undo_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/test_util.h"

namespace qmar::chain {
namespace {

using test::filled_hash;

Coin pay_coin(std::uint8_t b, std::uint64_t height) {
  Coin c;
  c.output.amount = 1000 + b;
  c.output.lock = filled_hash(b);
  c.height = height;
  return c;
}

PublicKey33 key_of(std::uint8_t b) {
  PublicKey33 k{};
  k.fill(b);
  return k;
}

DelegationChangeSet full_change_set() {
  DelegationChangeSet set;
  HelperNodeRecord node;
  node.seq = 3;
  node.address = Bytes{1, 2, 3};
  node.grace_until = 9;
  set.node_changes.push_back({key_of(2), std::nullopt, node});
  DelegationEntry entry;
  entry.seq = 1;
  entry.node = key_of(4);
  set.entry_changes.push_back({OutPoint{filled_hash(5), 1}, entry, std::nullopt});
  set.tomb_changes.push_back({key_of(6), 7u, 8u});
  set.meta_change = RegistryMetaChange{RegistryMeta{}, RegistryMeta{20'000'000'000, 3}};
  return set;
}

// Sizes worked out by hand from the stored layout: an empty record is 4 + 48 + 4 + 1 + 1 +
// 3 x 13 + 4 bytes; a pay coin is 8 + 32 + 1 + 8 + 1 = 50 bytes, so a spent entry is 86
// and a burned one 87; a voter is 66; a vote share adds 2; a meta change 24; a node change
// with nothing before or after 35; an entry change with both sides 36 + 2 x 72; a tomb
// change with both sides 33 + 2 x 5.
struct SizeCase {
  const char* name;
  std::function<void(UndoRecord&)> fill;
  std::size_t size;
};

const SizeCase size_cases[] = {
    {"empty", [](UndoRecord&) {}, 101},
    {"one spent pay coin", [](UndoRecord& r) { r.spent.push_back({OutPoint{filled_hash(1), 2}, pay_coin(1, 5)}); },
     101 + 86},
    {"two voters and a vote share",
     [](UndoRecord& r) {
       r.reward_plan.kind = RewardPlan::VOTING_ACTIVE;
       r.reward_plan.votes = 2;
       r.reward_plan.slots = 5;
       r.reward_plan.shares = {RewardShare{filled_hash(1), 100, filled_hash(2)}, RewardShare{}};
     },
     101 + 2 * 66 + 2},
    {"one burned coin", [](UndoRecord& r) { r.burned.push_back({OutPoint{filled_hash(3), 0}, pay_coin(3, 1), true}); },
     101 + 87},
    {"meta change in the burn set",
     [](UndoRecord& r) { r.burn_changes.meta_change = RegistryMetaChange{RegistryMeta{}, RegistryMeta{}}; }, 101 + 24},
    {"node change with neither side",
     [](UndoRecord& r) { r.epoch_changes.node_changes.push_back({key_of(1), std::nullopt, std::nullopt}); }, 101 + 35},
    {"entry change with both sides",
     [](UndoRecord& r) {
       r.transaction_changes.entry_changes.push_back({OutPoint{}, DelegationEntry{}, DelegationEntry{}});
     },
     101 + 36 + 2 * 72},
    {"tomb change with both sides",
     [](UndoRecord& r) { r.epoch_changes.tomb_changes.push_back({key_of(9), 1u, 2u}); }, 101 + 43},
};

TEST(UndoRecord, SizesAndRoundTrip) {
  for (const SizeCase& c : size_cases) {
    SCOPED_TRACE(c.name);
    UndoRecord record;
    record.minted = 7;
    record.reserve_in = 8;
    record.reserve_out = 9;
    c.fill(record);
    const Bytes bytes = encode_undo_record(record);
    EXPECT_EQ(bytes.size(), c.size);
    auto back = decode_exact(bytes, decode_undo_record);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, record);
  }
}

TEST(UndoRecord, EveryFieldRoundTrips) {
  UndoRecord record;
  record.spent = {{OutPoint{filled_hash(1), 0}, pay_coin(1, 3)}, {OutPoint{filled_hash(1), 1}, pay_coin(2, 4)}};
  record.spent[1].coin.coinbase = true;
  record.minted = 1;
  record.reserve_in = 2;
  record.reserve_out = 3;
  record.reward_plan.kind = RewardPlan::VOTING_ACTIVE;
  record.reward_plan.votes = 0;
  record.reward_plan.slots = 1;
  record.reward_plan.slot_reward = 4;
  record.reward_plan.fund_cut = 5;
  record.reward_plan.net_reward = 6;
  record.reward_plan.shares = {RewardShare{filled_hash(7), 1000, filled_hash(8)}};
  record.cancels_parent = true;
  record.epoch_changes = full_change_set();
  record.transaction_changes = full_change_set();
  record.burned = {{OutPoint{filled_hash(9), 3}, pay_coin(9, 2), false}, {OutPoint{filled_hash(9), 4}, pay_coin(8, 2), true}};
  record.burn_changes = full_change_set();
  auto back = decode_exact(encode_undo_record(record), decode_undo_record);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, record);
}

// The vote share as stored: flag, votes, slots.
struct VoteShareCase {
  Bytes bytes;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> share;
  const char* error;  // nullptr when it decodes
};

TEST(UndoRecord, VoteShareBounds) {
  const VoteShareCase cases[] = {
      {{0}, std::nullopt, nullptr},
      {{1, 5, 5}, std::pair<std::uint8_t, std::uint8_t>{5, 5}, nullptr},
      {{1, 0, 1}, std::pair<std::uint8_t, std::uint8_t>{0, 1}, nullptr},
      {{1, 5, 1}, std::pair<std::uint8_t, std::uint8_t>{5, 1}, nullptr},  // votes may pass slots
      {{1, 6, 1}, std::nullopt, "invalid value: vote share out of range"},
      {{1, 0, 0}, std::nullopt, "invalid value: vote share out of range"},
      {{1, 1, 6}, std::nullopt, "invalid value: vote share out of range"},
      {{2, 1, 1}, std::nullopt, "invalid value: vote share flag"},
      {{1, 1}, std::nullopt, "unexpected end of input"},
  };
  for (const VoteShareCase& c : cases) {
    SCOPED_TRACE(test::hex(c.bytes));
    Decoder d(c.bytes);
    auto got = decode_vote_share(d);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.share);
      EXPECT_TRUE(d.at_end());
    }
  }
}

TEST(UndoRecord, SpentCountLimitIsCheckedBeforeAnyEntry) {
  Encoder over;
  over.write_u32(27'778);  // and nothing behind it
  Decoder d(over.bytes());
  auto r = decode_undo_record(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "length 27778 exceeds maximum 27777");

  UndoRecord full;
  for (std::uint32_t i = 0; i < 27'777; ++i) full.spent.push_back({OutPoint{filled_hash(1), i}, pay_coin(1, i)});
  auto back = decode_exact(encode_undo_record(full), decode_undo_record);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->spent.size(), 27'777u);
}

TEST(UndoRecord, VoterCountLimit) {
  UndoRecord record;
  record.reward_plan.shares.resize(6);
  auto r = decode_exact(encode_undo_record(record), decode_undo_record);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "length 6 exceeds maximum 5");
}

TEST(UndoRecord, LooseBooleanBytesReadAsTrueAndAreWrittenAsOne) {
  UndoRecord record;
  record.burned.push_back({OutPoint{filled_hash(2), 1}, pay_coin(2, 1), true});
  Bytes bytes = encode_undo_record(record);
  // cancels_parent follows the 4 + 48 + 4 + 1 bytes before it; the burn flag is the byte
  // before the burn change set (13 bytes) at the end.
  ASSERT_EQ(bytes[57], 0);
  bytes[57] = 7;
  ASSERT_EQ(bytes[bytes.size() - 14], 1);
  bytes[bytes.size() - 14] = 7;
  auto back = decode_exact(bytes, decode_undo_record);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(back->cancels_parent);
  EXPECT_TRUE(back->burned[0].burn_flag);
  const Bytes again = encode_undo_record(*back);
  EXPECT_EQ(again[57], 1);
  EXPECT_EQ(again[again.size() - 14], 1);
}

// Each flag byte of the change sets, found by its offset in an encoding of one change of
// that kind, set to 2.
TEST(UndoRecord, ChangeSetFlagsAreZeroOrOne) {
  struct FlagCase {
    const char* name;
    std::function<void(DelegationChangeSet&)> fill;
    std::size_t flag_offset;  // within the change set's encoding
    const char* error;
  };
  const FlagCase cases[] = {
      {"node before", [](DelegationChangeSet& s) { s.node_changes.push_back({}); }, 4 + 33, "invalid value: option flag"},
      {"node after", [](DelegationChangeSet& s) { s.node_changes.push_back({}); }, 4 + 34, "invalid value: option flag"},
      {"entry before", [](DelegationChangeSet& s) { s.entry_changes.push_back({}); }, 8 + 36, "invalid value: option flag"},
      {"entry after", [](DelegationChangeSet& s) { s.entry_changes.push_back({}); }, 8 + 37, "invalid value: option flag"},
      {"tomb before", [](DelegationChangeSet& s) { s.tomb_changes.push_back({}); }, 12 + 33, "invalid value: option flag"},
      {"tomb after", [](DelegationChangeSet& s) { s.tomb_changes.push_back({}); }, 12 + 34, "invalid value: option flag"},
      {"meta", [](DelegationChangeSet&) {}, 12, "invalid value: meta flag"},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    DelegationChangeSet set;
    c.fill(set);
    Encoder e;
    encode_delegation_undo_set(set, e);
    Bytes bytes = std::move(e).take();
    ASSERT_LT(c.flag_offset, bytes.size());
    ASSERT_EQ(bytes[c.flag_offset], 0);
    bytes[c.flag_offset] = 2;
    Decoder d(bytes);
    auto r = decode_delegation_undo_set(d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);

    // The same byte inside a whole record, in each of its three change sets.
    for (int which = 0; which < 3; ++which) {
      UndoRecord record;
      DelegationChangeSet* target[] = {&record.epoch_changes, &record.transaction_changes, &record.burn_changes};
      *target[which] = set;
      Bytes whole = encode_undo_record(record);
      // The sets follow the 58 bytes before them; the other two are empty (13 bytes).
      const std::size_t start = which == 0 ? 58 : which == 1 ? 58 + 13 : whole.size() - bytes.size();
      const std::size_t at = start + c.flag_offset;
      ASSERT_EQ(whole[at], 0);
      whole[at] = 2;
      auto rr = decode_exact(whole, decode_undo_record);
      ASSERT_FALSE(rr.ok());
      EXPECT_EQ(rr.error().text(), c.error);
    }
  }
}

TEST(UndoRecord, TrailingByteIsLeftToTheColumnReader) {
  Bytes bytes = encode_undo_record(UndoRecord{});
  bytes.push_back(0);
  Decoder d(bytes);
  ASSERT_TRUE(decode_undo_record(d).ok());
  EXPECT_EQ(d.remaining(), 1u);
  auto whole = decode_exact(bytes, decode_undo_record);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().text(), "trailing bytes after value");
}

// The flag reader against the whole reader: the same flag for a record that decodes, the
// very same error for one that does not, over records with each flag value and over every
// cut and every one-byte change of a record with coins on both sides of the flag.
TEST(UndoRecord, TheFlagAloneReadsAsTheWholeRecordDoes) {
  auto agree = [](ByteSpan bytes, const std::string& what) {
    auto whole = decode_exact(bytes, decode_undo_record);
    auto flag = decode_exact(bytes, decode_undo_cancels_parent);
    ASSERT_EQ(flag.ok(), whole.ok()) << what;
    if (whole.ok())
      EXPECT_EQ(*flag, whole->cancels_parent) << what;
    else
      EXPECT_EQ(flag.error(), whole.error()) << what << ": " << whole.error().text() << " / " << flag.error().text();
  };
  UndoRecord record;
  for (std::uint8_t i = 0; i < 3; ++i) record.spent.push_back({OutPoint{filled_hash(i), i}, pay_coin(i, 5)});
  record.reward_plan.kind = RewardPlan::VOTING_ACTIVE;
  record.reward_plan.votes = 1;
  record.reward_plan.slots = 2;
  record.reward_plan.shares = {RewardShare{filled_hash(7), 10, filled_hash(8)}};
  record.epoch_changes = full_change_set();
  record.burned.push_back({OutPoint{filled_hash(3), 0}, pay_coin(3, 1), true});
  record.burn_changes = full_change_set();
  for (bool cancels : {false, true}) {
    record.cancels_parent = cancels;
    const Bytes bytes = encode_undo_record(record);
    auto flag = decode_exact(bytes, decode_undo_cancels_parent);
    ASSERT_TRUE(flag.ok()) << flag.error().text();
    EXPECT_EQ(*flag, cancels);
  }
  const Bytes bytes = encode_undo_record(record);
  Bytes longer = bytes;
  longer.push_back(0);
  agree(longer, "a trailing byte");
  for (std::size_t n = 0; n < bytes.size(); ++n) agree(ByteSpan(bytes.data(), n), "cut at " + std::to_string(n));
  // Every byte set to each value that a count, a flag or a kind byte reacts to.
  for (std::size_t at = 0; at < bytes.size(); ++at)
    for (std::uint8_t v : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{0x7f}, std::uint8_t{0xff}}) {
      Bytes changed = bytes;
      changed[at] = v;
      agree(changed, "byte " + std::to_string(at) + " set to " + std::to_string(v));
    }
}

TEST(UndoRecord, EveryCutShortEncodingFails) {
  UndoRecord record;
  record.spent.push_back({OutPoint{filled_hash(1), 2}, pay_coin(1, 5)});
  record.epoch_changes = full_change_set();
  record.burned.push_back({OutPoint{filled_hash(3), 0}, pay_coin(3, 1), true});
  const Bytes bytes = encode_undo_record(record);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    Decoder d(ByteSpan(bytes.data(), n));
    auto r = decode_undo_record(d);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().text(), "unexpected end of input") << n;
  }
}

}  // namespace
}  // namespace qmar::chain
