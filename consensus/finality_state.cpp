/*
 * Turns a block's finality state into bytes and back, and reduces it to a 32-byte root. The item
 * encoders feed the whole-state encoding, the stored record that adds the change set and burns,
 * and the chunk hashing behind the root, so a changed item layout can alter stored bytes and roots
 * alike. Decoding reads in the order of writing, stops at the first failed read and rebuilds the
 * validator index through push_validator. For the root, the lists are first reduced to chunked
 * descriptors, which finality_state_digest then hashes together with the header.
 */
#include "consensus/finality_state.h"

#include "common/tags.h"

namespace qmar {

void FinalityState::push_validator(const ValidatorRecord& record) {
  // The size is read before the append, so it is the position the record is about to take: with 3
  // validators stored, the new key maps to 3. Appending first would map it to 4. A key pushed
  // twice maps to its later record, while both records stay in the list.
  validator_index.insert_or_assign(record.finality_key, static_cast<std::uint32_t>(validators.size()));
  validators.push_back(record);
}

bool operator==(const FinalityState& a, const FinalityState& b) {
  // header() selects the comparison of the base class; a plain a == b here would call this
  // function again without end.
  return a.header() == b.header() && a.validators == b.validators && a.stakes == b.stakes &&
         a.unbonding == b.unbonding && a.proven_keys == b.proven_keys && a.burned_keys == b.burned_keys;
}

// ---- Items ----

void encode_checkpoint(const Checkpoint& c, Encoder& e) {
  // Fields go out back to back, with no names or lengths between them: 8 + 32 + 4 = 44 bytes. The
  // decoder therefore has to read the same widths in the same order, which holds for the other
  // pairs of item functions too.
  e.write_u64(c.epoch);
  e.write_hash(c.block_hash);
  e.write_u32(c.settled_height);
}

DecodeResult<Checkpoint> decode_checkpoint(Decoder& d) {
  Checkpoint c;
  // QMAR_TRY leaves the function with the error when a read fails, so a half-filled checkpoint is
  // not returned.
  c.epoch = QMAR_TRY(d.read_u64());
  c.block_hash = QMAR_TRY(d.read_hash());
  c.settled_height = QMAR_TRY(d.read_u32());
  return c;
}

void encode_validator_record(const ValidatorRecord& v, Encoder& e) {
  e.write_array(v.finality_key);
  e.write_u64(v.inactivity_score);
  e.write_u8(v.flags);
  e.write_u8(v.absence_count);
  e.write_u8(v.pending_epochs);
}

DecodeResult<ValidatorRecord> decode_validator_record(Decoder& d) {
  ValidatorRecord v;
  v.finality_key = QMAR_TRY(d.read_array48());
  v.inactivity_score = QMAR_TRY(d.read_u64());
  v.flags = QMAR_TRY(d.read_u8());
  v.absence_count = QMAR_TRY(d.read_u8());
  v.pending_epochs = QMAR_TRY(d.read_u8());
  return v;
}

void encode_finality_stake(const FinalityStake& s, Encoder& e) {
  // The outpoint takes 36 bytes, and the total is 36 + 48 + 8 + 1 + 4 + 4 + 32 + 3 x 8 = 157.
  // FINALITY_STAKE_SIZE has to follow any change here, because it sizes encoders and is passed to
  // read_list.
  write_outpoint(s.outpoint, e);
  e.write_array(s.finality_key);
  e.write_u64(s.amount);
  e.write_u8(static_cast<std::uint8_t>(s.status));
  e.write_u32(s.creation_height);
  e.write_u32(s.unstake_height);
  e.write_hash(s.unstake_txid);
  e.write_u64(s.activation_epoch);
  e.write_u64(s.exit_epoch);
  e.write_u64(s.withdrawable_epoch);
}

DecodeResult<FinalityStake> decode_finality_stake(Decoder& d) {
  FinalityStake s;
  s.outpoint = QMAR_TRY(read_outpoint(d));
  s.finality_key = QMAR_TRY(d.read_array48());
  s.amount = QMAR_TRY(d.read_u64());
  // The enumeration has a one-byte underlying type, so the cast is well defined for 0 to 255. Code
  // that branches on the status can meet values above 5 after a decode.
  s.status = static_cast<FinalityStakeStatus>(QMAR_TRY(d.read_u8()));
  s.creation_height = QMAR_TRY(d.read_u32());
  s.unstake_height = QMAR_TRY(d.read_u32());
  s.unstake_txid = QMAR_TRY(d.read_hash());
  s.activation_epoch = QMAR_TRY(d.read_u64());
  s.exit_epoch = QMAR_TRY(d.read_u64());
  s.withdrawable_epoch = QMAR_TRY(d.read_u64());
  return s;
}

void encode_unbonding_entry(const UnbondingEntry& u, Encoder& e) {
  write_outpoint(u.outpoint, e);
  e.write_array(u.finality_key);
  e.write_hash(u.unstake_txid);
  e.write_u64(u.amount);
  e.write_u64(u.withdrawable_epoch);
}

DecodeResult<UnbondingEntry> decode_unbonding_entry(Decoder& d) {
  UnbondingEntry u;
  u.outpoint = QMAR_TRY(read_outpoint(d));
  u.finality_key = QMAR_TRY(d.read_array48());
  u.unstake_txid = QMAR_TRY(d.read_hash());
  u.amount = QMAR_TRY(d.read_u64());
  u.withdrawable_epoch = QMAR_TRY(d.read_u64());
  return u;
}

Bytes unbonding_entry_bytes(const UnbondingEntry& u) {
  // The capacity is the exact encoded size, 36 + 48 + 32 + 8 + 8 = 132 bytes.
  Encoder e(UNBONDING_ENTRY_SIZE);
  encode_unbonding_entry(u, e);
  return std::move(e).take();
}

void encode_proven_key(const ProvenKey& p, Encoder& e) {
  e.write_array(p.finality_key);
  e.write_u32(p.deposit_count);
}

DecodeResult<ProvenKey> decode_proven_key(Decoder& d) {
  ProvenKey p;
  p.finality_key = QMAR_TRY(d.read_array48());
  p.deposit_count = QMAR_TRY(d.read_u32());
  return p;
}

void encode_burn_entry(const BurnEntry& b, Encoder& e) {
  write_outpoint(b.outpoint, e);
  e.write_u64(b.amount);
  e.write_u8(b.same_block ? 1 : 0);
}

DecodeResult<BurnEntry> decode_burn_entry(Decoder& d) {
  BurnEntry b;
  b.outpoint = QMAR_TRY(read_outpoint(d));
  b.amount = QMAR_TRY(d.read_u64());
  std::uint8_t flag = QMAR_TRY(d.read_u8());
  // Each entry has a single encoding: if 2 were read as true, it would be written back as 1 and
  // the bytes would no longer match.
  if (flag > 1) return Err{DecodeError::invalid_value("burn flag")};
  b.same_block = flag == 1;
  return b;
}

// ---- Header and state ----

void encode_finality_header(const FinalityHeader& h, Encoder& e) {
  // Written as it stands, while the decoder refuses anything above 1, so whoever sets the switch
  // has to keep it at 0 or 1 for the header to be readable again.
  e.write_u8(h.finality_on);
  e.write_u8(h.hysteresis_count);
  // The tag byte tells the decoder whether 8 more bytes follow, which makes the header 188 bytes
  // without an activation epoch and 196 with one. An absent epoch thus stays distinct from epoch
  // 0.
  if (h.activation_epoch) {
    e.write_u8(1);
    e.write_u64(*h.activation_epoch);
  } else {
    e.write_u8(0);
  }
  encode_checkpoint(h.previous_justified, e);
  encode_checkpoint(h.current_justified, e);
  e.write_u8(h.justification_bits);
  encode_checkpoint(h.finalized, e);
  e.write_u64(h.burned_total);
  e.write_u64(h.activation_credit);
  e.write_u64(h.exit_credit);
  e.write_u64(h.readmission_credit);
  e.write_u64(h.ejection_credit);
  e.write_u32(h.settled_height_max);
  e.write_u32(h.previous_settled_height);
  e.write_u32(h.settled_height);
}

DecodeResult<FinalityHeader> decode_finality_header(Decoder& d) {
  FinalityHeader h;
  h.finality_on = QMAR_TRY(d.read_u8());
  if (h.finality_on > 1) return Err{DecodeError::invalid_value("flag")};
  h.hysteresis_count = QMAR_TRY(d.read_u8());
  std::uint8_t tag = QMAR_TRY(d.read_u8());
  if (tag > 1) return Err{DecodeError::invalid_value("flag")};
  // With tag 0 nothing is read and the optional stays empty; the next byte already belongs to the
  // previous justified checkpoint.
  if (tag == 1) h.activation_epoch = QMAR_TRY(d.read_u64());
  h.previous_justified = QMAR_TRY(decode_checkpoint(d));
  h.current_justified = QMAR_TRY(decode_checkpoint(d));
  h.justification_bits = QMAR_TRY(d.read_u8());
  h.finalized = QMAR_TRY(decode_checkpoint(d));
  h.burned_total = QMAR_TRY(d.read_u64());
  h.activation_credit = QMAR_TRY(d.read_u64());
  h.exit_credit = QMAR_TRY(d.read_u64());
  h.readmission_credit = QMAR_TRY(d.read_u64());
  h.ejection_credit = QMAR_TRY(d.read_u64());
  h.settled_height_max = QMAR_TRY(d.read_u32());
  h.previous_settled_height = QMAR_TRY(d.read_u32());
  h.settled_height = QMAR_TRY(d.read_u32());
  return h;
}

namespace {

// Calls f(encoder-ready item) for each list item in list order; one place fixes the orders
// that the encoding, the commitment and the flat lists share.
template <class F>
void for_each_validator(const FinalityState& s, F&& f) {
  for (const ValidatorRecord& v : s.validators) f(v);
}

// Takes the key and the count apart because the state holds them as a map entry. The bytes have to
// equal those of encode_proven_key, since decode_finality_state reads them with decode_proven_key.
void write_proven(const BlsKey48& key, std::uint32_t count, Encoder& e) {
  e.write_array(key);
  e.write_u32(count);
}

// Reads a u32 count under the list maximum, then calls read_one(decoder) for each item. The
// items go straight into persistent structures, so nothing is reserved up front.
template <class F>
Status<DecodeError> read_counted(Decoder& d, F&& read_one) {
  // A count above the maximum fails before any item is read. A count of 0 calls nothing and
  // succeeds, and the first item that fails ends the loop with its error.
  std::uint32_t count = QMAR_TRY(d.read_len(MAX_FINALITY_LIST_ITEMS));
  for (std::uint32_t i = 0; i < count; ++i) QMAR_CHECK(read_one(d));
  return {};
}

}  // namespace

void encode_finality_state(const FinalityState& s, Encoder& e) {
  // The state is passed as its base class, so this writes the scalar fields alone.
  encode_finality_header(s, e);
  e.write_len(s.validators.size());
  for_each_validator(s, [&](const ValidatorRecord& v) { encode_validator_record(v, e); });
  e.write_len(s.stakes.size());
  // The map key is not written, because the stake carries its own outpoint and the decoder takes
  // the key from there. An entry has to be stored under the outpoint it holds, or it would come
  // back under a different key. The unbonding entries follow the same rule.
  for (const auto& [op, stake] : s.stakes) encode_finality_stake(stake, e);
  e.write_len(s.unbonding.size());
  for (const auto& [op, u] : s.unbonding) encode_unbonding_entry(u, e);
  e.write_len(s.proven_keys.size());
  for (const auto& [key, count] : s.proven_keys) write_proven(key, count, e);
  e.write_len(s.burned_keys.size());
  for (const BlsKey48& key : s.burned_keys) e.write_array(key);
}

Bytes encode_finality_state(const FinalityState& s) {
  Encoder e;
  encode_finality_state(s, e);
  return std::move(e).take();
}

DecodeResult<FinalityState> decode_finality_state(Decoder& d) {
  FinalityState s;
  // Assigns the base part alone; the lists of s are still empty and are filled below, in the order
  // they were written.
  static_cast<FinalityHeader&>(s) = QMAR_TRY(decode_finality_header(d));
  // The lambdas name their return type because a bare return {} gives the compiler nothing to
  // deduce it from.
  QMAR_CHECK(read_counted(d, [&](Decoder& dd) -> Status<DecodeError> {
    // Going through push_validator, not the vector directly, is what restores the key index, which
    // the encoding leaves out.
    s.push_validator(QMAR_TRY(decode_validator_record(dd)));
    return {};
  }));
  QMAR_CHECK(read_counted(d, [&](Decoder& dd) -> Status<DecodeError> {
    FinalityStake stake = QMAR_TRY(decode_finality_stake(dd));
    // The key is copied out first, so the call does not read the outpoint of a stake that it is
    // also moving from. When two items share an outpoint, the later one replaces the earlier.
    OutPoint key = stake.outpoint;
    s.stakes.insert_or_assign(key, std::move(stake));
    return {};
  }));
  QMAR_CHECK(read_counted(d, [&](Decoder& dd) -> Status<DecodeError> {
    UnbondingEntry u = QMAR_TRY(decode_unbonding_entry(dd));
    OutPoint key = u.outpoint;
    s.unbonding.insert_or_assign(key, std::move(u));
    return {};
  }));
  QMAR_CHECK(read_counted(d, [&](Decoder& dd) -> Status<DecodeError> {
    ProvenKey p = QMAR_TRY(decode_proven_key(dd));
    s.proven_keys.insert_or_assign(p.finality_key, p.deposit_count);
    return {};
  }));
  QMAR_CHECK(read_counted(d, [&](Decoder& dd) -> Status<DecodeError> {
    s.burned_keys.insert(QMAR_TRY(dd.read_array48()));
    return {};
  }));
  return s;
}

// ---- Extras and the stored record ----

void encode_finality_extras(const FinalityExtras& x, Encoder& e) {
  // Created stakes and unbonding entries are listed by outpoint, which is enough to remove them
  // again. Spent and removed ones are written whole, since undoing the block has to put their
  // contents back.
  e.write_list(x.created_stakes, write_outpoint);
  e.write_list(x.proven_keys_added, [](const BlsKey48& k, Encoder& en) { en.write_array(k); });
  e.write_list(x.spent_stakes, encode_finality_stake);
  e.write_list(x.created_unbonding, write_outpoint);
  e.write_list(x.removed_unbonding, encode_unbonding_entry);
}

DecodeResult<FinalityExtras> decode_finality_extras(Decoder& d) {
  FinalityExtras x;
  x.created_stakes = QMAR_TRY(d.read_list(MAX_FINALITY_LIST_ITEMS, read_outpoint));
  x.proven_keys_added =
      QMAR_TRY(d.read_list(MAX_FINALITY_LIST_ITEMS, [](Decoder& dd) { return dd.read_array48(); }));
  // The item size goes along with the maximum because the count alone is a weak bound: 50,000,000
  // stakes of 157 bytes would be 7,850,000,000 encoded bytes.
  x.spent_stakes = QMAR_TRY(d.read_list(MAX_FINALITY_LIST_ITEMS, FINALITY_STAKE_SIZE, decode_finality_stake));
  x.created_unbonding = QMAR_TRY(d.read_list(MAX_FINALITY_LIST_ITEMS, read_outpoint));
  x.removed_unbonding = QMAR_TRY(d.read_list(MAX_FINALITY_LIST_ITEMS, UNBONDING_ENTRY_SIZE, decode_unbonding_entry));
  return x;
}

void encode_stored_state_record(const StoredFinalityRecord& r, Encoder& e) {
  encode_finality_state(r.state, e);
  encode_finality_extras(r.extras, e);
  e.write_list(r.burns, encode_burn_entry);
}

Bytes encode_stored_state_record(const StoredFinalityRecord& r) {
  Encoder e;
  encode_stored_state_record(r, e);
  return std::move(e).take();
}

DecodeResult<StoredFinalityRecord> decode_stored_state_record(ByteSpan bytes) {
  // The three parts follow one another without separators, so each decoder has to stop exactly
  // where its part ends for the next to start correctly.
  return decode_exact(bytes, [](Decoder& d) -> DecodeResult<StoredFinalityRecord> {
    StoredFinalityRecord r;
    r.state = QMAR_TRY(decode_finality_state(d));
    r.extras = QMAR_TRY(decode_finality_extras(d));
    r.burns = QMAR_TRY(d.read_list(MAX_STORED_BURNS, BURN_ENTRY_SIZE, decode_burn_entry));
    return r;
  });
}

// ---- Commitment ----

void encode_chunk_list(const FinalityListChunks& c, Encoder& e) {
  // The five descriptors have one type and carry no label, so their position alone says which list
  // they describe. Swapping two lines here or in the decoder would still compile, yet hand one
  // list's roots to another.
  write_chunked_list(c.validators, e);
  write_chunked_list(c.stakes, e);
  write_chunked_list(c.unbonding, e);
  write_chunked_list(c.proven, e);
  write_chunked_list(c.burned, e);
}

DecodeResult<FinalityListChunks> decode_chunk_list(Decoder& d) {
  FinalityListChunks c;
  c.validators = QMAR_TRY(read_chunked_list(d));
  c.stakes = QMAR_TRY(read_chunked_list(d));
  c.unbonding = QMAR_TRY(read_chunked_list(d));
  c.proven = QMAR_TRY(read_chunked_list(d));
  c.burned = QMAR_TRY(read_chunked_list(d));
  return c;
}

namespace {

// Streams items through one reused encoder into a chunked builder.
template <class Range, class Write>
ChunkedList chunk_items(const HashTag& chunk_tag, const Range& items, Write&& write) {
  ChunkedListBuilder builder(chunk_tag);
  // 157 bytes is the largest of the five item sizes (59, 157, 132, 52 and 48), so one capacity
  // fits every list.
  Encoder e(FINALITY_STAKE_SIZE);
  for (const auto& item : items) {
    // A fresh encoder per item keeps the pushed bytes to that item alone. Without it the second
    // validator would arrive as 118 bytes, the first record included, instead of 59.
    e = Encoder(FINALITY_STAKE_SIZE);
    write(item, e);
    push_chunked_item(builder, e.bytes());
  }
  return finish_chunked_roots(std::move(builder));
}

}  // namespace

ChunkedList validators_list_root(const PersistentVector<ValidatorRecord>& validators) {
  return chunk_items(tags::FFG_VALIDATORS_CHUNK_V1(), validators,
                     encode_validator_record);
}

ChunkedList finality_stakes_list_root(const PersistentMap<OutPoint, FinalityStake>& stakes) {
  // Map entries are pairs, but only the stake is hashed, giving the same 157 bytes per item as the
  // state encoding.
  return chunk_items(tags::FFG_STAKES_CHUNK_V1(), stakes,
                     [](const auto& entry, Encoder& e) { encode_finality_stake(entry.second, e); });
}

ChunkedList unbonding_list_root(const PersistentMap<OutPoint, UnbondingEntry>& unbonding) {
  return chunk_items(tags::FFG_UNBONDING_CHUNK_V1(), unbonding,
                     [](const auto& entry, Encoder& e) { encode_unbonding_entry(entry.second, e); });
}

ChunkedList proven_list_root(const PersistentMap<BlsKey48, std::uint32_t>& proven) {
  return chunk_items(tags::FFG_PROVEN_CHUNK_V1(), proven,
                     [](const auto& entry, Encoder& e) { write_proven(entry.first, entry.second, e); });
}

ChunkedList burned_list_root(const PersistentSet<BlsKey48>& burned) {
  // The burned keys are hashed under the tags named BANNED, here and in finality_state_digest. The
  // tag is part of the hash, so switching to another one would change the root of the same keys.
  return chunk_items(tags::FFG_BANNED_CHUNK_V1(), burned, [](const BlsKey48& k, Encoder& e) { e.write_array(k); });
}

FinalityListChunks finality_list_roots(const FinalityState& s) {
  // The initialisers are matched to the members by position and share one type, so they have to
  // keep the order in which FinalityListChunks declares them.
  return FinalityListChunks{validators_list_root(s.validators), finality_stakes_list_root(s.stakes),
                            unbonding_list_root(s.unbonding), proven_list_root(s.proven_keys),
                            burned_list_root(s.burned_keys)};
}

Hash256 finality_state_digest(const FinalityHeader& h, const FinalityListChunks& lists) {
  // Room for the longer header: 188 + 8 + 5 x 32 = 356 bytes. Without an activation epoch 348 are
  // used.
  Encoder e(FINALITY_HEADER_SIZE + 8 + 5 * 32);
  encode_finality_header(h, e);
  // The list tags differ from the chunk tags used while building the descriptors, which keeps the
  // two hashing levels apart. Working from descriptors also lets a caller that already holds them
  // get the root without walking the lists again.
  e.write_hash(chunked_list_root(lists.validators, tags::FFG_VALIDATORS_V2()));
  e.write_hash(chunked_list_root(lists.stakes, tags::FFG_STAKES_V2()));
  e.write_hash(chunked_list_root(lists.unbonding, tags::FFG_UNBONDING_V2()));
  e.write_hash(chunked_list_root(lists.proven, tags::FFG_PROVEN_V2()));
  e.write_hash(chunked_list_root(lists.burned, tags::FFG_BANNED_V2()));
  return tagged_hash(tags::FFG_STATE_V1(), e.bytes());
}

// Walks all five lists on each call. The key index has no influence on the result, as neither step
// reads it.
Hash256 finality_state_root(const FinalityState& s) { return finality_state_digest(s, finality_list_roots(s)); }

FlatFinalityLists flatten_finality_state(const FinalityState& s) {
  FlatFinalityLists f;
  // The flat list keeps the stored order, so a position in it is still the validator index.
  f.validators.reserve(s.validators.size());
  for_each_validator(s, [&](const ValidatorRecord& v) { f.validators.push_back(v); });
  f.stakes.reserve(s.stakes.size());
  for (const auto& [op, stake] : s.stakes) f.stakes.push_back(stake);
  f.unbonding.reserve(s.unbonding.size());
  for (const auto& [op, u] : s.unbonding) f.unbonding.push_back(u);
  f.proven_keys.reserve(s.proven_keys.size());
  // The map holds the key and its count separately, so the item is put together here; stakes and
  // unbonding entries already contain their outpoint and are copied as they are.
  for (const auto& [key, count] : s.proven_keys) f.proven_keys.push_back(ProvenKey{key, count});
  f.burned_keys.reserve(s.burned_keys.size());
  for (const BlsKey48& key : s.burned_keys) f.burned_keys.push_back(key);
  return f;
}

}  // namespace qmar
