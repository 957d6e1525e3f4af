#include "node/chain/coin_changes.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

#include "testing/test_util.h"

namespace qmar::chain {
namespace {

using Model = std::map<OutPoint, std::optional<Coin>>;
using Change = std::optional<std::optional<Coin>>;

// Coins of every shape and of many sizes (a stake's flag is read without decoding it), so
// that coins end past the chunk boundaries they start below.
Coin coin_of(std::uint32_t n) {
  Coin coin;
  coin.height = n;
  coin.coinbase = n % 7 == 0;
  coin.output.amount = 1000 + n;
  coin.output.lock = test::filled_hash(static_cast<std::uint8_t>(n));
  switch (n % 5) {
    case 1: {
      StakeOutput stake;
      stake.voting_key[0] = static_cast<std::uint8_t>(n);
      stake.finality_key[1] = static_cast<std::uint8_t>(n >> 8);
      stake.reward_lock = test::filled_hash(static_cast<std::uint8_t>(n + 1));
      coin.output.kind = OutputKind::stake_of(stake);
      break;
    }
    case 2: coin.output.kind = OutputKind::unbonding(); break;
    case 3: coin.output.kind = OutputKind::data(Bytes(n % (MAX_DATA_OUTPUT_BYTES + 1), 0x5a)); break;
    case 4:
      if (n % 3 == 0) coin.output.kind = OutputKind::extension(5, Bytes(n % (MAX_EXTENSION_PROGRAM_BYTES + 1), 0xa5));
      break;
    default: break;
  }
  return coin;
}

void expect_same(const CoinChanges& changes, const Model& model) {
  ASSERT_EQ(changes.size(), model.size());
  auto it = model.begin();
  changes.for_each([&](const OutPoint& outpoint, const CoinChanges::Kept& kept) {
    EXPECT_EQ(outpoint, it->first);
    EXPECT_EQ(kept.deleted(), !it->second.has_value());
    if (it->second) {
      EXPECT_EQ(kept.stake(), it->second->output.kind.is_stake());
      ByteSpan encoded;
      EXPECT_EQ(kept.coin(&encoded), *it->second);
      const Bytes expected = encode_coin(*it->second);
      EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), expected.begin(), expected.end()));
    }
    ++it;
    return true;
  });
  EXPECT_EQ(it, model.end());
  for (const auto& [outpoint, coin] : model) EXPECT_EQ(changes.find(outpoint), Change(coin));
}

// Puts, deletes, overwrites, erasures and trial changes put back over enough coins to fill several chunks read back
// as a plain map of the same changes holds them, in outpoint order, and a copy stays equal
// until one of them changes a single coin.
TEST(CoinChanges, HoldWhatAMapOfTheSameChangesHolds) {
  std::mt19937 rng(7);
  CoinChanges changes;
  Model model;
  for (std::uint32_t n = 0; n < 60'000; ++n) {
    const OutPoint outpoint{test::filled_hash(static_cast<std::uint8_t>(rng() % 64)), static_cast<std::uint32_t>(rng() % 4000)};
    switch (rng() % 8) {
      case 0:
        changes.erase(outpoint);
        model.erase(outpoint);
        break;
      case 1:
        changes.set(outpoint, std::nullopt);
        model.insert_or_assign(outpoint, std::nullopt);
        break;
      case 2: {
        // A trial change, put back: what stood before stands again, coin or delete or none.
        const CoinChanges::Replaced replaced = changes.replace(outpoint, n % 3 == 0 ? std::nullopt : std::optional(coin_of(n)));
        EXPECT_EQ(changes.find(outpoint), Change(n % 3 == 0 ? std::nullopt : std::optional(coin_of(n))));
        changes.put_back(outpoint, replaced);
        break;
      }
      default:
        changes.set(outpoint, coin_of(n));
        model.insert_or_assign(outpoint, coin_of(n));
    }
    EXPECT_EQ(changes.find(outpoint), model.contains(outpoint) ? Change(model.at(outpoint)) : Change());
  }
  ASSERT_NO_FATAL_FAILURE(expect_same(changes, model));
  EXPECT_FALSE(changes.contains(OutPoint{test::filled_hash(200), 0}));
  EXPECT_EQ(changes.find(OutPoint{test::filled_hash(200), 0}), std::nullopt);

  CoinChanges copy = changes;
  EXPECT_EQ(copy, changes);
  const OutPoint some = model.rbegin()->first;
  Coin other = coin_of(4);
  other.height += 1;
  copy.set(some, other);
  EXPECT_FALSE(copy == changes);
  model.insert_or_assign(some, other);
  ASSERT_NO_FATAL_FAILURE(expect_same(copy, model));

  changes.clear();
  EXPECT_TRUE(changes.empty());
  changes.set(some, other);
  EXPECT_EQ(changes.find(some), Change(other));
}

}  // namespace
}  // namespace qmar::chain
