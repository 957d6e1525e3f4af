#include "consensus/weights.h"

#include <gtest/gtest.h>

#include "common/amount.h"
#include "consensus/tests/finality_fixture.h"

namespace qmar {
namespace {

using test::key_of;
using test::outpoint_of;
using test::stake_of;

TEST(ValidatorWeights, SumPerKeyWithinActiveEpochs) {
  FinalityState st;
  test::add_active_stake(st, outpoint_of(1), key_of(1), 300, 2);
  test::add_active_stake(st, outpoint_of(2), key_of(1), 200, 3);  // same key, later
  test::add_active_stake(st, outpoint_of(3), key_of(2), 50, 2);
  st.stakes.get_mut(outpoint_of(3))->status = FinalityStakeStatus::Unstaked;  // status plays no part
  st.stakes.get_mut(outpoint_of(3))->exit_epoch = 4;
  // A stake whose key has no validator record counts nowhere.
  st.stakes.insert(outpoint_of(4), stake_of(outpoint_of(4), key_of(9), 1000, FinalityStakeStatus::Active));
  st.stakes.get_mut(outpoint_of(4))->activation_epoch = 0;
  ASSERT_EQ(st.validators.size(), 2u);
  EXPECT_EQ(validator_weights(st, 1), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(validator_weights(st, 2), (std::vector<std::uint64_t>{300, 50}));
  EXPECT_EQ(validator_weights(st, 3), (std::vector<std::uint64_t>{500, 50}));
  EXPECT_EQ(validator_weights(st, 4), (std::vector<std::uint64_t>{500, 0}));
  std::uint64_t epochs[3] = {2, 3, 4};
  auto multi = validator_weights_for(st, epochs);
  EXPECT_EQ(multi[1], validator_weights(st, 3));
  st.stakes.get_mut(outpoint_of(2))->amount = UINT64_MAX;
  EXPECT_EQ(validator_weights(st, 3)[0], UINT64_MAX);  // saturates
}

// Keys that agree in their first bytes and differ late, or only early: each stake's weight
// goes to the validator of exactly its key, and a key that matches a validator's first
// bytes but not the rest counts nowhere.
TEST(ValidatorWeights, KeysAlikeInTheirFirstBytesStayApart) {
  const auto key = [](std::size_t at, std::uint8_t value) {
    BlsKey48 k = key_of(0x55);
    k[at] = value;
    return k;
  };
  FinalityState st;
  // Validators 0 to 4, added out of key order.
  const std::vector<BlsKey48> keys = {key(47, 0x60), key(8, 0x01), key(47, 0x10), key(0, 0x54), key(7, 0x56)};
  for (std::size_t i = 0; i < keys.size(); ++i)
    test::add_active_stake(st, outpoint_of(static_cast<std::uint8_t>(i + 1)), keys[i], 100 * (i + 1));
  const std::vector<BlsKey48> strangers = {key(47, 0x20), key(8, 0x02), key(0, 0x56), key_of(0x55)};
  for (std::size_t i = 0; i < strangers.size(); ++i) {
    const OutPoint op = outpoint_of(static_cast<std::uint8_t>(i + 20));
    st.stakes.insert(op, stake_of(op, strangers[i], 7, FinalityStakeStatus::Active));
    st.stakes.get_mut(op)->activation_epoch = 0;
  }
  EXPECT_EQ(validator_weights(st, 0), (std::vector<std::uint64_t>{100, 200, 300, 400, 500}));
}

TEST(ChurnLimit, ScaledWithFloor) {
  EXPECT_EQ(churn_limit(mainnet_params(), 10'000'000'000'000), 2'000'000'000u);
  EXPECT_EQ(churn_limit(mainnet_params(), 0), 1'000'000'000u);
  EXPECT_EQ(churn_limit(testnet_params(), 10'000'000'000'000), 5'000'000'000u);
  EXPECT_EQ(churn_limit(regtest_params(), 60 * COIN), 30 * COIN);
  EXPECT_EQ(churn_limit(regtest_params(), UINT64_MAX), UINT64_MAX / 2);  // product in 128 bits
}

// Regtest: length 5, stake age 20, activation delay 1, withdrawal delay 4, churn floor 10 coins.
FinalityState queued_state(std::vector<std::pair<Amount, std::uint32_t>> stakes) {
  FinalityState st;
  std::uint8_t n = 1;
  for (auto [amount, height] : stakes) {
    st.stakes.insert(outpoint_of(n), stake_of(outpoint_of(n), key_of(n), amount, FinalityStakeStatus::Deposited,
                                              height));
    ++n;
  }
  return st;
}

TEST(Activations, UnlimitedBeforeFinalityEverSwitchedOn) {
  const NetworkParams& p = regtest_params();
  FinalityState st = queued_state({{100 * COIN, 1}, {5 * COIN, 1}, {COIN, 10}, {COIN, 11}});
  // Boundary into 7: aged when height + 20 <= 30; settled when height <= 25.
  process_stake_activations(st, p, 7, 25, 1);
  auto status = [&](std::uint8_t n) { return st.stakes.get(outpoint_of(n))->status; };
  EXPECT_EQ(status(1), FinalityStakeStatus::Active);
  EXPECT_EQ(status(2), FinalityStakeStatus::Active);
  EXPECT_EQ(status(3), FinalityStakeStatus::Active);
  EXPECT_EQ(status(4), FinalityStakeStatus::Deposited);  // 11 + 20 > 30
  EXPECT_EQ(st.stakes.get(outpoint_of(1))->activation_epoch, 8u);
  EXPECT_EQ(st.validators.size(), 3u);
  EXPECT_EQ(st.activation_credit, 0u);
  EXPECT_EQ(st.readmission_credit, 0u);
  // The settled bound holds the young-enough stake back too.
  FinalityState b = queued_state({{COIN, 9}});
  process_stake_activations(b, p, 7, 8, 1);
  EXPECT_EQ(b.stakes.get(outpoint_of(1))->status, FinalityStakeStatus::Deposited);
}

TEST(Activations, LimitedQueueStopsAtTheFirstMisfit) {
  const NetworkParams& p = regtest_params();
  // Queue order by creation height: 20 coins at 1, then 3 coins at 2.
  FinalityState st = queued_state({{3 * COIN, 2}, {20 * COIN, 1}});
  st.activation_epoch = 3;
  process_stake_activations(st, p, 7, 25, 10 * COIN);
  EXPECT_EQ(st.stakes.get(outpoint_of(2))->status, FinalityStakeStatus::Queued);
  EXPECT_EQ(st.stakes.get(outpoint_of(1))->status, FinalityStakeStatus::Queued);  // waits behind
  EXPECT_EQ(st.activation_credit, 10 * COIN);
  process_stake_activations(st, p, 8, 30, 10 * COIN);
  EXPECT_EQ(st.stakes.get(outpoint_of(2))->status, FinalityStakeStatus::Active);
  EXPECT_EQ(st.stakes.get(outpoint_of(2))->activation_epoch, 9u);
  EXPECT_EQ(st.stakes.get(outpoint_of(1))->status, FinalityStakeStatus::Queued);
  EXPECT_EQ(st.activation_credit, 0u);
  process_stake_activations(st, p, 9, 30, 10 * COIN);
  // Whole queue done: the 7 coins left move to the readmission credit, capped at the churn.
  EXPECT_EQ(st.stakes.get(outpoint_of(1))->status, FinalityStakeStatus::Active);
  EXPECT_EQ(st.activation_credit, 0u);
  EXPECT_EQ(st.readmission_credit, 7 * COIN);
}

// A queue holds the stakes that joined it at earlier boundaries and those that join it now,
// all in one order: by height, then by outpoint. With credit for two of five one-coin
// stakes, which two go decides between orders that keep earlier and new entries apart.
TEST(Queues, EarlierAndNewEntriesInOneHeightThenOutpointOrder) {
  const NetworkParams& p = regtest_params();
  using S = FinalityStakeStatus;
  struct Entry {
    S status;
    std::uint32_t height;     // creation height (activations) or unstake height (exits)
    bool activated;           // exits: ever activated, so it waits in the queue
    S after;
  };
  const auto status_after = [](FinalityState& st, std::uint8_t n) { return st.stakes.get(outpoint_of(n))->status; };
  {
    // Boundary into 7 (every deposit here is old and settled enough): the queue is 3, 1, 2, 4, 5.
    const std::vector<Entry> stakes = {{S::Deposited, 5, false, S::Active}, {S::Queued, 5, false, S::Queued},
                                       {S::Deposited, 3, false, S::Active}, {S::Queued, 8, false, S::Queued},
                                       {S::Deposited, 8, false, S::Queued}};
    FinalityState st;
    for (std::size_t i = 0; i < stakes.size(); ++i) {
      const auto n = static_cast<std::uint8_t>(i + 1);
      st.stakes.insert(outpoint_of(n), stake_of(outpoint_of(n), key_of(n), COIN, stakes[i].status, stakes[i].height));
    }
    st.activation_epoch = 3;
    process_stake_activations(st, p, 7, 25, 2 * COIN);
    for (std::size_t i = 0; i < stakes.size(); ++i)
      EXPECT_EQ(status_after(st, static_cast<std::uint8_t>(i + 1)), stakes[i].after) << "activation, stake " << i + 1;
  }
  {
    // Stake 4 never activated and leaves at once; the queue is 3, 1, 2, 5.
    const std::vector<Entry> stakes = {{S::Unstaked, 5, true, S::Exited}, {S::Exiting, 5, true, S::Exiting},
                                       {S::Unstaked, 3, true, S::Exited}, {S::Unstaked, 2, false, S::Exited},
                                       {S::Exiting, 8, true, S::Exiting}};
    FinalityState st;
    for (std::size_t i = 0; i < stakes.size(); ++i) {
      const auto n = static_cast<std::uint8_t>(i + 1);
      FinalityStake s = stake_of(outpoint_of(n), key_of(n), COIN, stakes[i].status);
      s.unstake_height = stakes[i].height;
      if (stakes[i].activated) s.activation_epoch = 1;
      st.stakes.insert(s.outpoint, s);
    }
    process_stake_exits(st, p, 6, 20, 2 * COIN);
    for (std::size_t i = 0; i < stakes.size(); ++i)
      EXPECT_EQ(status_after(st, static_cast<std::uint8_t>(i + 1)), stakes[i].after) << "exit, stake " << i + 1;
    EXPECT_EQ(st.stakes.get(outpoint_of(4))->exit_epoch, 6u);
    EXPECT_EQ(st.stakes.get(outpoint_of(3))->exit_epoch, 7u);
  }
}

TEST(Exits, SettleQueueAndWithdrawableEpochs) {
  const NetworkParams& p = regtest_params();
  FinalityState st;
  Hash256 unstake_a, unstake_b;
  unstake_a.bytes.fill(0xa1);
  unstake_b.bytes.fill(0xb2);
  auto unstaked = [&](std::uint8_t n, Amount amount, std::uint32_t at, const Hash256& txid, bool activated) {
    FinalityStake s = stake_of(outpoint_of(n), key_of(n), amount, FinalityStakeStatus::Unstaked);
    s.unstake_height = at;
    s.unstake_txid = txid;
    if (activated) s.activation_epoch = 1;
    st.stakes.insert(s.outpoint, s);
  };
  unstaked(1, 20 * COIN, 10, unstake_a, true);  // first in the exit queue, too big for one epoch
  unstaked(2, 2 * COIN, 11, unstake_a, true);
  unstaked(3, 3 * COIN, 12, unstake_b, false);  // never activated
  unstaked(4, COIN, 40, unstake_b, true);       // above the bound
  auto unbonding = [&](std::uint8_t n, const Hash256& txid) {
    UnbondingEntry u;
    u.outpoint = outpoint_of(n);
    u.unstake_txid = txid;
    st.unbonding.insert(u.outpoint, u);
  };
  unbonding(0xa0, unstake_a);
  unbonding(0xb0, unstake_b);

  process_stake_exits(st, p, 6, 20, 10 * COIN);
  auto get = [&](std::uint8_t n) { return *st.stakes.get(outpoint_of(n)); };
  EXPECT_EQ(get(3).status, FinalityStakeStatus::Exited);
  EXPECT_EQ(get(3).exit_epoch, 6u);
  EXPECT_EQ(get(3).withdrawable_epoch, 6u);
  EXPECT_EQ(get(1).status, FinalityStakeStatus::Exiting);
  EXPECT_EQ(get(2).status, FinalityStakeStatus::Exiting);  // waits behind the big one
  EXPECT_EQ(get(4).status, FinalityStakeStatus::Unstaked);
  EXPECT_EQ(st.exit_credit, 10 * COIN);
  EXPECT_EQ(st.unbonding.get(outpoint_of(0xa0))->withdrawable_epoch, EPOCH_NEVER);
  EXPECT_EQ(st.unbonding.get(outpoint_of(0xb0))->withdrawable_epoch, EPOCH_NEVER);  // stake 4 not out

  process_stake_exits(st, p, 7, 20, 10 * COIN);
  EXPECT_EQ(get(1).status, FinalityStakeStatus::Exited);
  EXPECT_EQ(get(1).exit_epoch, 8u);
  EXPECT_EQ(get(1).withdrawable_epoch, 12u);
  EXPECT_EQ(get(2).status, FinalityStakeStatus::Exiting);
  EXPECT_EQ(st.exit_credit, 0u);
  EXPECT_EQ(st.unbonding.get(outpoint_of(0xa0))->withdrawable_epoch, EPOCH_NEVER);

  process_stake_exits(st, p, 8, 20, 10 * COIN);
  EXPECT_EQ(get(2).withdrawable_epoch, 13u);
  // Both stakes of unstake a are out: its output takes the later epoch.
  EXPECT_EQ(st.unbonding.get(outpoint_of(0xa0))->withdrawable_epoch, 13u);
  // The rest of the credit went to ejections, then capped at the churn.
  EXPECT_EQ(st.exit_credit, 0u);
  EXPECT_EQ(st.ejection_credit, 8 * COIN);
}

TEST(Flagged, OrderAndReserve) {
  using namespace validator_flags;
  FinalityState st;
  for (std::uint8_t i = 0; i < 5; ++i) {
    ValidatorRecord v;
    v.finality_key = key_of(i);
    st.push_validator(v);
  }
  auto set = [&](std::size_t i, std::uint8_t flags, std::uint8_t pending) {
    st.validators.get_mut(i)->flags = flags;
    st.validators.get_mut(i)->pending_epochs = pending;
  };
  set(0, ABSENT, 1);
  set(1, ABSENT, 3);
  set(2, ABSENT | EJECTED, 0);  // ejected: not waiting for ejection
  set(3, ABSENT, 3);
  set(4, ABSENT, 7);
  st.burned_keys.insert(key_of(4));
  const std::vector<std::uint64_t> w = {10, 20, 30};  // 3 lies beyond: weight 0
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(flagged_validators(st, ABSENT, w), (Pairs{{1, 20}, {3, 0}, {0, 10}}));

  // Nobody unburned has waited 4: nothing reserved.
  EXPECT_EQ(flagged_reserve(st, 4, ABSENT, 100, 0, w), 0u);
  set(0, ABSENT, 4);
  EXPECT_EQ(flagged_reserve(st, 4, ABSENT, 100, 0, w), 30u);  // all flagged: 10 + 20 + 0
  EXPECT_EQ(flagged_reserve(st, 4, ABSENT, 100, 25, w), 5u);
  EXPECT_EQ(flagged_reserve(st, 4, ABSENT, 100, 40, w), 0u);
  EXPECT_EQ(flagged_reserve(st, 4, ABSENT, 40, 0, w), 20u);  // at most half the churn
}

}  // namespace
}  // namespace qmar
