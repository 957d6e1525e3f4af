/*
 * Checks how the stored answers are cut into pages, encoded and pruned, using hand-made entries
 * and stakes and no running chain. The small builders at the top make transactions of an exact
 * encoded size and stakes with distinct outpoints, which lets the paging tests land right at the
 * byte budget. Codec tests encode a value, decode it and compare, then damage the bytes or exceed
 * a count to see the decoder refuse. The limits are tried from the decoding side, since the
 * encoders write out an overlong list as it is.
 */
#include "node/serve/serve_records.h"

#include <gtest/gtest.h>

#include "consensus/params.h"

namespace qmar::serve {
namespace {

Hash256 hash_of(std::uint8_t b) {
  Hash256 h;
  h.bytes.fill(b);
  return h;
}

// A one-input transaction whose data output carries `payload` bytes, so that an entry's size
// can be set to the byte.
BlockTxEntry entry_with_payload(std::size_t payload, std::uint8_t seed = 1) {
  BlockTxEntry e;
  // The seed goes into the value, the prevout and the payload bytes, so entries built from
  // different seeds compare unequal and a round trip that swapped them would be noticed.
  e.value = seed;
  TxInput in;
  in.prevout = OutPoint{hash_of(seed), 0};
  e.transaction.inputs.push_back(in);
  TxOutput out;
  out.amount = 0;
  out.kind = OutputKind::data(Bytes(payload, seed));
  e.transaction.outputs.push_back(out);
  e.position = 1;
  e.branch = {hash_of(9)};
  return e;
}

BlockTxEntry entry_of_size(std::uint64_t size) {
  // Measures an entry with an empty payload and fills the rest with payload bytes. This needs a
  // size of at least that base, as the unsigned subtraction would wrap below it, and a payload
  // length prefix that takes the same room at any length used here.
  const std::uint64_t base = block_tx_entry_size(entry_with_payload(0));
  return entry_with_payload(static_cast<std::size_t>(size - base));
}

TEST(ServeTxPages, NoStakingTransactionsGiveOneEmptyLastPage) {
  auto pages = cut_tx_pages({}, hash_of(3));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].last);
  EXPECT_TRUE(pages[0].entries.empty());
  EXPECT_EQ(pages[0].ffg_root, hash_of(3));
}

TEST(ServeTxPages, CutAtTheByteBudget) {
  struct Case {
    std::uint64_t first, second;
    std::size_t pages;
  };
  const Case cases[] = {
      {400'000, 600'000, 1},    // exactly the budget stays on one page
      {400'000, 600'001, 2},    // one byte more starts a second page
      {1'200'000, 10'000, 2},   // an oversized entry gets a page of its own
      {10'000, 1'200'000, 2},
  };
  for (const Case& c : cases) {
    // Makes sure the builder hits the requested size, since a case like 400,000 + 600,001 means
    // nothing if an entry is a byte off.
    ASSERT_EQ(block_tx_entry_size(entry_of_size(c.first)), c.first);
    auto pages = cut_tx_pages({entry_of_size(c.first), entry_of_size(c.second)}, hash_of(4));
    ASSERT_EQ(pages.size(), c.pages) << c.first << " + " << c.second;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].last, i + 1 == pages.size());
      EXPECT_EQ(pages[i].ffg_root, hash_of(4));
      // Guards the oversized cases: an entry of 1,200,000 bytes that comes first must not leave an
      // empty page ahead of it.
      EXPECT_FALSE(pages[i].entries.empty());
    }
  }
}

TEST(ServeTxPages, RoundTripAndEntryLimit) {
  TxPage page{true, hash_of(5), {entry_with_payload(10, 1), entry_with_payload(20, 2)}};
  auto back = decode_tx_page(encode_tx_page(page));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, page);

  Bytes extra = encode_tx_page(page);
  extra.push_back(0);
  EXPECT_EQ(decode_tx_page(extra).error(), DecodeError::trailing_bytes());

  // The limit is inclusive: 31,251 entries are refused as too long, and after one is removed
  // 31,250 decode. Their total size is not what is tested, as the page is built directly and not
  // by the cutter.
  TxPage big{true, hash_of(5), std::vector<BlockTxEntry>(MAX_PAGE_TX_ENTRIES + 1, entry_with_payload(0))};
  EXPECT_EQ(decode_tx_page(encode_tx_page(big)).error().kind(), DecodeError::Kind::TooLong);
  big.entries.pop_back();
  EXPECT_TRUE(decode_tx_page(encode_tx_page(big)).ok());
}

