/*
 * Checks the committee draw, the committee size, single votes, the votes a block carries for its
 * parent, and the search for idle voters. Most tests start from the same ten-stake snapshot, draw
 * its seats from a seed, sign votes for the stakes in those seats and pass them to the checking or
 * counting call. A stake's signing scalar can be worked out from its txid, so a test can sign for
 * whichever stake the draw puts in a seat. The draw is checked twice, against fixed results and
 * against a slow scan kept here.
 */
#include "consensus/vote.h"

#include <gtest/gtest.h>

#include "common/amount.h"
#include "common/hash.h"
#include "common/tags.h"
#include "consensus/tests/test_keys.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

using BK = BlockError::Kind;

// Ten stakes with txids 01.. to 0a.., amounts 1 to 10 coins of 10^9 units; stake i signs
// with scalar 50 + i.
StakeSnapshot ten_stakes() {
  StakeSnapshot s;
  for (std::uint8_t i = 0; i < 10; ++i) {
    StakeEntry e;
    e.outpoint = OutPoint{test::filled_hash(i + 1), 0};
    // The conversion to Amount comes before the product, because 3 * 10^9 would already overflow a
    // 32-bit int.
    e.amount = Amount(i + 1) * 1'000'000'000;
    e.voting_key = test::pubkey(50 + i);
    // Voting and signing key are equal, so no stake is delegated until a test changes this field.
    e.signing_key = e.voting_key;
    s.entries.push_back(e);
  }
  // The sum of 1 to 10 coins; it must follow any change to the amounts above.
  s.total = 55'000'000'000;
  s.voting_active = true;
  return s;
}

// Inverts the numbering of ten_stakes: txid bytes 04 belong to stake 3, which gives 50 + 4 - 1 =
// 53. It holds only for stakes built there.
std::uint8_t scalar_of(const StakeEntry& e) { return std::uint8_t(50 + e.outpoint.txid.bytes[0] - 1); }

// Turns drawn entries, which are copies, back into indexes of the snapshot by looking up their
// outpoints. Each outpoint must be in `s`, or the pointer difference means nothing.
std::vector<std::size_t> positions(const StakeSnapshot& s, const std::vector<StakeEntry>& committee) {
  std::vector<std::size_t> out;
  for (const StakeEntry& e : committee) {
    out.push_back(std::size_t(find_stake_by_outpoint(s, e.outpoint) - s.entries.data()));
  }
  return out;
}

TEST(VoteCommittee, DrawMatchesAnIndependentLinearScan) {
  // Expected seats computed with a plain running-sum scan in Python over the same
  // tagged hashes.
  StakeSnapshot s = ten_stakes();
  EXPECT_EQ(positions(s, draw_vote_committee(s, test::filled_hash(0xab), 10)),
            (std::vector<std::size_t>{7, 4, 8, 6, 9, 3, 2, 5, 0, 1}));
  // A smaller committee is the front part of a larger one from the same seed. The vote tests rely
  // on this when they take seats from a full draw.
  EXPECT_EQ(positions(s, draw_vote_committee(s, test::filled_hash(0xab), 5)), (std::vector<std::size_t>{7, 4, 8, 6, 9}));
  EXPECT_EQ(positions(s, draw_vote_committee(s, test::filled_hash(0xcd), 10)),
            (std::vector<std::size_t>{5, 9, 7, 3, 6, 8, 4, 2, 0, 1}));

  // One stake holding most of the amount is seated once; the others still all follow.
  StakeSnapshot heavy = s;
  // Stake 0 now holds 100 of 109 coins, so nearly every draw value would land on it if its amount
  // stayed in play after it was seated.
  heavy.entries[0].amount = 100'000'000'000;
  for (std::size_t i = 1; i < 10; ++i) heavy.entries[i].amount = 1'000'000'000;
  EXPECT_EQ(positions(heavy, draw_vote_committee(heavy, test::filled_hash(0x01), 10)),
            (std::vector<std::size_t>{0, 1, 4, 8, 6, 2, 5, 9, 3, 7}));
}

