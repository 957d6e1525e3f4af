/*
 * Checks the byte encoding, hashing and copying of the finality state, from single items up to the
 * stored record that adds extras and burns. Several tests start from sample_state(), and the codec
 * tests among them encode it, decode the bytes and compare the result; others damage or hand-build
 * bytes and expect one exact decode error. sample_record() wraps the same state, so a change to
 * the sample reaches the stored-record test too. Insertion order in the sample matters, because
 * later checks use it to tell key order from insertion order.
 */
#include "consensus/finality_state.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace qmar {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid hash, such as 64 hex
// digits.
Hash256 H(std::string_view text) { return *parse_hash_hex(text); }

BlsKey48 key(std::uint8_t b) {
  BlsKey48 k;
  k.fill(b);
  return k;
}

OutPoint outpoint(std::uint8_t b, std::uint32_t index) {
  OutPoint op;
  op.txid.bytes.fill(b);
  op.index = index;
  return op;
}

// A state with something in every list and every scalar set.
FinalityState sample_state() {
  FinalityState s;
  s.finality_on = 1;
  s.hysteresis_count = 2;
  s.activation_epoch = 7;
  s.previous_justified = Checkpoint{5, H(std::string(64, '1')), 40};
  s.current_justified = Checkpoint{6, H(std::string(64, '2')), 41};
  s.justification_bits = 0b0101;
  // Same epoch and block as previous_justified but with settled height 0, the form
  // finalization_by_rules returns.
  s.finalized = Checkpoint{5, H(std::string(64, '1')), 0};
  // Each scalar from here has its own value, so a decoder that swaps two of them fails the round
  // trip.
  s.burned_total = 11;
  s.activation_credit = 12;
  s.exit_credit = 13;
  s.readmission_credit = 14;
  s.ejection_credit = 15;
  s.settled_height_max = 16;
  s.previous_settled_height = 17;
  s.settled_height = 18;
  s.push_validator(ValidatorRecord{key(0x30), 3, validator_flags::ATTESTED_CURRENT, 1, 0});
  // Pushed after key 0x30 although it sorts before it, so validator order and key order differ.
  s.push_validator(ValidatorRecord{key(0x20), 0, 0, 0, 2});
  FinalityStake st;
  st.outpoint = outpoint(0x40, 1);
  st.finality_key = key(0x30);
  st.amount = 500;
  st.status = FinalityStakeStatus::Active;
  st.creation_height = 9;
  st.activation_epoch = 3;
  s.stakes.insert(st.outpoint, st);
  // The record is reused: this stake keeps the key, amount 500, creation height 9 and activation
  // epoch 3 set above. Index 0 goes in after index 1, against key order.
  st.outpoint = outpoint(0x40, 0);
  st.status = FinalityStakeStatus::Unstaked;
  st.unstake_height = 50;
  st.unstake_txid = H(std::string(64, 'e'));
  s.stakes.insert(st.outpoint, st);
  UnbondingEntry u{outpoint(0x50, 0), key(0x30), H(std::string(64, 'e')), 250, 9};
  s.unbonding.insert(u.outpoint, u);
  s.proven_keys.insert(key(0x30), 2);
  s.proven_keys.insert(key(0x20), 1);
  s.burned_keys.insert(key(0x10));
  return s;
}

// Spells a run of equal bytes in hex: rep("40", 32) gives the 64 digits of a 32-byte field.
std::string rep(std::string_view two, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += two;
  return out;
}

TEST(FinalityState, NewStateRoot) {
  // tagged_hash("QMAR/ffg-state/v1", 188 zero bytes || five empty list roots), by hashlib.
  EXPECT_EQ(finality_state_root(FinalityState{}),
            H("e0feec689d633fbcc92fa28e333f2928b1c32e9ccdf8dc9534edc5424376695a"));
  Encoder e;
  encode_finality_header(FinalityState{}, e);
  EXPECT_EQ(e.bytes(), Bytes(FINALITY_HEADER_SIZE, 0));
}

TEST(FinalityState, HeaderFlags) {
  FinalityHeader h;
  h.activation_epoch = 0x0102;
  Encoder e;
  encode_finality_header(h, e);
  Bytes bytes = e.bytes();
  // An absent epoch takes only its tag byte, giving the 188 bytes of a new state; a present one
  // adds 8, hence 196.
  ASSERT_EQ(bytes.size(), 196u);
  // Two zero bytes, then tag 01 for a present epoch, then 0x0102 as eight little-endian bytes
  // starting 02 01.
  EXPECT_EQ(test::hex(Bytes(bytes.begin(), bytes.begin() + 11)), "0000010201000000000000");
  EXPECT_EQ(*decode_exact(bytes, decode_finality_header), h);

  Bytes tag2 = bytes;
  tag2[2] = 2;
  EXPECT_EQ(decode_exact(tag2, decode_finality_header).error(), DecodeError::invalid_value("flag"));
  Bytes on2 = bytes;
  on2[0] = 2;
  EXPECT_EQ(decode_exact(on2, decode_finality_header).error(), DecodeError::invalid_value("flag"));
  // Shortened last, because both altered copies above need the full header.
  bytes.pop_back();
  EXPECT_EQ(decode_exact(bytes, decode_finality_header).error(), DecodeError::unexpected_end());
}