TEST(ServeVotesRecord, RoundTripAndRefusals) {
  VotesRecord record;
  // Five votes is the most a record may hold, so this round trip also shows that a full record
  // decodes.
  for (std::uint8_t i = 0; i < 5; ++i) {
    BlockVote v;
    v.stake = OutPoint{hash_of(i), i};
    v.block = hash_of(40);
    v.choice = 1;
    record.votes.push_back(v);
  }
  record.cancels_parent = true;
  auto back = decode_votes_record(encode_votes_record(record));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, record);

  // The flag is the last byte of the encoding, which is why back() reaches it. Unlike the head
  // flag of a snapshot page, it accepts values other than 0 and 1.
  Bytes flag_two = encode_votes_record(record);
  flag_two.back() = 2;  // any non-zero flag reads as set
  EXPECT_TRUE(decode_votes_record(flag_two)->cancels_parent);

  Bytes extra = encode_votes_record(record);
  extra.push_back(0);
  EXPECT_EQ(decode_votes_record(extra).error(), DecodeError::trailing_bytes());

  // A sixth vote goes over the limit of five; the refusal is for the count, not for the repeated
  // vote.
  record.votes.push_back(record.votes.front());
  EXPECT_EQ(decode_votes_record(encode_votes_record(record)).error().kind(), DecodeError::Kind::TooLong);
}

StakeEntry stake_of(std::uint32_t n) {
  StakeEntry s;
  // The hash keeps only the low byte of n, so stakes 0 and 256 share a txid; the output index n is
  // what keeps their outpoints distinct.
  s.outpoint = OutPoint{hash_of(static_cast<std::uint8_t>(n)), n};
  s.amount = 1'000 + n;
  return s;
}

// Owns everything a SnapshotSource points at. source() hands out spans and pointers into the
// fixture, so the fixture must outlive the result, and the vectors must not grow while it is in
// use. The root stays that of an empty stake list even when a test fills `top`, so these tests
// don't cover agreement between the two.
struct SnapshotFixture {
  std::vector<StakeEntry> top, other;
  StakeRoot root = empty_stake_root();
  FinalityState finality;
  RegistryOpening opening;
  FinalityListChunks lists = finality_list_roots(FinalityState{});
  SnapshotRegistryLists registry;

  SnapshotSource source() const {
    return SnapshotSource{top, other, &root, &finality, &opening, &lists, &registry};
  }
};

