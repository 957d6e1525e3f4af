// The evidence pool's vote store: references and the reuse of a released vote's number,
// votes that stay where they were put while the store grows, copies that share nothing with
// their original, moves and clears that leave an empty store fit for use.
#include "node/finality_pools/vote_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "node/finality_pools/tests/pool_samples.h"

namespace qmar::finality_pools {
namespace {

using namespace test;

// A vote told apart from others by `n` in its signature.
SignedFinalityVote numbered(std::uint32_t n) {
  SignedFinalityVote v = signed_vote(keys({static_cast<std::uint8_t>(n % 7 + 1)}), fvote(n, n + 1));
  std::memcpy(v.signature.data(), &n, sizeof n);
  return v;
}

TEST(VoteStore, ReferencesAndTheReuseOfAReleasedNumber) {
  VoteStore store;
  const VoteStore::Id a = store.add(numbered(1));
  const VoteStore::Id b = store.add(numbered(2));
  EXPECT_NE(a, b);
  store.retain(a);
  EXPECT_EQ(store.references(a), 2u);
  store.release(a);
  ASSERT_TRUE(store.holds(a));
  EXPECT_EQ(store[a], numbered(1));
  store.release(a);
  EXPECT_FALSE(store.holds(a));
  EXPECT_EQ(store.references(a), 0u);
  EXPECT_EQ(store.size(), 1u);
  // The free number is given out again, to the new vote; the other vote is untouched.
  const VoteStore::Id c = store.add(numbered(3));
  EXPECT_EQ(c, a);
  EXPECT_EQ(store[c], numbered(3));
  EXPECT_EQ(store.references(c), 1u);
  EXPECT_EQ(store[b], numbered(2));
  EXPECT_EQ(store.size(), 2u);
  EXPECT_FALSE(store.holds(b + 1));
}

TEST(VoteStore, VotesStayPutWhileTheStoreGrows) {
  VoteStore store;
  const VoteStore::Id first = store.add(numbered(0));
  const SignedFinalityVote* at = &store[first];
  for (std::uint32_t n = 1; n < 20 * VoteStore::kBlockVotes; ++n) store.add(numbered(n));
  EXPECT_EQ(&store[first], at);
  EXPECT_EQ(*at, numbered(0));
}

// 300 votes over several blocks, every third released again.
VoteStore sample_store() {
  VoteStore store;
  for (std::uint32_t n = 0; n < 300; ++n) store.add(numbered(n));
  for (VoteStore::Id id = 0; id < 300; id += 3) store.release(id);
  return store;
}

void expect_sample(const VoteStore& store) {
  ASSERT_EQ(store.size(), 200u);
  for (VoteStore::Id id = 0; id < 300; ++id) {
    ASSERT_EQ(store.holds(id), id % 3 != 0) << id;
    if (store.holds(id)) {
      EXPECT_EQ(store[id], numbered(id));
      EXPECT_EQ(store.references(id), 1u);
    }
  }
}

TEST(VoteStore, ACopySharesNothingWithItsOriginal) {
  VoteStore original = sample_store();
  VoteStore copy = original;
  expect_sample(copy);
  // Both give out the same free number next; what goes into one stays out of the other.
  const VoteStore::Id in_copy = copy.add(numbered(1000));
  copy.release(1);
  copy.retain(2);
  const VoteStore::Id in_original = original.add(numbered(2000));
  EXPECT_EQ(in_copy, in_original);
  EXPECT_EQ(copy[in_copy], numbered(1000));
  EXPECT_EQ(original[in_original], numbered(2000));
  original.release(in_original);
  expect_sample(original);
  VoteStore assigned;
  assigned.add(numbered(5000));
  assigned = original;
  expect_sample(assigned);
}

TEST(VoteStore, MovesAndClearsLeaveAnEmptyStoreFitForUse) {
  VoteStore from = sample_store();
  VoteStore moved = std::move(from);
  expect_sample(moved);
  VoteStore assigned;
  assigned.add(numbered(5000));
  assigned = std::move(moved);
  expect_sample(assigned);
  for (VoteStore* emptied : {&from, &moved}) {
    EXPECT_EQ(emptied->size(), 0u);
    EXPECT_FALSE(emptied->holds(1));
    EXPECT_EQ(emptied->add(numbered(7)), 0u);
    EXPECT_EQ((*emptied)[0], numbered(7));
  }
  assigned.clear();
  EXPECT_EQ(assigned.size(), 0u);
  EXPECT_FALSE(assigned.holds(1));
  EXPECT_EQ(assigned.add(numbered(8)), 0u);
  EXPECT_EQ(assigned[0], numbered(8));
}

}  // namespace
}  // namespace qmar::finality_pools