// The draw as its rule states it, one seat at a time with a running-sum scan over the stakes
// not yet seated: seat k takes the first stake whose running sum exceeds the first 16 bytes
// of tagged_hash(VOTE_DRAW_V1, seed || k as 4 little-endian bytes), read big-endian, modulo
// the amount not yet seated.
std::vector<std::size_t> scanned_draw(const StakeSnapshot& s, const Hash256& seed, std::size_t n) {
  using u128 = unsigned __int128;
  std::vector<bool> seated(s.entries.size(), false);
  // Needs 128 bits, as does `t` below, which takes 16 digest bytes before the modulo.
  u128 remaining = 0;
  for (const StakeEntry& e : s.entries) remaining += e.amount;
  std::vector<std::size_t> out;
  // The test on `remaining` ends the draw once only zero-amount stakes are left, and keeps the
  // modulo below from dividing by zero.
  for (std::uint32_t k = 0; k < std::min(n, s.entries.size()) && remaining > 0; ++k) {
    ByteArray<36> msg;
    std::copy(seed.bytes.begin(), seed.bytes.end(), msg.begin());
    // Lowest byte first: k = 258 gives 02 01 00 00.
    for (int i = 0; i < 4; ++i) msg[32 + i] = std::uint8_t(k >> (8 * i));
    const Hash256 d = tagged_hash(tags::VOTE_DRAW_V1(), msg);
    u128 t = 0;
    for (int i = 0; i < 16; ++i) t = (t << 8) | d.bytes[i];
    t %= remaining;
    u128 sum = 0;
    std::size_t at = 0;
    for (; at < s.entries.size(); ++at) {
      if (seated[at]) continue;
      sum += s.entries[at].amount;
      // The comparison is strict because t starts at 0. With amounts 1, 2 and 3, t = 0 picks the
      // first stake, 1 and 2 the second, 3 to 5 the third. A stake of amount zero leaves the sum
      // unchanged and so is never picked.
      if (sum > t) break;
    }
    seated[at] = true;
    // Keeps `remaining` equal to the sum of the unseated amounts. As t is below it, the scan stops
    // at a stake before the end, and `at` is a valid index.
    remaining -= s.entries[at].amount;
    out.push_back(at);
  }
  return out;
}

TEST(VoteCommittee, DrawOverManyStakesMatchesTheScan) {
  // Sizes around powers of two, where the draw's prefix-sum tree changes height, with
  // amounts of unlike sizes (some zero, a few near the largest amount) so that seats fall
  // in every level of it.
  for (std::size_t count : {1u, 2u, 3u, 255u, 256u, 257u, 1000u, 4097u}) {
    SCOPED_TRACE(count);
    StakeSnapshot s;
    for (std::size_t i = 0; i < count; ++i) {
      StakeEntry e;
      // The fill byte repeats after 256 stakes, so the index is what keeps outpoints distinct. It
      // also records the position, which is read back from the drawn entries below.
      e.outpoint = OutPoint{test::filled_hash(std::uint8_t(i)), std::uint32_t(i)};
      e.amount = i % 7 == 3 ? 0 : Amount((i * 2654435761u) % 1'000'003) * 1'000 + 1;
      // Comes after the line above and overrides it, even for a zero: stake 199 has 199 % 7 = 3
      // and 199 % 97 = 5, and ends up large.
      if (i % 97 == 5) e.amount = MAX_SUPPLY / 8;
      s.entries.push_back(e);
    }
    s.voting_active = true;
    const Hash256 seed = test::filled_hash(std::uint8_t(count));
    // The scan takes up to seats times stakes steps, about 820,000 for 200 seats over 4097 stakes.
    const std::size_t seats = std::min<std::size_t>(count, 200);
    std::vector<std::size_t> drawn;
    for (const StakeEntry& e : draw_vote_committee(s, seed, seats)) drawn.push_back(std::size_t(e.outpoint.index));
    EXPECT_EQ(drawn, scanned_draw(s, seed, seats));
  }
}

