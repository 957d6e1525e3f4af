/*
 * Runs apply_block_transactions over small hand-built blocks and checks the coins, fees and
 * reserve amounts it reports, the text and kind of its errors, and that block_coin_undo reverses
 * it. PassWorld holds what one call needs: the block, the coin view the pass edits in place, the
 * reward plan and the expected fees. Order matters: a case changes the plan, fees or transactions
 * first, and seal_coinbase then derives matching coinbase amounts from them. The main undo test
 * goes on from there, merging the view into CoinChanges and handing back the coins the pass
 * reported as spent.
 */
#include "node/chain/coin_pass.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "consensus/subsidy.h"
#include "consensus/tests/validation_fixtures.h"
#include "testing/test_util.h"

namespace qmar::chain {
namespace {

using K = BlockError::Kind;

// A regtest block at height 500: a coinbase, and the fixture's signed transaction that
// spends two 10-coin coins into a 5-coin payment and a 14-coin stake (fee 1 coin).
struct PassWorld {
  const NetworkParams& params = regtest_params();
  std::uint64_t height = 500;
  test::TxWorld spend;
  CoinPassView view;
  RewardPlan plan;  // no voting unless a case sets it
  Block block;
  Amount fees = COIN;

  PassWorld() {
    // The pass edits view.coins, while spend.view keeps the starting coins that later checks
    // compare against.
    view.coins = spend.view;
    // The empty first transaction holds the coinbase's place until seal_coinbase overwrites it.
    block.transactions = {Transaction{}, spend.tx};
  }

  BlockSubsidy subsidy() const { return block_subsidy(height, params); }
  Amount finder() const { return scale_finder_reward(plan, subsidy().finder); }

  // A coinbase the coinbase rules accept for the plan and the fees.
  void seal_coinbase() {
    Transaction cb;
    cb.version = 2;
    cb.lock = static_cast<std::uint32_t>(height);
    const Amount total = finder() + fees;
    // Each of the two funds gets 5 thousandths of finder reward plus fees, rounded down, and its
    // cut of each voter share. With a total of 1000 and no voters, each fund gets 5 and the finder
    // 990.
    const Amount fund = total * 5 / 1000;
    const Amount cuts = plan.fund_cut * plan.shares.size();
    cb.outputs = {TxOutput{fund + cuts, params.dev_fund_lock, OutputKind::pay()},
                  TxOutput{fund + cuts, params.liquidity_pool_lock, OutputKind::pay()}};
    for (const VoterOutput& v : voter_reward_outputs(plan)) cb.outputs.push_back(TxOutput{v.amount, v.lock, OutputKind::pay()});
    // Twice the fund part is at most a hundredth of total, so this is false only for a total of 0,
    // where the finder output would be worth nothing.
    if (total > 2 * fund) cb.outputs.push_back(TxOutput{total - 2 * fund, test::filled_hash(0x44), OutputKind::pay()});
    block.transactions[0] = cb;
  }

  // A second transaction spending the first one's 5-coin payment (key 5) into 4 coins.
  void spend_inside_block() {
    Transaction tx;
    tx.version = 3;
    TxInput in;
    // The id is taken from spend.tx as it stands now, so a case that alters spend.tx must do so,
    // and copy it into the block, before calling this.
    in.prevout = OutPoint{txid(spend.tx), 0};
    in.witness = test::plain_witness(5);
    tx.inputs = {in};
    tx.outputs = {TxOutput{4 * COIN, test::single_key_lock(3), OutputKind::pay()}};
    // The digest covers the transaction's id, so the outputs must be complete before signing.
    const Hash256 digest = sighash_v1(params.magic, txid(tx), 0, spend.tx.outputs[0]);
    tx.inputs[0].witness.signatures[0].signature = *ecdsa_sign(test::secret(5), digest);
    block.transactions.push_back(tx);
    // 5 coins in and 4 out leave a fee of 1 that the coinbase must claim, so seal_coinbase has to
    // run after this.
    fees += COIN;
  }

