/*
 * Checks how a block's coin changes act on the finality state and how they are undone.
 * collect_block_coin_changes reads spends, unstakes and deposits out of transactions;
 * apply_stake_spends applies such a list to the state in place and returns extras that record what
 * changed; revert_finality_extras uses these to restore the earlier state. Order matters, because
 * a later change may use a stake made earlier in the same block.
 */
#include "consensus/stake_changes_ffg.h"

#include <gtest/gtest.h>

#include "common/amount.h"
#include "consensus/tests/finality_fixture.h"

namespace qmar {
namespace {

using test::key_of;
using test::outpoint_of;

// Folds a result into one string, so a table row can expect success as "ok" and a failure by its
// reason.
std::string fails(const Result<FinalityExtras, BlockError>& r) { return r ? "ok" : r.error().reason; }

TEST(StakeSpends, DepositsCountOncePerTransactionAndKey) {
  const NetworkParams& p = regtest_params();
  FinalityState st;
  const std::vector<StakeChange> changes = {
      StakeDeposit{outpoint_of(1, 0), 5 * COIN, key_of(7)},
      StakeDeposit{outpoint_of(1, 1), 6 * COIN, key_of(7)},
      StakeDeposit{outpoint_of(1, 2), 7 * COIN, key_of(7)},
      StakeDeposit{outpoint_of(2, 0), 8 * COIN, key_of(7)},
  };
  auto r = apply_stake_spends(st, p, 12, changes);
  ASSERT_TRUE(r);
  EXPECT_EQ(st.stakes.size(), 4u);
  // Three deposits for key 7 share transaction 1 and count once; transaction 2 adds the second, so
  // four stakes give a count of 2.
  EXPECT_EQ(*st.proven_keys.get(key_of(7)), 2u);
  // The key is listed once per count added, so a revert can take each one back.
  EXPECT_EQ(r->proven_keys_added, (std::vector<BlsKey48>{key_of(7), key_of(7)}));
  EXPECT_EQ(r->created_stakes.size(), 4u);
  const FinalityStake& s = *st.stakes.get(outpoint_of(1, 1));
  EXPECT_EQ(s.status, FinalityStakeStatus::Deposited);
  EXPECT_EQ(s.creation_height, 12u);
  EXPECT_EQ(s.unstake_height, HEIGHT_NEVER);
  EXPECT_EQ(s.activation_epoch, EPOCH_NEVER);
  EXPECT_EQ(s.amount, 6 * COIN);
}

TEST(StakeSpends, FailuresHaveTheirTexts) {
  const NetworkParams& p = regtest_params();
  FinalityState st;
  st.stakes.insert(outpoint_of(1), test::stake_of(outpoint_of(1), key_of(1), COIN, FinalityStakeStatus::Active));
  st.stakes.insert(outpoint_of(2), test::stake_of(outpoint_of(2), key_of(2), COIN, FinalityStakeStatus::Active));
  st.burned_keys.insert(key_of(9));
  UnbondingEntry u;
  u.outpoint = outpoint_of(5);
  st.unbonding.insert(u.outpoint, u);  // withdrawable epoch not set
  Hash256 txid;
  txid.bytes.fill(0xee);
  struct Case {
    StakeChange change;
    std::string text;
  };
  // Outpoints 1 and 2 are stakes of different keys, 5 is unbonding, and 6 and 8 are in no table:
  // an unknown outpoint fails in an unstake but passes as a plain spend.
  const std::vector<Case> cases = {
      {StakeDeposit{outpoint_of(3), COIN, key_of(9)}, "a stake with a burned key"},
      {StakeUnstake{txid, {}, {}}, "an unstake of nothing"},
      {StakeUnstake{txid, {outpoint_of(1), outpoint_of(8)}, {}}, "an unknown stake spent"},
      {StakeUnstake{txid, {outpoint_of(1), outpoint_of(2)}, {}}, "an unstake spends stakes of several keys"},
      {StakeSpend{outpoint_of(5)}, "an Unbonding output spent before its withdrawable epoch"},
      {StakeSpend{outpoint_of(6)}, "ok"},  // an ordinary coin
  };
  for (const Case& c : cases) {
    // Applying works in place, so each row starts from its own copy.
    FinalityState copy = st;
    EXPECT_EQ(fails(apply_stake_spends(copy, p, 50, std::vector<StakeChange>{c.change})), c.text);
  }
  // From its withdrawable epoch on the output may be spent, and its entry goes.
  st.unbonding.get_mut(outpoint_of(5))->withdrawable_epoch = 10;
  // Height 49 is the last block before epoch 10 and height 50 the first within it, which fits
  // epochs of five blocks.
  FinalityState early = st;
  EXPECT_EQ(fails(apply_stake_spends(early, p, 49, std::vector<StakeChange>{StakeSpend{outpoint_of(5)}})),
            "an Unbonding output spent before its withdrawable epoch");
  auto r = apply_stake_spends(st, p, 50, std::vector<StakeChange>{StakeSpend{outpoint_of(5)}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(st.unbonding.contains(outpoint_of(5)));
  EXPECT_EQ(r->removed_unbonding.size(), 1u);
}

TEST(StakeSpends, UnstakeAndRevertRestoreTheStateExactly) {
  const NetworkParams& p = regtest_params();
  FinalityState st;
  test::add_active_stake(st, outpoint_of(1), key_of(1), 4 * COIN, 3);
  test::add_active_stake(st, outpoint_of(2), key_of(1), 2 * COIN, 3);
  st.proven_keys.insert(key_of(1), 1);
  UnbondingEntry old;
  old.outpoint = outpoint_of(0x30);
  old.withdrawable_epoch = 2;
  st.unbonding.insert(old.outpoint, old);
  const FinalityState before = st;

  Hash256 unstake = outpoint_of(0x40).txid;
  // The plain spends of stakes 1 and 2 come before their unstake, as in a collected block, and
  // must leave the stakes in place for it to find.
  const std::vector<StakeChange> changes = {
      StakeSpend{outpoint_of(1)},
      StakeSpend{outpoint_of(2)},
      StakeUnstake{unstake, {outpoint_of(1), outpoint_of(2)}, {{outpoint_of(0x40, 0), 6 * COIN - 1000}}},
      StakeSpend{outpoint_of(0x30)},
      StakeDeposit{outpoint_of(0x41), 3 * COIN, key_of(1)},
      StakeDeposit{outpoint_of(0x42), 3 * COIN, key_of(2)},  // a new key: its count starts at 1
      // A stake created and unstaked in the same block.
      StakeUnstake{outpoint_of(0x43).txid, {outpoint_of(0x42)}, {{outpoint_of(0x43), 3 * COIN}}},
  };
  auto r = apply_stake_spends(st, p, 25, changes);
  ASSERT_TRUE(r);
  // An unstaked stake stays in the table with a new status; it is not erased.
  const FinalityStake& s = *st.stakes.get(outpoint_of(1));
  EXPECT_EQ(s.status, FinalityStakeStatus::Unstaked);
  EXPECT_EQ(s.unstake_height, 25u);
  EXPECT_EQ(s.unstake_txid, unstake);
  EXPECT_EQ(s.activation_epoch, 3u);  // epochs kept
  const UnbondingEntry& u = *st.unbonding.get(outpoint_of(0x40, 0));
  EXPECT_EQ(u.finality_key, key_of(1));
  EXPECT_EQ(u.withdrawable_epoch, EPOCH_NEVER);
  EXPECT_EQ(u.amount, 6 * COIN - 1000);
  EXPECT_FALSE(st.unbonding.contains(outpoint_of(0x30)));
  // Deposit 0x41 raises key 1 from 1 to 2, and the unstake of its two older stakes does not lower
  // it.
  EXPECT_EQ(*st.proven_keys.get(key_of(1)), 2u);
  EXPECT_EQ(*st.proven_keys.get(key_of(2)), 1u);
  // Stakes 1 and 2, plus 0x42, which this same block created.
  EXPECT_EQ(r->spent_stakes.size(), 3u);
  EXPECT_EQ(r->spent_stakes[0], *before.stakes.get(outpoint_of(1)));

  revert_finality_extras(st, *r);
  // Stake 0x42 must vanish even though it is among the spent stakes, and key 1 must return to a
  // count of 1. Key 2 had no count before, so its entry has to be erased, not left at 0.
  EXPECT_EQ(st, before);
  EXPECT_FALSE(st.proven_keys.contains(key_of(2)));
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

// Collecting looks at the transactions alone, with no state: an input becomes a spend, an
// Unbonding output adds an unstake naming the transaction's inputs, and a stake output adds a
// deposit. Pay outputs add nothing.
TEST(StakeSpends, CollectedFromTransactionsInOrder) {
  Transaction coinbase;
  coinbase.outputs.push_back(TxOutput{50, Hash256{}, OutputKind::pay()});
  Transaction unstake;
  unstake.inputs.push_back(TxInput{test::outpoint_of(1), {}});
  unstake.inputs.push_back(TxInput{test::outpoint_of(2), {}});
  unstake.outputs.push_back(TxOutput{7, Hash256{}, OutputKind::pay()});
  unstake.outputs.push_back(TxOutput{90, Hash256{}, OutputKind::unbonding()});
  StakeOutput so;
  so.finality_key = test::key_of(4);
  Transaction deposit;
  deposit.inputs.push_back(TxInput{test::outpoint_of(3), {}});
  deposit.outputs.push_back(TxOutput{5, Hash256{}, OutputKind::pay()});
  deposit.outputs.push_back(TxOutput{30, Hash256{}, OutputKind::stake_of(so)});
  const std::vector<Transaction> txs = {coinbase, unstake, deposit};
  const Hash256 u = txid(unstake), d = txid(deposit);
  // The pay output takes index 0 in both transactions, so the unbonding and the stake output sit
  // at index 1.
  const std::vector<StakeChange> expected = {
      StakeSpend{test::outpoint_of(1)},
      StakeSpend{test::outpoint_of(2)},
      StakeUnstake{u, {test::outpoint_of(1), test::outpoint_of(2)}, {{OutPoint{u, 1}, 90}}},
      StakeSpend{test::outpoint_of(3)},
      StakeDeposit{OutPoint{d, 1}, 30, test::key_of(4)},
  };
  EXPECT_EQ(collect_block_coin_changes(txs), expected);
}

}  // namespace
}  // namespace qmar