TEST(VoteCommittee, SmallAndEmptySnapshots) {
  StakeSnapshot two = ten_stakes();
  two.entries.resize(2);
  auto c = draw_vote_committee(two, test::filled_hash(7), 5);
  // Five seats were asked for, but a stake sits at most once, so two stakes fill two seats.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_NE(c[0].outpoint, c[1].outpoint);
  EXPECT_TRUE(draw_vote_committee(StakeSnapshot{}, test::filled_hash(7), 5).empty());
  StakeSnapshot zero = two;
  for (auto& e : zero.entries) e.amount = 0;
  EXPECT_TRUE(draw_vote_committee(zero, test::filled_hash(7), 5).empty());
}

TEST(VoteCommittee, Size) {
  const NetworkParams& p = regtest_params();
  // The size is 5 plus one seat for each full 30 seconds between the two times, up to 125, and
  // never above the third argument. So 29 s gives 5, 30 s gives 6, and 3600 s gives 5 + 120 = 125.
  EXPECT_EQ(vote_committee_size(1000, 1000, 1000, p), 5u);
  // A second time before the first counts as no time passed; a wrapped unsigned difference would
  // give the largest committee instead.
  EXPECT_EQ(vote_committee_size(1000, 900, 1000, p), 5u);
  EXPECT_EQ(vote_committee_size(1000, 1029, 1000, p), 5u);
  EXPECT_EQ(vote_committee_size(1000, 1030, 1000, p), 6u);
  EXPECT_EQ(vote_committee_size(1000, 1000 + 3600, 1000, p), 125u);
  EXPECT_EQ(vote_committee_size(1000, 1000 + 99999, 1000, p), 125u);
  EXPECT_EQ(vote_committee_size(1000, 1000 + 3600, 7, p), 7u);
  NetworkParams no_step = p;
  // A step of zero acts as one second, so 10 s add ten seats to the five, and nothing is divided
  // by zero.
  no_step.committee_growth_step = 0;
  EXPECT_EQ(vote_committee_size(0, 10, 1000, no_step), 15u);
}

// The scalar is separate from the stake so that a test can sign with a key that isn't the stake's.
// The field `extra` and the last digest argument must agree, both 0 here.
BlockVote signed_vote(const StakeEntry& e, const Hash256& block, std::uint8_t choice, std::uint8_t scalar) {
  BlockVote v;
  v.stake = e.outpoint;
  v.block = block;
  v.choice = choice;
  v.extra = 0;
  v.signature = *ecdsa_sign(test::secret(scalar),
                            vote_signing_digest(regtest_params().magic, v.stake, block, choice, 0));
  return v;
}

TEST(BlockVote, CodecAndDigest) {
  StakeSnapshot s = ten_stakes();
  BlockVote v = signed_vote(s.entries[3], test::filled_hash(0x99), 0, scalar_of(s.entries[3]));
  // Set after signing, so this vote serves only the codec round trip; its signature no longer
  // covers its contents. Four unlike bytes would reveal a swapped byte order.
  v.extra = 0x01020304;
  Encoder e;
  encode_block_vote(v, e);
  ASSERT_EQ(e.size(), BLOCK_VOTE_SIZE);
  EXPECT_EQ(decode_exact(e.bytes(), decode_block_vote).value(), v);
  Bytes two = e.bytes();
  // The choice byte follows 36 bytes of outpoint and 32 bytes of block hash.
  two[36 + 32] = 2;
  EXPECT_EQ(decode_exact(two, decode_block_vote).error().text(), "invalid value: vote must be 0 or 1");

  BlockVote good = signed_vote(s.entries[3], test::filled_hash(0x99), 1, scalar_of(s.entries[3]));
  EXPECT_TRUE(verify_block_vote(good, s.entries[3].signing_key, regtest_params().magic));
  // The network magic is part of the signed digest, so a vote made for one network fails on
  // another.
  EXPECT_FALSE(verify_block_vote(good, s.entries[3].signing_key, mainnet_params().magic));
  EXPECT_FALSE(verify_block_vote(good, s.entries[4].signing_key, regtest_params().magic));
  PublicKey33 garbage{};
  EXPECT_FALSE(verify_block_vote(good, garbage, regtest_params().magic));
}