TEST(ServeSnapshotPages, HeadOnThePageZeroOnly) {
  SnapshotFixture f;
  // 2,777 stakes fill 999,720 bytes; the 2,778th would pass the budget.
  for (std::uint32_t i = 0; i < 3'000; ++i) f.top.push_back(stake_of(i));
  for (std::uint32_t i = 0; i < 10; ++i) f.other.push_back(stake_of(5'000 + i));
  f.registry.third.push_back(SnapshotKeyNumber{PublicKey33{}, 7});
  auto pages = build_snapshot_pages(f.source());
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_TRUE((*pages)[0].head.has_value());
  EXPECT_FALSE((*pages)[1].head.has_value());
  EXPECT_EQ((*pages)[0].top_stakes.size(), 2'777u);
  // Page 1 takes the 3,000 - 2,777 = 223 stakes left over and then the other stakes and the
  // registry entry: a new kind of item continues on the current page and does not open its own.
  EXPECT_EQ((*pages)[1].top_stakes.size(), 223u);
  EXPECT_EQ((*pages)[1].other_stakes.size(), 10u);
  EXPECT_EQ((*pages)[1].registry.third.size(), 1u);
  EXPECT_FALSE((*pages)[0].last);
  EXPECT_TRUE((*pages)[1].last);
  EXPECT_EQ((*pages)[0].head->stake_chunks.size(), 3u);  // 3,000 top stakes in chunks of 1,024
  // Counts the other stakes alone; the registry entry added above is not in it.
  EXPECT_EQ((*pages)[0].head->rest.item_count, 10u);

  for (const SnapshotPage& page : *pages) {
    auto back = decode_snapshot_page(encode_snapshot_page(page));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, page);
  }
}

TEST(ServeSnapshotPages, EmptyStateIsOneLastPageWithHead) {
  SnapshotFixture f;
  auto pages = build_snapshot_pages(f.source());
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 1u);
  // Even with no items there has to be a page, because the head travels on page 0.
  EXPECT_TRUE((*pages)[0].last);
  EXPECT_TRUE((*pages)[0].head.has_value());
}

TEST(ServeSnapshotPages, HeadFlagOtherThanZeroOrOneFails) {
  SnapshotPage page;
  page.last = true;
  Bytes bytes = encode_snapshot_page(page);
  // A page without a head ends with the flag that says so, so the last byte is that flag. With a
  // head present, its bytes would follow and this would change something else.
  bytes.back() = 2;
  EXPECT_EQ(decode_snapshot_page(bytes).error(), DecodeError::invalid_value("index flag"));
  EXPECT_EQ(decode_snapshot_page(bytes).error().text(), "invalid value: index flag");
}

TEST(ServePageCounts, ExactlyEightBytes) {
  PageCounts counts{3, 2};
  Bytes bytes = encode_page_counts(counts);
  ASSERT_EQ(bytes.size(), 8u);
  EXPECT_EQ(*decode_page_counts(bytes), counts);
  // Two u32 take eight bytes; with seven the second count is cut short.
  bytes.pop_back();
  EXPECT_FALSE(decode_page_counts(bytes).ok());
}

TEST(ServePruning, KeepsTheRecentSnapshots) {
  const NetworkParams& regtest = regtest_params();
  const NetworkParams& mainnet = mainnet_params();
  struct Case {
    const NetworkParams* params;
    std::uint64_t height;
    std::optional<std::uint64_t> pruned;
  };
  // Snapshots come every 10 blocks on regtest and every 144 on mainnet. The pruned height is the
  // new one less two or nine periods: 30 - 20 = 10, and 1,440 - 1,296 = 144. Where that gives 0,
  // as at 20 or 1,296, nothing is pruned.
  const Case cases[] = {
      {&regtest, 10, std::nullopt}, {&regtest, 20, std::nullopt}, {&regtest, 30, 10},
      {&regtest, 40, 20},           {&regtest, 100, 80},
      {&mainnet, 144, std::nullopt}, {&mainnet, 144 * 9, std::nullopt}, {&mainnet, 144 * 10, 144},
      {&mainnet, 144 * 25, 144 * 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snapshot_prune_height(c.height, *c.params), c.pruned) << c.height;
  }
}

TEST(ServePruning, TheAssumedCheckpointsSnapshotsStay) {
  // A copy, so that setting the checkpoint leaves the shared regtest parameters as they are for
  // other tests.
  NetworkParams params = regtest_params();
  params.assumed_checkpoint = AssumedCheckpoint{};
  params.assumed_checkpoint->height = 30;
  EXPECT_EQ(snapshot_prune_height(50, params), std::nullopt);  // would prune 30
  EXPECT_EQ(snapshot_prune_height(40, params), std::nullopt);  // would prune 20 = 30 - 10
  // Pruning resumes past the checkpoint with 60 - 20 = 40, and does not go back for the 20 and 30
  // it passed over.
  EXPECT_EQ(snapshot_prune_height(60, params), 40u);
}

TEST(ServeStakingTransactions, Selection) {
  Transaction coinbase;
  TxOutput stake_out;
  stake_out.kind = OutputKind::stake_of(StakeOutput{});
  coinbase.outputs.push_back(stake_out);
  EXPECT_FALSE(is_staking_transaction(coinbase));  // no inputs

  // The same stake output with an input added: the input alone turns the answer around.
  Transaction tx = coinbase;
  tx.inputs.push_back(TxInput{});
  EXPECT_TRUE(is_staking_transaction(tx));

  Transaction pay;
  pay.inputs.push_back(TxInput{});
  pay.outputs.push_back(TxOutput{});
  EXPECT_FALSE(is_staking_transaction(pay));
  pay.outputs.back().kind = OutputKind::unbonding();
  EXPECT_TRUE(is_staking_transaction(pay));
  // Back to a plain payment, so that only the extensions can decide the checks below. Kind 3 is
  // found behind a kind 4, so looking at the first extension is not enough.
  pay.outputs.back().kind = OutputKind::pay();
  pay.extensions.push_back(TxExtension{4, {}});
  EXPECT_FALSE(is_staking_transaction(pay));
  pay.extensions.push_back(TxExtension{3, {}});
  EXPECT_TRUE(is_staking_transaction(pay));
}

}  // namespace
}  // namespace qmar::serve
