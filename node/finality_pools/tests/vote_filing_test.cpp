// Vote filing and the conflict search: key-count limits, one vote per (key, target epoch),
// which pairs conflict and in which order, keys already covered, relevant and held
// candidates, the 16-per-key and 100,000-total limits, and what the pool holds after votes
// are dropped and filed again, after a copy, a move and a clear.
#include "node/finality_pools/vote_filing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "consensus/params.h"
#include "node/finality_pools/tests/pool_samples.h"

namespace qmar::finality_pools {
namespace {

using namespace test;

const NetworkParams& params() { return regtest_params(); }
const RelevanceBound BOUND = 2;

void expect_consistent(const EvidencePool& pool) { EXPECT_EQ(check_evidence_pool(pool), ""); }

VoteFiling file(EvidencePool& pool, const SignedFinalityVote& v, const RelevanceBound& bound = BOUND) {
  VoteFiling out = find_conflicting_votes(pool, v, params(), bound, any_key);
  EXPECT_EQ(check_evidence_pool(pool), "");
  return out;
}

TEST(VoteFiling, KeyCountLimits) {
  ASSERT_EQ(params().max_evidence_keys, 64u);
  struct Case {
    std::size_t keys;
    bool filed;
  };
  const Case cases[] = {{0, false}, {1, true}, {64, true}, {65, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    EvidencePool pool;
    std::vector<BlsKey48> ks;
    for (std::size_t i = 0; i < c.keys; ++i) ks.push_back(k(static_cast<std::uint8_t>(i + 1)));
    VoteFiling f = file(pool, signed_vote(ks, fvote(1, 3)));
    EXPECT_EQ(f.filed, c.filed);
    EXPECT_TRUE(f.candidates.empty());
    EXPECT_EQ(pool.pooled_vote_count, c.filed ? c.keys : 0);
  }
}

TEST(VoteFiling, ConflictTable) {
  // (pooled source, target, tag) then (new source, target, tag): the pair's order, or none.
  enum class Pair { None, PooledFirst, NewFirst };
  struct Case {
    std::uint64_t ps, pt;
    std::uint8_t ptag;
    std::uint64_t ns, nt;
    std::uint8_t ntag;
    Pair pair;
  };
  const Case cases[] = {
      {3, 10, 0, 3, 10, 0, Pair::None},         // the same vote
      {3, 10, 0, 3, 10, 1, Pair::PooledFirst},  // double vote: another target block
      {3, 10, 0, 4, 10, 0, Pair::PooledFirst},  // double vote: another source
      {3, 10, 0, 3, 11, 0, Pair::None},         // same source, neither surrounds
      {3, 10, 0, 5, 8, 0, Pair::PooledFirst},   // pooled surrounds new
      {5, 8, 0, 3, 10, 0, Pair::NewFirst},      // new surrounds pooled
      {3, 10, 0, 3, 8, 0, Pair::None},          // equal source: no strict surround
      {3, 10, 0, 4, 12, 0, Pair::None},         // overlapping spans
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ps << "->" << c.pt << " vs " << c.ns << "->" << c.nt);
    const SignedFinalityVote pooled = signed_vote(keys({1}), fvote(c.ps, c.pt, c.ptag));
    const SignedFinalityVote incoming = signed_vote(keys({1}), fvote(c.ns, c.nt, c.ntag), 2);
    auto pair = vote_conflict(pooled, incoming, BOUND);
    ASSERT_EQ(pair.has_value(), c.pair != Pair::None);
    if (!pair) continue;
    EXPECT_EQ(pair->first, c.pair == Pair::PooledFirst ? &pooled : &incoming);
    EXPECT_EQ(pair->second, c.pair == Pair::PooledFirst ? &incoming : &pooled);
    EXPECT_EQ(pair->min_target_epoch, std::min(c.pt, c.nt));
    EXPECT_TRUE(pair->relevant);
    EXPECT_FALSE(vote_conflict(pooled, incoming, std::nullopt)->relevant);
    // Every pair the search builds passes the block-content rules.
    EXPECT_TRUE(build_evidence_candidates({*pair}, params()).has_value());
  }
}

TEST(VoteFiling, DoubleVoteIsACandidateAndNotFiled) {
  EvidencePool pool;
  const SignedFinalityVote a = signed_vote(keys({1}), fvote(3, 10, 0));
  EXPECT_TRUE(file(pool, a).filed);
  // The same data again: no pair, not filed again.
  VoteFiling again = file(pool, a);
  EXPECT_TRUE(again.candidates.empty());
  EXPECT_EQ(pool.pooled_vote_count, 1u);
  // Another target block: the pair (pooled first, new second); the epoch is taken.
  const SignedFinalityVote b = signed_vote(keys({1}), fvote(3, 10, 1), 2);
  VoteFiling f = file(pool, b);
  ASSERT_EQ(f.candidates.size(), 1u);
  EXPECT_EQ(f.candidates[0].first, a);
  EXPECT_EQ(f.candidates[0].second, b);
  EXPECT_TRUE(f.candidates[0].proofs.empty());
  EXPECT_FALSE(f.filed);
  EXPECT_EQ(pool.vote_store[pool.votes_by_key.at(k(1)).at(10)].vote, a.vote);
}

TEST(VoteFiling, SurroundingVoteComesFirstEitherWay) {
  const SignedFinalityVote outer = signed_vote(keys({1}), fvote(3, 10));
  const SignedFinalityVote inner = signed_vote(keys({1}), fvote(5, 8), 2);
  for (bool outer_first : {true, false}) {
    EvidencePool pool;
    file(pool, outer_first ? outer : inner);
    VoteFiling f = file(pool, outer_first ? inner : outer);
    ASSERT_EQ(f.candidates.size(), 1u);
    EXPECT_EQ(f.candidates[0].first, outer);
    EXPECT_EQ(f.candidates[0].second, inner);
  }
}

TEST(VoteFiling, CoveredKeyIsNeitherComparedNorFiled) {
  EvidencePool pool;
  add_to_evidence_pool(pool, item({1}, 5), burns({{1, 9}}), BOUND, any_key);
  file(pool, signed_vote(keys({1, 2}), fvote(3, 10, 0)));
  EXPECT_FALSE(pool.votes_by_key.contains(k(1)));
  EXPECT_TRUE(pool.votes_by_key.contains(k(2)));
  VoteFiling f = file(pool, signed_vote(keys({1}), fvote(3, 10, 1), 2));
  EXPECT_TRUE(f.candidates.empty());
  EXPECT_FALSE(f.filed);
}

TEST(VoteFiling, CandidatesByRelevance) {
  // Relevant: returned, the vote not filed under that key. Not relevant: held, vote filed.
  for (const RelevanceBound& bound : {RelevanceBound(2), RelevanceBound(11), RelevanceBound()}) {
    SCOPED_TRACE(bound ? static_cast<int>(*bound) : -1);
    EvidencePool pool;
    file(pool, signed_vote(keys({1}), fvote(3, 10, 0)), bound);
    file(pool, signed_vote(keys({1}), fvote(3, 9, 0)), bound);
    VoteFiling f = file(pool, signed_vote(keys({1}), fvote(4, 11, 0), 2), bound);  // vs 10: none; vs 9: none
    EXPECT_TRUE(f.candidates.empty());
    EXPECT_TRUE(f.filed);
    VoteFiling g = file(pool, signed_vote(keys({1}), fvote(3, 10, 1), 3), bound);
    const bool relevant = bound && *bound <= 10;
    EXPECT_EQ(g.candidates.size(), relevant ? 1u : 0u);
    EXPECT_EQ(pool.held.contains(k(1)), !relevant);
    EXPECT_FALSE(g.filed);  // target epoch 10 is taken either way
  }
}

TEST(VoteFiling, HeldCandidateLeavesTheVoteFiled) {
  // A surround pair below the bound: the item is held and the inner vote, whose target epoch
  // is free, is filed.
  EvidencePool pool;
  file(pool, signed_vote(keys({1}), fvote(3, 10)), RelevanceBound(9));
  VoteFiling f = file(pool, signed_vote(keys({1}), fvote(5, 8), 2), RelevanceBound(9));
  EXPECT_TRUE(f.candidates.empty());
  EXPECT_TRUE(f.filed);
  ASSERT_TRUE(pool.held.contains(k(1)));
  EXPECT_EQ(pool.held.at(k(1))->first.vote, fvote(3, 10));
  EXPECT_EQ(pool.votes_by_key.at(k(1)).size(), 2u);
}

TEST(VoteFiling, RelevantPairsComeFirstThenLaterEpochs) {
  std::vector<SignedFinalityVote> firsts;
  for (std::uint8_t i = 0; i < 30; ++i) firsts.push_back(signed_vote(keys({i}), fvote(1, i % 4)));
  std::vector<ConflictPair> pairs;
  for (std::uint8_t i = 0; i < 30; ++i) {
    ConflictPair p;
    p.relevant = i % 3 == 0;
    p.min_target_epoch = i % 4;
    p.first = &firsts[i];
    pairs.push_back(p);
  }
  order_conflict_pairs(pairs);
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    const auto& a = pairs[i - 1];
    const auto& b = pairs[i];
    ASSERT_TRUE(a.relevant >= b.relevant);
    if (a.relevant == b.relevant) {
      ASSERT_GE(a.min_target_epoch, b.min_target_epoch);
      if (a.min_target_epoch == b.min_target_epoch) {
        EXPECT_LT(a.first->keys[0], b.first->keys[0]);  // stable
      }
    }
  }
}

TEST(VoteFiling, SeventeenthVoteDropsTheLowestEpoch) {
  EvidencePool pool;
  for (std::uint64_t t = 10; t < 26; ++t) ASSERT_TRUE(file(pool, signed_vote(keys({1}), fvote(t - 1, t))).filed);
  EXPECT_EQ(pool.pooled_vote_count, 16u);
  // Lower than all 16 and filed under no other key: filed, then dropped at once.
  EXPECT_FALSE(file(pool, signed_vote(keys({1}), fvote(1, 5))).filed);
  EXPECT_EQ(pool.votes_by_key.at(k(1)).begin()->first, 10u);
  // Under a second key it stays.
  EXPECT_TRUE(file(pool, signed_vote(keys({1, 2}), fvote(1, 4))).filed);
  EXPECT_EQ(pool.pooled_vote_count, 17u);
  EXPECT_TRUE(file(pool, signed_vote(keys({1}), fvote(25, 30))).filed);
  EXPECT_EQ(pool.votes_by_key.at(k(1)).begin()->first, 11u);
}

TEST(VoteFiling, TotalLimitDropsTheLowestEpochEverywhere) {
  // 6,250 keys x 16 epochs = 100,000 votes; one more drops epoch 0 from every key. A vote of
  // epoch 1 under a new key stays filed; one of epoch 0 goes with the rest, and is not filed.
  for (const std::uint64_t extra_target : {1u, 0u}) {
    SCOPED_TRACE(extra_target);
    EvidencePool pool;
    std::vector<BlsKey48> all;
    for (std::uint32_t i = 0; i < 6250; ++i) {
      BlsKey48 key{};
      key[0] = static_cast<std::uint8_t>(i >> 8);
      key[1] = static_cast<std::uint8_t>(i);
      all.push_back(key);
    }
    for (std::uint64_t t = 0; t < 16; ++t) {
      for (std::size_t i = 0; i < all.size(); i += 50) {
        std::vector<BlsKey48> ks(all.begin() + static_cast<std::ptrdiff_t>(i),
                                 all.begin() + static_cast<std::ptrdiff_t>(i + 50));
        find_conflicting_votes(pool, signed_vote(ks, fvote(t == 0 ? 0 : t - 1, t)), params(), BOUND, any_key);
      }
    }
    ASSERT_EQ(pool.pooled_vote_count, 100'000u);
    BlsKey48 extra{};
    extra.fill(0xee);
    const bool kept = extra_target != 0;
    EXPECT_EQ(
        find_conflicting_votes(pool, signed_vote({extra}, fvote(0, extra_target)), params(), BOUND, any_key).filed,
        kept);
    EXPECT_EQ(pool.pooled_vote_count, 100'001u - 6250 - (kept ? 0 : 1));
    EXPECT_FALSE(pool.votes_by_key.at(all[0]).contains(0));
    EXPECT_EQ(pool.votes_by_key.contains(extra), kept);
    if (kept) {
      EXPECT_TRUE(pool.votes_by_key.at(extra).contains(1));
    }
    expect_consistent(pool);
  }
}

TEST(VoteFiling, AbsentBoundHoldsEveryCandidate) {
  EvidencePool pool;
  file(pool, signed_vote(keys({1, 2}), fvote(3, 10, 0)), std::nullopt);
  VoteFiling f = file(pool, signed_vote(keys({1, 2}), fvote(3, 10, 1), 2), std::nullopt);
  EXPECT_TRUE(f.candidates.empty());
  EXPECT_TRUE(pool.held.contains(k(1)));
  EXPECT_TRUE(pool.held.contains(k(2)));
}

TEST(VoteFiling, OneCandidateForManyKeys) {
  EvidencePool pool;
  file(pool, signed_vote(keys({1, 2, 3}), fvote(3, 10, 0)));
  VoteFiling f = file(pool, signed_vote(keys({1, 2, 3}), fvote(3, 10, 1), 2));
  ASSERT_EQ(f.candidates.size(), 1u);  // equal items from three keys appear once
  EXPECT_EQ(common_keys(f.candidates[0]).size(), 3u);
}


// What the pool must hold for votes that never conflict (each target epoch has one vote
// data): per key, the first vote of each target epoch, the 16 highest epochs.
struct FilingModel {
  std::map<BlsKey48, std::map<std::uint64_t, SignedFinalityVote>> by_key;

  // Whether the vote stays filed under some key.
  bool file(const SignedFinalityVote& v) {
    for (const BlsKey48& key : v.keys) {
      auto& by_epoch = by_key[key];
      if (by_epoch.try_emplace(v.vote.target_epoch, v).second && by_epoch.size() > MAX_FILED_VOTES_PER_KEY)
        by_epoch.erase(by_epoch.begin());
    }
    bool filed = false;
    for (const BlsKey48& key : v.keys) {
      auto at = by_key[key].find(v.vote.target_epoch);
      filed |= at != by_key[key].end() && at->second == v;
    }
    return filed;
  }
  std::size_t distinct_votes() const {
    std::set<std::vector<std::uint8_t>> sigs;
    for (const auto& [key, by_epoch] : by_key)
      for (const auto& [epoch, v] : by_epoch) sigs.emplace(v.signature.begin(), v.signature.end());
    return sigs.size();
  }
};

using Listing = std::vector<std::tuple<BlsKey48, std::uint64_t, SignedFinalityVote>>;

Listing listing(const EvidencePool& pool) {
  Listing out;
  for (const auto& [key, by_epoch] : pool.votes_by_key)
    for (const auto& [epoch, id] : by_epoch) out.emplace_back(key, epoch, pool.vote_store[id]);
  return out;
}

Listing listing(const FilingModel& model) {
  Listing out;
  for (const auto& [key, by_epoch] : model.by_key)
    for (const auto& [epoch, v] : by_epoch) out.emplace_back(key, epoch, v);
  return out;
}

// Votes over six keys (one to three a vote) and 31 target epochs, so that keys pass 16 votes
// and drop their lowest, and votes dropped from every key give their numbers to later ones.
struct VoteSource {
  std::mt19937_64 rng;
  std::uint32_t serial = 0;
  SignedFinalityVote next() {
    std::set<std::uint8_t> ns;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) ns.insert(static_cast<std::uint8_t>(1 + rng() % 6));
    std::vector<BlsKey48> ks;
    for (std::uint8_t x : ns) ks.push_back(k(x));
    const std::uint64_t target = 1 + rng() % 31;
    SignedFinalityVote v = signed_vote(ks, fvote(target - 1, target));
    ++serial;
    std::memcpy(v.signature.data(), &serial, sizeof serial);
    return v;
  }
};

void file_and_compare(EvidencePool& pool, FilingModel& model, const SignedFinalityVote& v) {
  const bool expected = model.file(v);
  EXPECT_EQ(find_conflicting_votes(pool, v, params(), BOUND, any_key).filed, expected);
  ASSERT_EQ(check_evidence_pool(pool), "");
  ASSERT_EQ(listing(pool), listing(model));
  ASSERT_EQ(pool.vote_store.size(), model.distinct_votes());
}

TEST(VoteFiling, HoldsWhatItShouldThroughDropsCopiesMovesAndClears) {
  VoteSource source_a{std::mt19937_64(11)}, source_b{std::mt19937_64(12)};
  EvidencePool a, b;
  FilingModel model_a, model_b;
  for (int step = 0; step < 2400; ++step) {
    SCOPED_TRACE(step);
    if (step == 600) {  // a copy, which then takes other votes than its original
      b = a;
      model_b = model_a;
    }
    if (step == 1200) {  // the copy moves to a new pool
      EvidencePool moved = std::move(b);
      b = std::move(moved);
    }
    if (step == 1800) {  // the original, full of votes, is cleared
      ASSERT_GT(a.vote_store.size(), 20u);
      a = EvidencePool{};
      model_a = FilingModel{};
    }
    file_and_compare(a, model_a, source_a.next());
    if (step >= 600) file_and_compare(b, model_b, source_b.next());
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace qmar::finality_pools