// One set of carried votes and its expected outcome. Seats index the full ten-seat draw, so a case
// can name a seat that the committee has not grown to yet. `verdict` is compared only when `error`
// is empty.
struct VoteCase {
  const char* name;
  bool voting_active;
  std::uint64_t elapsed;
  std::vector<int> seats;          // committee seats of the votes, in carried order
  std::vector<std::uint8_t> choices;
  std::optional<BK> error;
  ParentVerdict verdict;
  int tamper = -1;                 // 0 wrong block, 1 wrong signer, 2 high s, 3 stake outside the committee
};

TEST(CheckParentVotes, Cases) {
  const NetworkParams& p = regtest_params();
  const Hash256 parent = test::filled_hash(0x99);
  const Hash256 seed = test::filled_hash(0xab);
  const std::uint64_t parent_time = 1'000'000;
  const std::vector<std::uint8_t> r3 = {0, 0, 0, 1, 1};
  // Choice 0 is a rejection. With ten stakes the committee has 5 seats at 0 s, 8 at 90 s and all
  // 10 at 3600 s. A block carries at most five votes and needs three, until 3600 s, when fewer or
  // none will do. Three rejections cancel the parent only from the first five seats: seats 5 to 7
  // are admitted at 90 s, yet their rejections leave it accepted.
  const VoteCase cases[] = {
      {"voting off, no votes", false, 0, {}, {}, std::nullopt, ParentVerdict::none},
      {"voting off, one vote", false, 3600, {0}, {1}, BK::VotesNotAllowed, ParentVerdict::none},
      {"six votes", true, 3600, {0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 1}, BK::TooManyVotes, ParentVerdict::none},
      {"no votes at 3599 s", true, 3599, {}, {}, BK::NotEnoughVotes, ParentVerdict::none},
      {"no votes at 3600 s", true, 3600, {}, {}, std::nullopt, ParentVerdict::none},
      {"two votes early", true, 100, {0, 1}, {1, 1}, BK::NotEnoughVotes, ParentVerdict::none},
      {"two votes at the cap from late seats", true, 3600, {8, 9}, {1, 0}, std::nullopt, ParentVerdict::accepted},
      {"three rejections in the first five", true, 0, {0, 1, 2, 3, 4}, r3, std::nullopt, ParentVerdict::cancelled},
      {"three rejections from seats 5 to 7", true, 90, {5, 6, 7}, {0, 0, 0}, std::nullopt, ParentVerdict::accepted},
      {"two rejections", true, 0, {0, 2, 4}, {0, 1, 0}, std::nullopt, ParentVerdict::accepted},
      {"seat 3 then 1", true, 0, {3, 1, 4}, {1, 1, 1}, BK::VotesOutOfOrder, ParentVerdict::none},
      {"same stake twice", true, 0, {1, 1, 2}, {1, 1, 1}, BK::VotesOutOfOrder, ParentVerdict::none},
      {"stake outside the committee", true, 0, {0, 1, 2}, {1, 1, 1}, BK::VoteNotAdmissible, ParentVerdict::none, 3},
      {"vote for another block", true, 0, {0, 1, 2}, {1, 1, 1}, BK::VoteForWrongBlock, ParentVerdict::none, 0},
      {"wrong signer", true, 0, {0, 1, 2}, {1, 1, 1}, BK::BadVoteSignature, ParentVerdict::none, 1},
      {"high s", true, 0, {0, 1, 2}, {1, 1, 1}, BK::BadVoteSignature, ParentVerdict::none, 2},
  };
  const std::string order_n =
      "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  for (const VoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    StakeSnapshot s = ten_stakes();
    s.voting_active = c.voting_active;
    // The full draw gives every stake's seat for any committee size.
    const auto seats = draw_vote_committee(s, seed, 10);
    std::vector<BlockVote> votes;
    for (std::size_t i = 0; i < c.seats.size(); ++i) {
      const StakeEntry& e = seats[std::size_t(c.seats[i])];
      votes.push_back(signed_vote(e, parent, c.choices[i], scalar_of(e)));
    }
    // The replacement is properly signed for its own block, so only the block hash is wrong.
    if (c.tamper == 0) votes[1] = signed_vote(seats[1], test::filled_hash(0x98), 1, scalar_of(seats[1]));
    if (c.tamper == 1) votes[1] = signed_vote(seats[1], parent, 1, scalar_of(seats[2]));
    if (c.tamper == 2) {
      // s -> n - s: the same signature in its upper-half form.
      auto n = *array_from_hex<32>(order_n);
      int borrow = 0;
      // Subtracts from the last byte up, as s is big-endian in the second half of the signature.
      // For 0x41 - 0x50 the difference is -15, stored as 241 with a borrow of 1. The result still
      // satisfies the ECDSA equation, so the refusal has to come from the rule on s.
      for (int i = 31; i >= 0; --i) {
        int d = int(n[i]) - int(votes[1].signature[32 + i]) - borrow;
        borrow = d < 0;
        votes[1].signature[32 + i] = std::uint8_t(d + (borrow ? 256 : 0));
      }
    }
    // Seat 7 signs with its own key, but at 0 s only seats 0 to 4 exist, so membership alone
    // fails.
    if (c.tamper == 3) votes[2] = signed_vote(seats[7], parent, 1, scalar_of(seats[7]));
    auto r = check_parent_votes(votes, parent, seed, parent_time, parent_time + c.elapsed, s, p);
    // Must be an ASSERT: reading the value or error below is valid only if the outcome is of the
    // expected sort.
    ASSERT_EQ(r.ok(), !c.error.has_value()) << (r.ok() ? "" : r.error().text());
    if (c.error) {
      EXPECT_EQ(r.error().kind, *c.error);
    } else {
      EXPECT_EQ(r.value(), c.verdict);
    }
  }
}