  void voting(std::uint64_t votes, std::uint64_t slots, std::size_t voters, Amount slot_reward) {
    plan.kind = RewardPlan::VOTING_ACTIVE;
    plan.votes = votes;
    plan.slots = slots;
    plan.slot_reward = slot_reward;
    // For a slot reward of 1000 each fund's cut is 5 and the voter keeps 990, so the parts add
    // back up to slot_reward.
    plan.fund_cut = slot_reward * 5 / 1000;
    plan.net_reward = slot_reward - 2 * plan.fund_cut;
    plan.shares.clear();
    for (std::size_t i = 0; i < voters; ++i)
      plan.shares.push_back(RewardShare{test::filled_hash(static_cast<std::uint8_t>(0x60 + i)), 0, Hash256{}});
  }
};

struct PassCase {
  const char* name;
  std::function<void(PassWorld&)> change;  // runs before the coinbase is sealed
  // The expected error's text, or empty when the block passes.
  std::string error;
  std::function<void(const PassWorld&, const BlockCoinEffects&)> check{};
  // False where the case damages the coinbase itself, which sealing would overwrite, or leaves no
  // transaction to seal.
  bool reseal = true;
};

TEST(CoinPass, Cases) {
  const PassCase cases[] = {
      {"only a coinbase",
       [](PassWorld& w) {
         w.block.transactions.resize(1);
         w.fees = 0;
       },
       "",
       [](const PassWorld& w, const BlockCoinEffects& fx) {
         EXPECT_TRUE(fx.spent.empty());
         EXPECT_EQ(fx.fees, 0u);
         EXPECT_EQ(fx.minted, w.subsidy().finder);
         EXPECT_EQ(fx.reserve_in, w.subsidy().staking);
         EXPECT_EQ(fx.reserve_out, 0u);
         const Hash256 cb = txid(w.block.transactions[0]);
         for (std::uint32_t n = 0; n < w.block.transactions[0].outputs.size(); ++n) {
           auto coin = find_coin(w.view.coins, OutPoint{cb, n});
           ASSERT_TRUE(coin.has_value()) << n;
           EXPECT_TRUE(coin->coinbase);
           EXPECT_EQ(coin->height, w.height);
         }
       }},
      {"one spending transaction", [](PassWorld&) {}, "",
       [](const PassWorld& w, const BlockCoinEffects& fx) {
         ASSERT_EQ(fx.spent.size(), 2u);
         EXPECT_EQ(fx.spent[0].outpoint, w.spend.tx.inputs[0].prevout);
         EXPECT_EQ(fx.spent[0].coin, w.spend.view.at(w.spend.tx.inputs[0].prevout));
         EXPECT_EQ(fx.spent[1].outpoint, w.spend.tx.inputs[1].prevout);
         EXPECT_EQ(fx.fees, COIN);
         // Fees stay in the coin set: the coinbase pays them, but they mint nothing.
         EXPECT_EQ(fx.minted, w.subsidy().finder);
         EXPECT_FALSE(w.view.coins.contains(w.spend.tx.inputs[0].prevout));
         EXPECT_TRUE(w.view.removed.contains(w.spend.tx.inputs[0].prevout));
         auto stake = find_coin(w.view.coins, OutPoint{txid(w.spend.tx), 1});
         ASSERT_TRUE(stake.has_value());
         EXPECT_FALSE(stake->coinbase);
         EXPECT_TRUE(stake->output.kind.is_stake());
       }},
      {"coinbase with an input",
       [](PassWorld& w) { w.block.transactions[0].inputs.push_back(w.spend.tx.inputs[0]); }, "first transaction is not a coinbase",
       {}, /*reseal=*/false},
      {"no transactions", [](PassWorld& w) { w.block.transactions.clear(); }, "block has no transactions", {},
       /*reseal=*/false},
      {"an output spent later in the same block", [](PassWorld& w) { w.spend_inside_block(); }, "",
       [](const PassWorld& w, const BlockCoinEffects& fx) {
         ASSERT_EQ(fx.spent.size(), 3u);
         EXPECT_EQ(fx.spent[2].outpoint, (OutPoint{txid(w.spend.tx), 0}));
         // The coin was made by this very block, so it carries height 500; it is reported as spent
         // although it did not exist before the block.
         EXPECT_EQ(fx.spent[2].coin.height, w.height);
         EXPECT_EQ(fx.fees, 2 * COIN);
         EXPECT_FALSE(w.view.coins.contains(OutPoint{txid(w.spend.tx), 0}));
       }},
      {"the same coin spent twice",
       [](PassWorld& w) {
         // Both calls append the same transaction, at positions 2 and 3. The first takes the
         // payment, so the error names transaction 3.
         w.spend_inside_block();
         w.spend_inside_block();
       },
       "transaction 3 ({txid3}) is invalid: input 0 spends a coin that does not exist or is already spent"},
      {"a zero-amount output is no coin",
       [](PassWorld& w) {
         w.spend.tx.outputs.push_back(TxOutput{0, Hash256{}, OutputKind::data({1})});
         w.spend.sign();
         w.block.transactions[1] = w.spend.tx;
       },
       "",
       [](const PassWorld& w, const BlockCoinEffects&) {
         EXPECT_FALSE(w.view.coins.contains(OutPoint{txid(w.spend.tx), 2}));
         EXPECT_TRUE(w.view.coins.contains(OutPoint{txid(w.spend.tx), 1}));
       }},
      {"a bad signature names the transaction",
       [](PassWorld& w) { w.block.transactions[1].inputs[1].witness.signatures[0].signature[5] ^= 1; },
       "transaction 1 ({txid1}) is invalid: input 1 has an invalid signature"},
      {"the coinbase rules", [](PassWorld& w) { w.block.transactions[0].lock += 1; },
       "coinbase height tag does not match the block height", {}, /*reseal=*/false},
      {"voting without voters keeps the whole rest",
       [](PassWorld& w) { w.voting(/*votes=*/2, /*slots=*/5, /*voters=*/0, 0); }, "",
       [](const PassWorld& w, const BlockCoinEffects& fx) {
         // With 2 votes for 5 slots the finder gets two fifths: a finder subsidy of 100 would mint
         // 40 and send the other 60, with the staking part, to the reserve.
         const BlockSubsidy s = w.subsidy();
         const Amount scaled = s.finder * 2 / 5;
         EXPECT_EQ(fx.minted, scaled);
         EXPECT_EQ(fx.reserve_in, s.finder - scaled + s.staking);
         EXPECT_EQ(fx.reserve_out, 0u);
       }},
      {"voters paid beyond the kept subsidy draw on the reserve",
       [](PassWorld& w) { w.voting(5, 5, 5, w.subsidy().staking); }, "",
       [](const PassWorld& w, const BlockCoinEffects& fx) {
         const BlockSubsidy s = w.subsidy();
         // Five voters get one staking subsidy each but the block brings just one, so four come
         // from the reserve. As in the voterless case, minted plus reserve_in less reserve_out
         // equals finder plus staking.
         EXPECT_EQ(fx.minted, s.finder + 5 * s.staking);
         EXPECT_EQ(fx.reserve_in, 0u);
         EXPECT_EQ(fx.reserve_out, 4 * s.staking);
       }},
      {"voters paid exactly the kept subsidy", [](PassWorld& w) { w.voting(5, 5, 1, w.subsidy().staking); }, "",
       [](const PassWorld&, const BlockCoinEffects& fx) {
         EXPECT_EQ(fx.reserve_in, 0u);
         EXPECT_EQ(fx.reserve_out, 0u);
       }},
      {"a voter total past 64 bits", [](PassWorld& w) { w.voting(5, 5, 5, Amount{1} << 62); },
       "reward or fee total overflows"},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    PassWorld w;
    c.change(w);
    if (c.reseal) w.seal_coinbase();
    auto fx = apply_block_transactions(w.block, w.height, w.view, w.params, w.plan);
    if (c.error.empty()) {
      ASSERT_TRUE(fx.ok()) << fx.error().text();
      if (c.check) c.check(w, *fx);
    } else {
      ASSERT_FALSE(fx.ok());
      std::string want = c.error;
      // The ids depend on what the case changed, so the expected text marks them by position and
      // they are filled in here.
      for (std::size_t i = 0; i < w.block.transactions.size(); ++i) {
        const std::string mark = "{txid" + std::to_string(i) + "}";
        if (auto at = want.find(mark); at != std::string::npos)
          want.replace(at, mark.size(), format_hash_hex(txid(w.block.transactions[i])));
      }
      EXPECT_EQ(fx.error().text(), want);
    }
  }
}

TEST(CoinPass, ErrorKindsOfTheFirstChecks) {
  PassWorld w;
  w.block.transactions.clear();
  EXPECT_EQ(apply_block_transactions(w.block, w.height, w.view, w.params, w.plan).error().kind, K::Empty);
  PassWorld v;
  v.block.transactions[0].inputs.push_back(v.spend.tx.inputs[0]);
  EXPECT_EQ(apply_block_transactions(v.block, v.height, v.view, v.params, v.plan).error().kind, K::MissingCoinbase);
}

// Connecting a block and undoing it leaves the coins as they were, and every outpoint the
// block made (spent inside it or of amount 0 included) deleted.
TEST(CoinPass, UndoRestoresSpentCoinsAndDeletesEveryCreatedOutpoint) {
  PassWorld w;
  w.spend.tx.outputs.push_back(TxOutput{0, Hash256{}, OutputKind::data({1})});
  w.spend.sign();
  w.block.transactions[1] = w.spend.tx;
  w.spend_inside_block();
  w.seal_coinbase();
  auto fx = apply_block_transactions(w.block, w.height, w.view, w.params, w.plan);
  ASSERT_TRUE(fx.ok()) << fx.error().text();

  CoinChanges changes;
  w.view.merge_into(changes);
  // find returns two layers of optional: an empty outer one means no pending change for the
  // outpoint, while a set outer one with an empty inner one means a pending delete.
  EXPECT_EQ(changes.find(w.spend.tx.inputs[0].prevout), std::make_optional(std::optional<Coin>()));
  EXPECT_TRUE(changes.find(OutPoint{txid(w.spend.tx), 1}).value_or(std::nullopt).has_value());

  block_coin_undo(w.block, fx->spent, changes);
  for (const auto& [op, coin] : w.spend.view) EXPECT_EQ(changes.find(op), std::make_optional(std::optional<Coin>(coin)));
  for (const Transaction& tx : w.block.transactions) {
    const Hash256 id = txid(tx);
    for (std::uint32_t n = 0; n < tx.outputs.size(); ++n) {
      // This includes the 5-coin payment, which the block both made and spent. Its undo entry
      // names it as a coin to restore, so the deletion has to win, or a coin unknown before the
      // block would remain.
      EXPECT_EQ(changes.find(OutPoint{id, n}), std::make_optional(std::optional<Coin>())) << n;
    }
  }
  std::size_t created = 0;
  for (const Transaction& tx : w.block.transactions) created += tx.outputs.size();
  // The exact count shows that no other entries are left behind. Here created is 7: 3 coinbase
  // outputs, 3 from the altered spend and 1 from the transaction that spends its payment.
  EXPECT_EQ(changes.size(), w.spend.view.size() + created);
}

// An undo replaces what the pending changes held: a coin the block spent comes back even
// over a pending delete, in reverse spending order so the earliest value wins.
TEST(CoinPass, UndoPutsSpentCoinsBackLastFirst) {
  Block block;
  block.transactions.resize(1);
  const OutPoint op{test::filled_hash(1), 0};
  Coin first;
  first.height = 1;
  Coin second;
  second.height = 2;
  CoinChanges changes{{op, std::nullopt}};
  // Going backwards, second is put back and then replaced by first, so the coin of height 1
  // stands. The block's lone transaction has no outputs, so there is nothing to delete.
  block_coin_undo(block, {UndoEntry{op, first}, UndoEntry{op, second}}, changes);
  EXPECT_EQ(changes.find(op), std::make_optional(std::optional<Coin>(first)));
}

}  // namespace
}  // namespace qmar::chain
