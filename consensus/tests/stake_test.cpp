/*
 * Pins down how stakes are encoded, gathered into snapshots and looked up. Records come from one
 * builder that varies the outpoint, amount and creation height, so a test spells out just what it
 * depends on. They go through the codecs or through eligible_stakes_at, which filters by age,
 * sorts, sums and decides whether voting is active. Other tests cover the heights at which
 * snapshots are taken and the searches over stakes and finality keys. The tests share no state,
 * and expected values are written as literals or simple arithmetic on literals.
 */
#include "consensus/stake.h"

#include <gtest/gtest.h>

#include "common/amount.h"
#include "common/persistent_map.h"
#include "common/persistent_set.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

// Entries differ just in id, index, amount and creation height; the remaining fields set here are
// constant filler, so two entries compare unequal only through those arguments.
StakeEntry entry(std::uint8_t id, std::uint32_t index, Amount amount, std::uint64_t created) {
  StakeEntry e;
  e.outpoint = OutPoint{test::filled_hash(id), index};
  e.amount = amount;
  e.lock = test::filled_hash(0x10);
  e.voting_key.fill(0x02);
  e.reward_lock = test::filled_hash(0x20);
  e.finality_key.fill(0x97);
  e.deposit_signature.fill(0xa0);
  e.created_height = created;
  e.signing_key = e.voting_key;
  return e;
}

// The creation height has eight distinct bytes, so a swapped byte order or a shifted field would
// show up in the hex comparison.
TEST(Stake, EntryEncodingIsFixedWidth) {
  StakeEntry e = entry(1, 7, 123, 0x0102030405060708);
  e.commission_bp = 0x1234;
  e.commission_lock = test::filled_hash(0x30);
  Encoder enc;
  encode_stake_entry(e, enc);
  ASSERT_EQ(enc.size(), STAKE_ENTRY_SIZE);
  const std::string hex = to_hex(enc.bytes());
  // created_height sits after outpoint, amount, lock, voting key, reward lock, finality
  // key and deposit signature: 32 + 4 + 8 + 32 + 33 + 32 + 48 + 96 = 285 bytes in.
  EXPECT_EQ(hex.substr(2 * 285, 16), "0807060504030201");
  // Hex uses two characters per byte, hence the doubled offset. After the height (8 bytes) and the
  // signing key (33) the commission sits at byte 326, and 0x1234 reads 3412 because integers are
  // little-endian.
  EXPECT_EQ(hex.substr(2 * (285 + 8 + 33), 4), "3412");
  auto back = decode_exact(enc.bytes(), decode_stake_entry);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), e);

  RewardShare share = reward_share_of(e);
  Encoder s;
  encode_reward_share(share, s);
  EXPECT_EQ(s.size(), REWARD_SHARE_SIZE);
  EXPECT_EQ(decode_exact(s.bytes(), decode_reward_share).value(), share);
}

TEST(Stake, SnapshotCodec) {
  StakeSnapshot snap{{entry(1, 0, 5, 0), entry(2, 0, 6, 0)}, 11, true};
  Encoder e;
  encode_stake_snapshot(snap, e);
  // A 4-byte count, the entries, the 8-byte total and the 1-byte voting flag. The flag comes last,
  // which is why back() can corrupt it below.
  EXPECT_EQ(e.size(), 4 + 2 * STAKE_ENTRY_SIZE + 8 + 1);
  EXPECT_EQ(decode_exact(e.bytes(), decode_stake_snapshot).value(), snap);

  Bytes flag2 = e.bytes();
  flag2.back() = 2;
  EXPECT_EQ(decode_exact(flag2, decode_stake_snapshot).error().text(),
            "invalid value: snapshot flag must be 0 or 1");
  // The buffer holds nothing but the count, little-endian 0x00989681. Getting the length error and
  // not an unexpected end shows that the limit is checked before any entry is read.
  Bytes huge = {0x81, 0x96, 0x98, 0x00};  // 10,000,001
  EXPECT_EQ(decode_exact(huge, decode_stake_snapshot).error().text(),
            "length 10000001 exceeds maximum 10000000");
}