TEST(CheckParentVotes, DelegatedStakesVoteUnderTheirSigningKey) {
  StakeSnapshot s = ten_stakes();
  const Hash256 seed = test::filled_hash(0xab);
  auto seats = draw_vote_committee(s, seed, 5);
  for (auto& e : s.entries) {
    // Changes the snapshot, which the check reads; `seats` holds copies that keep the old key.
    if (e.outpoint == seats[0].outpoint) e.signing_key = test::pubkey(99);
  }
  std::vector<BlockVote> by_helper = {signed_vote(seats[0], test::filled_hash(0x99), 1, 99),
                                      signed_vote(seats[1], test::filled_hash(0x99), 1, scalar_of(seats[1])),
                                      signed_vote(seats[2], test::filled_hash(0x99), 1, scalar_of(seats[2]))};
  EXPECT_EQ(check_parent_votes(by_helper, test::filled_hash(0x99), seed, 0, 0, s, regtest_params()).value(),
            ParentVerdict::accepted);
  // Once a stake is delegated, a signature by its own voting key no longer counts.
  by_helper[0] = signed_vote(seats[0], test::filled_hash(0x99), 1, scalar_of(seats[0]));
  EXPECT_EQ(check_parent_votes(by_helper, test::filled_hash(0x99), seed, 0, 0, s, regtest_params()).error().kind,
            BK::BadVoteSignature);
}