TEST(FinalityState, ItemSizes) {
  FinalityState s = sample_state();
  // Each call gets a fresh encoder, so the size is that of one item and not a running total.
  auto size_of = [](auto&& write) {
    Encoder e;
    write(e);
    return e.size();
  };
  EXPECT_EQ(size_of([&](Encoder& e) { encode_checkpoint(s.finalized, e); }), CHECKPOINT_SIZE);
  EXPECT_EQ(size_of([&](Encoder& e) { encode_validator_record(s.validators[0], e); }), VALIDATOR_RECORD_SIZE);
  EXPECT_EQ(size_of([&](Encoder& e) { encode_finality_stake(s.stakes.begin()->second, e); }), FINALITY_STAKE_SIZE);
  EXPECT_EQ(unbonding_entry_bytes(s.unbonding.begin()->second).size(), UNBONDING_ENTRY_SIZE);
  EXPECT_EQ(size_of([&](Encoder& e) { encode_proven_key(ProvenKey{key(1), 2}, e); }), PROVEN_KEY_SIZE);
  EXPECT_EQ(size_of([&](Encoder& e) { encode_burn_entry(BurnEntry{}, e); }), BURN_ENTRY_SIZE);

  // The stake's fields in their order: outpoint, key, amount, status, heights, txid, epochs.
  Encoder e;
  encode_finality_stake(*s.stakes.get(outpoint(0x40, 1)), e);
  // Amount 500 is 0x1f4, written low byte first as f401. Fields the sample leaves unset still take
  // their full width: ffffffff for the unstake height, zeros for its txid and sixteen ff bytes for
  // the last two epochs. The total is 157 bytes.
  EXPECT_EQ(test::hex(e.bytes()), rep("40", 32) + "01000000" + rep("30", 48) + "f401000000000000" + "02" +
                                      "09000000" + "ffffffff" + rep("00", 32) + "0300000000000000" + rep("ff", 16));
}

TEST(FinalityState, RoundTripAndIndex) {
  FinalityState s = sample_state();
  Bytes bytes = encode_finality_state(s);
  auto back = decode_exact(bytes, decode_finality_state);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(encode_finality_state(*back), bytes);
  EXPECT_EQ(*back, s);
  // The index maps a key to its position in validators, so after decoding it must still give 0 for
  // the key pushed first.
  EXPECT_EQ(*back->validator_index.get(key(0x30)), 0u);
  EXPECT_EQ(*back->validator_index.get(key(0x20)), 1u);
  EXPECT_EQ(back->validator_index.size(), 2u);
  EXPECT_EQ(finality_state_root(*back), finality_state_root(s));
  EXPECT_NE(finality_state_root(s), finality_state_root(FinalityState{}));

  // Lists are written in key order, whatever the insertion order.
  FlatFinalityLists flat = flatten_finality_state(s);
  ASSERT_EQ(flat.stakes.size(), 2u);
  EXPECT_EQ(flat.stakes[0].outpoint, outpoint(0x40, 0));
  ASSERT_EQ(flat.proven_keys.size(), 2u);
  EXPECT_EQ(flat.proven_keys[0], (ProvenKey{key(0x20), 1}));
  EXPECT_EQ(flat.validators[0].finality_key, key(0x30));  // validator order, not key order
}

TEST(FinalityState, CopiesAreSnapshots) {
  FinalityState parent = sample_state();
  const Hash256 parent_root = finality_state_root(parent);
  FinalityState child = parent;
  // Must run before the writes below: the copy shares its tree with the parent until one side
  // changes.
  EXPECT_TRUE(child.stakes.shares_root_with(parent.stakes));
  child.stakes.get_mut(outpoint(0x40, 1))->status = FinalityStakeStatus::Exiting;
  child.push_validator(ValidatorRecord{key(0x60), 0, 0, 0, 0});
  child.burned_keys.insert(key(0x30));
  // The recomputed root covers all three writes, including the one to burned_keys, which has no
  // check of its own here.
  EXPECT_EQ(finality_state_root(parent), parent_root);
  EXPECT_EQ(parent.stakes.get(outpoint(0x40, 1))->status, FinalityStakeStatus::Active);
  EXPECT_EQ(parent.validators.size(), 2u);
  EXPECT_NE(finality_state_root(child), parent_root);
}