TEST(Stake, EligibilityAndVotingFlag) {
  const NetworkParams& reg = regtest_params();   // age 20, epoch 20, interval 10, start 0, min 3
  const NetworkParams& main = mainnet_params();  // age 1440, start 20160, min 16
  // Makes n stakes with distinct ids of 100 each, so the total of a snapshot must be 100 times the
  // number of entries kept.
  auto many = [](std::size_t n, std::uint64_t created) {
    std::vector<StakeEntry> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(entry(std::uint8_t(i + 1), 0, 100, created));
    return v;
  };
  struct Case {
    const char* name;
    std::vector<StakeEntry> stakes;
    std::uint64_t height;
    const NetworkParams* params;
    std::size_t kept;
    bool voting;
  };
  // A stake is kept once created height plus age reaches the snapshot height: 20 + 20 = 40 passes,
  // 21 + 20 = 41 does not. In the overflow row UINT64_MAX - 5 + 20 would wrap to 14 and look old
  // enough, so the sum must not be allowed to wrap. Inactive voting does not empty the snapshot:
  // the entries and the total are still filled in.
  const Case cases[] = {
      {"empty", {}, 40, &reg, 0, false},
      {"created exactly age ago", {entry(1, 0, 100, 20)}, 40, &reg, 1, false},
      {"created a block later", {entry(1, 0, 100, 21)}, 40, &reg, 0, false},
      {"two stakes: below the minimum", many(2, 0), 40, &reg, 2, false},
      {"three stakes", many(3, 0), 40, &reg, 3, true},
      {"three stakes before one epoch", many(3, 0), 19, &reg, 0, false},
      {"age overflow is never eligible", {entry(1, 0, 100, UINT64_MAX - 5)}, UINT64_MAX - 1, &reg, 0, false},
      {"mainnet below the voting start", many(16, 0), 20159, &main, 16, false},
      {"mainnet at the voting start", many(16, 0), 20160, &main, 16, true},
      {"mainnet 15 stakes", many(15, 0), 20160, &main, 15, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StakeSnapshot s = eligible_stakes_at(c.stakes, c.height, *c.params);
    EXPECT_EQ(s.entries.size(), c.kept);
    EXPECT_EQ(s.voting_active, c.voting);
    EXPECT_EQ(s.total, 100 * c.kept);
  }
}

TEST(Stake, SnapshotIsSortedAndSummed) {
  // Given out of order on purpose: the ids compare first, then the index as a number, giving 1:2,
  // 1:10, 2:0.
  std::vector<StakeEntry> stakes = {entry(2, 0, 1, 0), entry(1, 10, 2, 0), entry(1, 2, 3, 0)};
  StakeSnapshot s = eligible_stakes_at(stakes, 100, regtest_params());
  ASSERT_EQ(s.entries.size(), 3u);
  EXPECT_EQ(s.entries[0].outpoint.index, 2u);  // index 2 before index 10
  EXPECT_EQ(s.entries[1].outpoint.index, 10u);
  EXPECT_EQ(s.entries[2].outpoint.txid, test::filled_hash(2));
  EXPECT_EQ(s.total, 6u);

  // UINT64_MAX + 1 does not fit, and the total becomes 0 while the entries stay. A total of 0
  // therefore does not prove that the list is empty.
  StakeSnapshot overflow = eligible_stakes_at({entry(1, 0, UINT64_MAX, 0), entry(2, 0, 1, 0)}, 100,
                                              regtest_params());
  EXPECT_EQ(overflow.total, 0u);
  EXPECT_EQ(total_stake_amount(overflow.entries), 0u);
  EXPECT_EQ(total_stake_amount({}), 0u);
}

TEST(Stake, VotingSnapshotHeights) {
  struct Case {
    const NetworkParams* params;
    std::uint64_t height;
    std::optional<std::uint64_t> want;
  };
  // The result is the start of the period before the one containing the height. With interval 10,
  // height 29 lies in the period from 20 and gives 10; on mainnet 20303 lies in the period from
  // 20160 and gives 20160 - 144 = 20016.
  const NetworkParams* reg = &regtest_params();
  const NetworkParams* main = &mainnet_params();
  const Case cases[] = {
      {reg, 0, std::nullopt},     {reg, 19, std::nullopt},  {reg, 20, 10},     {reg, 29, 10},
      {reg, 30, 20},              {reg, 39, 20},            {reg, 40, 30},     {main, 1440, std::nullopt},
      {main, 20159, std::nullopt}, {main, 20160, 20016},     {main, 20303, 20016}, {main, 20304, 20160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    EXPECT_EQ(voting_snapshot_height(c.height, *c.params), c.want);
  }
  // Below twice the interval there is no period before the one before.
  NetworkParams early = regtest_params();
  // The usual epoch of 20 already rules out height 15. Shortening it lets the interval rule
  // decide: 15 lies in the period from 10, and 20 is the first height with an answer.
  early.staking_epoch_blocks = 5;
  EXPECT_EQ(voting_snapshot_height(15, early), std::nullopt);
  EXPECT_EQ(voting_snapshot_height(20, early), 10u);
}

TEST(Stake, FirstVotingHeight) {
  EXPECT_EQ(first_voting_height(mainnet_params()), 20160u);
  EXPECT_EQ(first_voting_height(testnet_params()), 2016u);
  EXPECT_EQ(first_voting_height(regtest_params()), 20u);
  NetworkParams odd = regtest_params();
  // A start that is no multiple of the interval is rounded up, here from 101 to 110.
  odd.voting_start_height = 101;
  EXPECT_EQ(first_voting_height(odd), 110u);
}

TEST(Stake, LookupAndRetain) {
  StakeSnapshot empty;
  EXPECT_EQ(find_stake_by_outpoint(empty, OutPoint{test::filled_hash(1), 0}), nullptr);
  StakeSnapshot one{{entry(1, 0, 5, 0)}, 5, true};
  EXPECT_NE(find_stake_by_outpoint(one, OutPoint{test::filled_hash(1), 0}), nullptr);
  EXPECT_EQ(find_stake_by_outpoint(one, OutPoint{test::filled_hash(1), 1}), nullptr);
  // Listed in outpoint order, as eligible_stakes_at produces them. Id 3 falls in the gap between
  // 1:3 and 4:0, so a search that returned the nearest neighbour would be caught.
  StakeSnapshot three{{entry(1, 0, 5, 0), entry(1, 3, 6, 0), entry(4, 0, 7, 0)}, 18, true};
  EXPECT_EQ(find_stake_by_outpoint(three, OutPoint{test::filled_hash(1), 3})->amount, 6u);
  EXPECT_EQ(find_stake_by_outpoint(three, OutPoint{test::filled_hash(3), 0}), nullptr);

  // The set names the stakes to drop, not those to keep. The total stays 18 although the remaining
  // amounts add up to 12, and the voting flag survives even when no entry does; a null set leaves
  // the snapshot unchanged.
  std::set<OutPoint> middle = {OutPoint{test::filled_hash(1), 3}};
  StakeSnapshot kept = retain_stakes(three, &middle);
  ASSERT_EQ(kept.entries.size(), 2u);
  EXPECT_EQ(kept.entries[1].outpoint.txid, test::filled_hash(4));
  EXPECT_EQ(kept.total, 18u);
  std::set<OutPoint> all = {OutPoint{test::filled_hash(1), 0}, OutPoint{test::filled_hash(1), 3}, OutPoint{test::filled_hash(4), 0}};
  StakeSnapshot none = retain_stakes(three, &all);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.total, 18u);
  EXPECT_TRUE(none.voting_active);
  EXPECT_EQ(retain_stakes(three, nullptr), three);
}

TEST(Stake, FinalityKeyLookups) {
  BlsKey48 a, b, c;
  // The absent key b sorts between the two stored ones, so a lookup has to compare for equality
  // and not stop at a neighbour.
  a.fill(1);
  b.fill(2);
  c.fill(3);
  PersistentMap<BlsKey48, std::uint32_t> proven;
  proven.insert_or_assign(a, 7);
  proven.insert_or_assign(c, 9);
  EXPECT_EQ(find_proven_key(proven, a), 7u);
  EXPECT_EQ(find_proven_key(proven, c), 9u);
  EXPECT_EQ(find_proven_key(proven, b), std::nullopt);
  PersistentSet<BlsKey48> burned;
  burned.insert(b);
  EXPECT_TRUE(contains_burned_key(burned, b));
  EXPECT_FALSE(contains_burned_key(burned, a));
}

}  // namespace
}  // namespace qmar