TEST(IdleVoters, CountingAndSelection) {
  StakeSnapshot s = ten_stakes();
  const Hash256 seed = test::filled_hash(0xab);  // first five seats: positions 7, 4, 8, 6, 9
  VoteCounterMap counters;
  auto seats = draw_vote_committee(s, seed, 5);
  std::vector<BlockVote> one = {signed_vote(seats[0], test::filled_hash(1), 1, scalar_of(seats[0]))};
  count_committee_votes(counters, s, seed, one);
  // The counters are, in order, seats held, thin seats (in a block with too few votes) and votes
  // carried. One vote makes a thin block; the three below do not.
  EXPECT_EQ(counters[seats[0].outpoint], (VoteCounters{1, 1, 1}));
  EXPECT_EQ(counters[seats[1].outpoint], (VoteCounters{1, 1, 0}));
  EXPECT_EQ(counters.size(), 5u);
  std::vector<BlockVote> three(3, one[0]);
  count_committee_votes(counters, s, seed, three);
  EXPECT_EQ(counters[seats[1].outpoint], (VoteCounters{2, 1, 0}));
  // Each carried vote adds one, repeats included: 1 + 3 = 4, while the seat count rises once per
  // block.
  EXPECT_EQ(counters[seats[0].outpoint], (VoteCounters{2, 1, 4}));

  // Regtest: 4 seats or 1 thin seat without a vote make a candidate; keep 3 stakes.
  const NetworkParams& p = regtest_params();
  auto op = [&](int pos) { return s.entries[std::size_t(pos)].outpoint; };
  VoteCounterMap c;
  c[op(0)] = {4, 0, 0};  // 1 coin
  c[op(1)] = {1, 1, 0};  // 2 coins
  c[op(2)] = {9, 0, 1};  // voted: never a candidate
  c[op(9)] = {5, 5, 0};  // 10 coins, ranked first, but alone over a third? 10 of 55: no
  c[op(8)] = {5, 4, 0};  // 9 coins: 10 + 9 = 19 > 55 / 3, passed over
  c[op(3)] = {3, 0, 0};  // under both thresholds
  c[{test::filled_hash(0xee), 0}] = {9, 9, 0};  // not in the snapshot
  // Candidates are tried from the largest down while the removed sum stays within a third of 55,
  // about 18.3 coins. 10 fits, 19 does not, then 10 + 2 = 12 and 12 + 1 = 13 fit. Stake 0
  // qualifies by its four seats, stake 1 by its one thin seat.
  EXPECT_EQ(select_inactive_voters(c, s, p), (std::set<OutPoint>{op(9), op(1), op(0)}));

  // Heavy candidate over a third alone is never taken; lighter ones still are.
  StakeSnapshot heavy = s;
  // 40 coins exceed a third both of the stored total of 55 and of the new sum of 85.
  heavy.entries[9].amount = 40'000'000'000;
  EXPECT_EQ(select_inactive_voters(c, heavy, p), (std::set<OutPoint>{op(8), op(1), op(0)}));

  // With only min_voting_stakes entries left nothing more is removed.
  StakeSnapshot small;
  small.voting_active = true;
  small.entries = {s.entries[0], s.entries[1], s.entries[9]};
  EXPECT_TRUE(select_inactive_voters(c, small, p).empty());
  StakeSnapshot four = small;
  // Inserted third to keep the entries in outpoint order: 01, 02, 09, 0a. All four are candidates
  // by their counters, but three must stay, so one goes.
  four.entries.insert(four.entries.begin() + 2, s.entries[8]);
  EXPECT_EQ(select_inactive_voters(c, four, p).size(), 1u);

  StakeSnapshot off = s;
  // The same counters select three stakes while voting is on.
  off.voting_active = false;
  EXPECT_TRUE(select_inactive_voters(c, off, p).empty());
}

}  // namespace
}  // namespace qmar