TEST(FinalityState, ValidatorListChunks) {
  FinalityState s;
  for (std::uint32_t i = 0; i < 1025; ++i) {
    ValidatorRecord v;
    // The low and high bytes of i keep all 1025 keys distinct; one byte alone would repeat after
    // 256.
    v.finality_key[0] = static_cast<std::uint8_t>(i);
    v.finality_key[1] = static_cast<std::uint8_t>(i >> 8);
    s.push_validator(v);
  }
  ChunkedList list = validators_list_root(s.validators);
  ASSERT_EQ(list.item_count, 1025u);
  ASSERT_EQ(list.chunk_roots.size(), 2u);
  Encoder e;
  encode_validator_record(s.validators[1024], e);
  // A chunk holds 1024 records, so the second has only record 1024, and its root hashes that
  // record's bytes with no count or padding.
  EXPECT_EQ(list.chunk_roots[1], tagged_hash("QMAR/ffg-validators-chunk/v1", e.bytes()));
}

TEST(FinalityState, StateListLimit) {
  Encoder e;
  encode_finality_header(FinalityHeader{}, e);
  // The first list's count follows the header directly. With no items behind it, too_long shows
  // that the limit is tested before any item is read.
  e.write_u32(50'000'001);
  auto r = decode_exact(e.bytes(), decode_finality_state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), DecodeError::too_long(50'000'001, MAX_FINALITY_LIST_ITEMS));

  // A count the input does not back fails at its end, without reserving for it.
  Encoder big;
  encode_finality_header(FinalityHeader{}, big);
  // Exactly the maximum is allowed, so this count passes the limit and fails only for lack of
  // bytes.
  big.write_u32(50'000'000);
  EXPECT_EQ(decode_exact(big.bytes(), decode_finality_state).error(), DecodeError::unexpected_end());
}

StoredFinalityRecord sample_record() {
  StoredFinalityRecord r;
  r.state = sample_state();
  r.extras.created_stakes = {outpoint(0x40, 1)};
  r.extras.proven_keys_added = {key(0x30)};
  // Created items are listed by outpoint, but spent and removed ones as whole records. They are
  // copied from the state here, and the codec accepts them while they are still in it.
  r.extras.spent_stakes = {*r.state.stakes.get(outpoint(0x40, 0))};
  r.extras.created_unbonding = {outpoint(0x50, 0)};
  r.extras.removed_unbonding = {r.state.unbonding.begin()->second};
  // Burns are encoded last and end with same_block, which lets StoredRecord reach that flag
  // through the final byte.
  r.burns = {BurnEntry{outpoint(0x40, 1), 500, true}};
  return r;
}

TEST(FinalityState, StoredRecord) {
  StoredFinalityRecord r = sample_record();
  Bytes bytes = encode_stored_state_record(r);
  auto back = decode_stored_state_record(bytes);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, r);

  Bytes trailing = bytes;
  trailing.push_back(0);
  EXPECT_EQ(decode_stored_state_record(trailing).error(), DecodeError::trailing_bytes());

  Bytes bad_flag = bytes;
  bad_flag.back() = 2;  // the last burn entry's same_block byte
  EXPECT_EQ(decode_stored_state_record(bad_flag).error(), DecodeError::invalid_value("burn flag"));

  Bytes short_input(bytes.begin(), bytes.end() - 1);
  EXPECT_EQ(decode_stored_state_record(short_input).error(), DecodeError::unexpected_end());

  // The burn list's own maximum.
  Encoder e;
  // Valid empty parts must come first, in the record's order, or decoding would fail before it
  // reaches the burn count.
  encode_finality_state(FinalityState{}, e);
  encode_finality_extras(FinalityExtras{}, e);
  e.write_u32(10'000'001);
  EXPECT_EQ(decode_stored_state_record(e.bytes()).error(), DecodeError::too_long(10'000'001, MAX_STORED_BURNS));
}

TEST(FinalityState, ListChunksCodec) {
  FinalityListChunks c = finality_list_roots(sample_state());
  Encoder e;
  encode_chunk_list(c, e);
  EXPECT_EQ(*decode_exact(e.bytes(), decode_chunk_list), c);

  // Hand-builds five lists with only the second filled, writing item count, root count and roots
  // separately so that the two counts can disagree.
  auto with_stakes = [](std::uint32_t items, std::uint32_t roots) {
    Encoder en;
    write_chunked_list(ChunkedList{}, en);
    en.write_u32(items);
    en.write_u32(roots);
    for (std::uint32_t i = 0; i < roots; ++i) en.write_hash(Hash256{});
    for (int i = 0; i < 3; ++i) write_chunked_list(ChunkedList{}, en);
    return decode_exact(en.bytes(), decode_chunk_list);
  };
  // The root count must be the item count divided by 1024, rounded up: 1024 items need one root
  // and 1025 need two. Too many and too few are both refused, while the zero hashes themselves are
  // accepted.
  EXPECT_EQ(with_stakes(1024, 2).error(), DecodeError::invalid_value("chunk count"));
  EXPECT_TRUE(with_stakes(1025, 2).ok());
  EXPECT_EQ(with_stakes(1025, 1).error(), DecodeError::invalid_value("chunk count"));
}

}  // namespace
}  // namespace qmar
