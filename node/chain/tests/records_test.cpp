/*
 * Pins the stored byte forms of block index entries, store keys and small metadata records, and
 * the texts of chain errors. The usual path is to encode a sample, compare its length with a
 * literal number, decode it back, then change a byte or the length and expect a refusal. The
 * literal sizes and offsets stand for data already on disk, so a change that breaks one also
 * changes how existing stores read. The tests share helpers but no state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include "consensus/genesis.h"
#include "consensus/params.h"
#include "consensus/pow_rules.h"
#include "node/chain/chain_error.h"
#include "node/chain/index_entry.h"
#include "node/chain/meta_records.h"
#include "node/chain/store_keys.h"
#include "testing/test_util.h"

namespace qmar::chain {
namespace {

using test::filled_hash;

// Builds the two extremes of the variable-length entry. The base fields are filled with distinct
// values, so two fields swapped by the encoder or decoder would break the round trip. With
// all_present the four algorithm tips and the seed tip are set as well; has_proof and invalid only
// change the value of a byte that is there anyway.
IndexEntry sample_entry(bool all_present) {
  IndexEntry e;
  e.header.version = 5;
  e.header.parent = filled_hash(0x11);
  e.header.time = 1'700'000'000;
  e.header.bits = 0x1d00ffff;
  e.header.algo = 2;
  e.header.extra = filled_hash(0x22);
  e.height = 123'456;
  e.chain_work = U512::pow2(300) + 77;
  e.proof_digest = filled_hash(0x33);
  e.work_hash = filled_hash(0x44);
  if (all_present) {
    for (std::size_t a = 0; a < ALGORITHM_COUNT; ++a) e.algo_tips[a] = filled_hash(static_cast<std::uint8_t>(0x50 + a));
    e.seed_tip = filled_hash(0x60);
    e.has_proof = true;
    e.invalid = true;
  }
  return e;
}

TEST(IndexEntry, SizesAndRoundTrip) {
  for (bool all : {false, true}) {
    IndexEntry e = sample_entry(all);
    Bytes bytes = index_entry_bytes(e);
    EXPECT_EQ(bytes.size(), all ? INDEX_ENTRY_MAX_SIZE : INDEX_ENTRY_MIN_SIZE);
    // The literals guard the format even if the constants are edited. The smallest form is 217
    // header + 8 height + 64 work + 7 status and flag bytes + 2 hashes of 32 = 360; five present
    // tips add 5 * 32 = 160, giving 520.
    EXPECT_EQ(bytes.size(), all ? 520u : 360u);
    auto back = decode_index_entry_exact(bytes);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back.value(), e);
  }
}

TEST(IndexEntry, ChainWorkIsBigEndianWithinItsSixtyFourBytes) {
  IndexEntry e = sample_entry(false);
  // 2^256 has 32 zero bytes below its single set bit, so in 64 big-endian bytes the 1 lands at
  // index 63 - 32 = 31. A little-endian writer would put it at index 32.
  e.chain_work = U512::pow2(256);
  Bytes bytes = index_entry_bytes(e);
  // Header (217) and height (8) come first.
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(bytes[225 + i], i == 31 ? 0x01 : 0x00) << "byte " << i;
  }
}

// Offsets in an entry with nothing optional: status 289, four tips 290..293, proof 294,
// seed 295.
struct FlagCase {
  std::size_t offset;
  std::uint8_t value;
  const char* error;  // nullptr: decodes
};
constexpr FlagCase flag_cases[] = {
    {289, 2, nullptr},  // any nonzero status reads as invalid
    {289, 0xff, nullptr},
    {290, 2, "invalid value: a back-pointer flag"},
    {293, 0xff, "invalid value: a back-pointer flag"},
    {294, 2, "invalid value: a proof flag"},
    {295, 2, "invalid value: a merged-seed back-pointer flag"},
    {295, 1, "unexpected end of input"},  // a present seed tip leaves the hashes short
};

// Overwrites one byte of a valid entry per case, so an error can come only from that byte. The
// status byte is lenient, while the flags accept 0 and 1 alone. Setting the seed flag to 1 makes
// the decoder need 32 + 64 bytes where only the 64 of the two closing hashes remain, so it runs
// out of input instead of reporting a bad flag.
TEST(IndexEntry, FlagBytes) {
  for (const FlagCase& c : flag_cases) {
    SCOPED_TRACE(c.offset);
    Bytes bytes = index_entry_bytes(sample_entry(false));
    bytes[c.offset] = c.value;
    auto got = decode_index_entry_exact(bytes);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(got->invalid);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// The exact decoder insists that the value fills its input, so one extra byte is an error even
// after a complete entry. That decode error then becomes a corruption error with its text kept
// behind the prefix.
TEST(IndexEntry, WholeValueOnly) {
  Bytes bytes = index_entry_bytes(sample_entry(true));
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(decode_index_entry_exact(longer).error().text(), "trailing bytes after value");
  EXPECT_EQ(corrupt_from_decode_error(decode_index_entry_exact(longer).error()).text(),
            "chain data is corrupt: trailing bytes after value");
  // The streaming decoder leaves what follows.
  Decoder dec(longer);
  ASSERT_TRUE(decode_index_entry(dec).ok());
  EXPECT_EQ(dec.remaining(), 1u);
  // The cuts cover empty input, an end inside the 217-byte header, and an entry lacking just its
  // last byte.
  for (std::size_t cut : {std::size_t{0}, std::size_t{100}, bytes.size() - 1}) {
    EXPECT_EQ(decode_index_entry_exact(ByteSpan(bytes.data(), cut)).error().text(),
              "unexpected end of input");
  }
}

// The first block has nothing before it, so its total work is exactly the work of its own bits,
// and its entry encodes to the smallest size. This must hold on all three networks, whose
// parameters build the block.
TEST(IndexEntry, GenesisEntryHasNoBackPointers) {
  for (const NetworkParams* params : {&mainnet_params(), &testnet_params(), &regtest_params()}) {
    Block genesis = build_genesis_block(*params);
    IndexEntry e = genesis_index_entry(genesis);
    EXPECT_EQ(e.height, 0u);
    EXPECT_EQ(e.header, genesis.header);
    EXPECT_EQ(e.chain_work, U512(compact_to_work(genesis.header.bits)));
    for (const auto& tip : e.algo_tips) EXPECT_FALSE(tip.has_value());
    EXPECT_FALSE(e.seed_tip.has_value());
    EXPECT_FALSE(e.has_proof);
    EXPECT_FALSE(e.invalid);
    EXPECT_EQ(index_entry_bytes(e).size(), 360u);
  }
}

TEST(StoreKeys, Forms) {
  Hash256 id = filled_hash(0xab);
  Bytes p1 = serve_page_key(SERVE_TX_PAGE, id, 1);
  Bytes p256 = serve_page_key(SERVE_SNAPSHOT_PAGE, id, 256);
  // One tag byte, the 32-byte id and a 4-byte page number make 37.
  ASSERT_EQ(p1.size(), 37u);
  EXPECT_EQ(p1.front(), 'd');
  EXPECT_EQ(Bytes(p1.end() - 4, p1.end()), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(p256.front(), 's');
  // Page numbers are big-endian so that byte order is also numeric order: page 1 ends in 0 0 0 1
  // and sorts before page 256, which ends in 0 0 1 0. Little-endian bytes would put 256 first.
  EXPECT_EQ(Bytes(p256.end() - 4, p256.end()), (Bytes{0, 0, 1, 0}));
  EXPECT_EQ(Bytes(p1.begin() + 1, p1.begin() + 33), id_key(id));
  EXPECT_EQ(serve_votes_key(id).size(), 33u);
  EXPECT_EQ(serve_votes_key(id).front(), 'v');
  EXPECT_EQ(serve_page_count_key(id).front(), 'n');
  // The id takes 32 bytes of each of these keys, which leaves 4, 9 and 10 bytes to tell the kinds
  // apart.
  EXPECT_EQ(ffg_state_key(id).size(), 36u);
  EXPECT_EQ(snapshot_key(id).size(), 41u);
  EXPECT_EQ(stake_root_key(id).size(), 42u);
  Bytes ffg = ffg_state_key(id);
  EXPECT_EQ(test::hex(Bytes(ffg.begin(), ffg.begin() + 4)), "6666673a");
  Bytes outpoint = outpoint_key(OutPoint{id, 0x01020304});
  ASSERT_EQ(outpoint.size(), 36u);
  // Unlike page numbers, the output index is little-endian, so 0x01020304 is stored as 04 03 02
  // 01. Iterating these keys therefore does not give outputs in index order.
  EXPECT_EQ(test::hex(Bytes(outpoint.end() - 4, outpoint.end())), "04030201");
}

// Fixed-size values are refused when a byte too long or too short, so a record of another shape is
// not read by its first bytes.
TEST(MetaRecords, TotalsAndEpochAreWholeValues) {
  ChainTotals totals{5, 7};
  Bytes bytes = encode_totals(totals);
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(decode_totals(bytes).value(), totals);
  Bytes seventeen = bytes;
  seventeen.push_back(0);
  EXPECT_EQ(decode_totals(seventeen).error().text(), "trailing bytes after value");
  EXPECT_EQ(decode_totals(ByteSpan(bytes.data(), 15)).error().text(), "unexpected end of input");

  EXPECT_EQ(decode_final_epoch(encode_final_epoch(99)).value(), 99u);
  EXPECT_FALSE(decode_final_epoch(Bytes(9, 0)).ok());

  Bytes fund = encode_fund_totals(filled_hash(1), FundTotals{1, 2, 3});
  ASSERT_EQ(fund.size(), 56u);
  // The encoded form is a 32-byte hash followed by three 8-byte totals, 56 in all. The decoder
  // takes only the last 24 bytes, so the caller must strip the hash first; starting at 31 hands it
  // 25 bytes and fails.
  EXPECT_EQ(decode_fund_totals(ByteSpan(fund).subspan(32)).value(), (FundTotals{1, 2, 3}));
  EXPECT_FALSE(decode_fund_totals(ByteSpan(fund).subspan(31)).ok());

  EXPECT_EQ(decode_format(encode_format(26)), 26u);
  // The same number in eight bytes is not a format record. This decoder reports failure as an
  // empty optional, not as an error with a text.
  EXPECT_FALSE(decode_format(Bytes{26, 0, 0, 0, 0, 0, 0, 0}).has_value());
  EXPECT_FALSE(decode_tip(Bytes(33, 0)).ok());
}

TEST(MetaRecords, FinalityConflict) {
  FinalityConflict c{3, filled_hash(1), 4, filled_hash(2), filled_hash(3), 77, true};
  Bytes bytes = finality_conflict_bytes(c);
  // Three hashes (96), three 8-byte numbers (24) and the closing flag byte make 121. The flag is
  // last, which is why changing the final byte is enough to damage it, and a value of 2 is refused
  // rather than read as true.
  ASSERT_EQ(bytes.size(), 121u);
  EXPECT_EQ(decode_finality_conflict_exact(bytes).value(), c);
  bytes.back() = 2;
  EXPECT_EQ(decode_finality_conflict_exact(bytes).error().text(), "invalid value: a conflict votes flag");
}

// The staged-switch record: the 32-byte form of earlier stores reads as a target alone, the
// form with its route reads back whole, and the reader of the 32-byte form (decode_tip, which
// earlier releases load it with) refuses the longer one, so that they ignore it as damaged.
TEST(MetaRecords, StagedSwitchForms) {
  const Bytes old_form = id_key(filled_hash(7));
  EXPECT_EQ(decode_staged_switch(old_form).value(), (StagedSwitch{filled_hash(7), std::nullopt}));
  // A record without a route must encode to the bare target again, byte for byte, so that a reader
  // of the short form can still load it.
  EXPECT_EQ(encode_staged_switch(StagedSwitch{filled_hash(7), std::nullopt}), old_form);

  const StagedSwitch record{filled_hash(7),
                            StagedSwitch::Route{filled_hash(8), true, StageCheck{41, {5, filled_hash(9), 30}, true}}};
  const Bytes bytes = encode_staged_switch(record);
  ASSERT_EQ(bytes.size(), STAGED_SWITCH_SIZE);
  EXPECT_EQ(decode_staged_switch(bytes).value(), record);
  EXPECT_FALSE(decode_tip(bytes).ok());
  // Offset 64 is the route's flag, right after the target and the route's hash (32 + 32); the
  // final byte is the flag that closes the stage check.
  for (std::size_t flag : {std::size_t{64}, STAGED_SWITCH_SIZE - 1}) {
    Bytes bad = bytes;
    bad[flag] = 2;
    auto decoded = decode_staged_switch(bad);
    ASSERT_FALSE(decoded.ok()) << "flag at " << flag;
    EXPECT_EQ(decoded.error().text(), "invalid value: a staged switch flag");
  }
  EXPECT_FALSE(decode_staged_switch(ByteSpan(bytes.data(), bytes.size() - 1)).ok());
  // Only the two exact lengths decode: 33 bytes is neither a bare target nor a full record.
  EXPECT_FALSE(decode_staged_switch(Bytes(33, 0)).ok());
}

TEST(ChainError, TextsDebugAndCauses) {
  struct Case {
    ChainError error;
    const char* text;
    const char* debug;
  };
  // The debug form quotes the message and escapes quotes and newlines, while the plain text leaves
  // them as they are. A null debug skips that comparison. Wrapping a corruption error in another
  // keeps the inner text whole, so its prefix shows up twice in the last case.
  const Case cases[] = {
      {ChainError::store(""), "storage error: ", "Store(\"\")"},
      {StoreError{"IO error: x"}, "storage error: IO error: x", "Store(\"IO error: x\")"},
      {ChainError::orphan(), "block's parent is unknown", "Orphan"},
      {ChainError::invalid_parent(), "block builds on an invalid block", "InvalidParent"},
      {ChainError::known_invalid(), "block was already found invalid", "KnownInvalid"},
      {ChainError::wrong_chain(),
       "this data directory holds a different chain (another network, or an older test chain)",
       "WrongChain"},
      {ChainError::outdated_data(),
       "this data directory holds chain data from an older version of Quillmar; move it aside and "
       "sync again",
       "OutdatedData"},
      {corrupt_index_gap(), "chain data is corrupt: block index has a gap",
       "Corrupt(\"block index has a gap\")"},
      {ChainError::refused("that block is on this node's chain"),
       "that block is on this node's chain", "Refused(\"that block is on this node's chain\")"},
      {ChainError::corrupt("say \"hi\"\n"), "chain data is corrupt: say \"hi\"\n",
       "Corrupt(\"say \\\"hi\\\"\\n\")"},
      {move_aside_error("Permission denied"),
       "chain data is corrupt: could not set the old chain aside: Permission denied", nullptr},
      {old_chain_error(old_chain_text::TIP), "chain data is corrupt: the old chain: its tip", nullptr},
      {restoring_cancelled_block(ChainError::corrupt(corrupt_text::SUPPLY_UNDERFLOW)),
       "chain data is corrupt: restoring a cancelled block: chain data is corrupt: supply totals "
       "underflow",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    if (c.debug) {
      EXPECT_EQ(c.error.debug(), c.debug);
    }
    EXPECT_TRUE(c.error.causes().empty());
    // Only an invalid-block error carries a block error and causes; the kinds in the table have
    // neither.
    EXPECT_EQ(c.error.block_error(), nullptr);
  }

  // Three levels deep: a block error holding a transaction error that holds a delegation error.
  // The causes run from the outermost inward and leave out the chain error itself, so there are
  // three entries, not four.
  BlockError tx = BlockError::tx(2, filled_hash(0xcd), TxError(DelegationError::Kind::Expired));
  ChainError invalid = ChainError::invalid(tx);
  EXPECT_EQ(invalid.text(), "invalid block: " + tx.text());
  EXPECT_EQ(invalid.debug(), "Invalid(" + tx.debug() + ")");
  auto causes = invalid.causes();
  ASSERT_EQ(causes.size(), 3u);
  EXPECT_EQ(causes[0], tx.text());
  EXPECT_EQ(causes[1], tx.source.text());
  EXPECT_EQ(causes[2], DelegationError(DelegationError::Kind::Expired).text());
  ASSERT_NE(invalid.block_error(), nullptr);
  EXPECT_EQ(*invalid.block_error(), tx);

  ChainError plain = ChainError::invalid(BlockError::Kind::TimeTooNew);
  // A block error with no source of its own ends the chain after one cause.
  EXPECT_EQ(plain.causes(), (std::vector<std::string>{BlockError(BlockError::Kind::TimeTooNew).text()}));
}

}  // namespace
}  // namespace qmar::chain
