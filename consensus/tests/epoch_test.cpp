#include "consensus/epoch.h"

#include <gtest/gtest.h>

#include "common/amount.h"
#include "consensus/tests/finality_fixture.h"
#include "consensus/tests/finality_sim.h"
#include "consensus/weights.h"

namespace qmar {
namespace {

using test::FinalitySim;
using test::ListBranch;

// Six validators of 10 coins each on regtest (epoch length 5, 3 slots of 2, hysteresis 2).
// They deposit at height 1; the boundary into epoch 6 activates them from epoch 7; the
// boundaries into 7 and 8 qualify, so finality switches on at 8. Everyone attests.
TEST(EpochScenario, AllAttestingJustifiesAndFinalizesTwoEpochsBack) {
  FinalitySim sim(6);
  sim.run_to_epoch(6);
  for (const auto& [op, stake] : sim.state.stakes) {
    EXPECT_EQ(stake.status, FinalityStakeStatus::Active);
    EXPECT_EQ(stake.activation_epoch, 7u);
  }
  EXPECT_EQ(sim.state.validators.size(), 6u);
  EXPECT_FALSE(sim.state.finality_on);

  sim.run_to_epoch(7);
  EXPECT_FALSE(sim.state.finality_on);
  EXPECT_EQ(sim.state.hysteresis_count, 1);
  sim.run_to_epoch(8);
  EXPECT_TRUE(sim.state.finality_on);
  ASSERT_TRUE(sim.state.activation_epoch);
  EXPECT_EQ(*sim.state.activation_epoch, 8u);
  EXPECT_EQ(sim.state.justification_bits, 0);  // finality was still off when 8 justified

  // Into 9: epoch 7 (everyone's previous-epoch bit) and epoch 8 (the first two slots, 4 of
  // 6, exactly two thirds) are both justified; nothing is final yet.
  sim.run_to_epoch(9);
  EXPECT_EQ(sim.state.justification_bits, 0b0011);
  EXPECT_EQ(sim.state.current_justified.epoch, 8u);
  EXPECT_EQ(sim.state.current_justified.block_hash, ListBranch::id_at(40));
  EXPECT_EQ(sim.state.finalized.epoch, 0u);

  sim.run_to_epoch(10);
  EXPECT_EQ(sim.state.justification_bits, 0b0111);
  EXPECT_EQ(sim.state.previous_justified.epoch, 8u);
  EXPECT_EQ(sim.state.current_justified.epoch, 9u);
  EXPECT_EQ(sim.state.finalized, (Checkpoint{8, ListBranch::id_at(40), 0}));

  for (std::uint64_t a = 11; a <= 14; ++a) {
    sim.run_to_epoch(a);
    EXPECT_EQ(sim.state.justification_bits, 0b1111) << a;
    EXPECT_EQ(sim.state.current_justified.epoch, a - 1) << a;
    EXPECT_EQ(sim.state.finalized, (Checkpoint{a - 2, ListBranch::id_at((a - 2) * 5), 0})) << a;
  }
  // Finalized deposits bound the settled height: (14 - 2) x 5 - 1.
  EXPECT_EQ(sim.state.settled_height, 59u);
  EXPECT_EQ(sim.state.current_justified.settled_height, 54u);  // in force during epoch 13
  for (const ValidatorRecord& v : sim.state.validators) {
    EXPECT_EQ(v.inactivity_score, 0u);
    EXPECT_EQ(v.absence_count, 0);
  }
}

// One of six never attests. Until epoch 8 is final the chain leaks (a - 2 is more than
// four epochs past the finalized epoch 0), so its score rises 4 per boundary with no
// recovery. After two missed boundaries it is absent; the exit queue is empty, so the
// unused exit churn has passed to the ejection credit, which ejects it at once.
TEST(EpochScenario, SilentValidatorIsFlaggedAndEjected) {
  FinalitySim sim(6);
  const BlsKey48 quiet = sim.keys[2];
  sim.silent.insert(quiet);
  sim.run_to_epoch(9);  // first boundary that evaluates epoch 7
  EXPECT_EQ(sim.validator_of(quiet).absence_count, 1);
  EXPECT_EQ(sim.validator_of(quiet).inactivity_score, 4u);
  EXPECT_EQ(sim.validator_of(quiet).flags & (validator_flags::ABSENT | validator_flags::EJECTED), 0);
  // Epoch 7 had five of six: justified.
  EXPECT_TRUE(sim.state.justification_bits & 0b0010);
  // Churn: 60 coins x 5000 / 10000. The empty exit queue hands it all to the ejection
  // credit, which is then held at most at the churn.
  EXPECT_EQ(sim.state.ejection_credit, 30 * COIN);

  sim.run_to_epoch(10);
  const ValidatorRecord& v = sim.validator_of(quiet);
  EXPECT_EQ(v.absence_count, 2);
  EXPECT_EQ(v.flags & (validator_flags::ABSENT | validator_flags::EJECTED), validator_flags::EJECTED);
  EXPECT_EQ(v.flags & validator_flags::EJECTED_LAST, 0);  // not ejected when the step began
  EXPECT_EQ(v.pending_epochs, 0);
  // 30 + 30 coins, 10 spent on the ejection, the rest cut back to the churn.
  EXPECT_EQ(sim.state.ejection_credit, 30 * COIN);
  EXPECT_EQ(sim.state.exit_credit, 0u);
  for (const ValidatorRecord& other : sim.state.validators) {
    if (other.finality_key == quiet) continue;
    EXPECT_EQ(other.inactivity_score, 0u);
    EXPECT_EQ(other.flags & (validator_flags::ABSENT | validator_flags::EJECTED), 0);
  }

  sim.run_to_epoch(11);
  EXPECT_TRUE(sim.validator_of(quiet).flags & validator_flags::EJECTED_LAST);
  // Without the ejected validator the other five carry every epoch from here on.
  sim.run_to_epoch(16);
  EXPECT_TRUE(sim.state.finality_on);
  EXPECT_EQ(sim.state.justification_bits & 0b0010, 0b0010);
  EXPECT_GE(sim.state.finalized.epoch, 12u);
  EXPECT_TRUE(sim.validator_of(quiet).flags & validator_flags::EJECTED);
}

// Four of six silent: the boundaries into 9 and 10 justify nothing and both leak. The
// boundary into 10 ejects the four (after justification); from 11 on the two others,
// all of the counted weight, justify again.
TEST(EpochScenario, TwoThirdsMissingJustifiesNothing) {
  FinalitySim sim(6);
  for (int i = 0; i < 4; ++i) sim.silent.insert(sim.keys[static_cast<std::size_t>(i)]);
  sim.run_to_epoch(10);
  EXPECT_TRUE(sim.state.finality_on);
  EXPECT_EQ(sim.state.justification_bits, 0);
  EXPECT_EQ(sim.state.current_justified, Checkpoint{});
  EXPECT_EQ(sim.state.previous_justified, Checkpoint{});
  EXPECT_EQ(sim.state.finalized, Checkpoint{});
  for (int i = 0; i < 4; ++i) {
    const ValidatorRecord& v = sim.validator_of(sim.keys[static_cast<std::size_t>(i)]);
    EXPECT_EQ(v.inactivity_score, 8u);
    EXPECT_TRUE(v.flags & validator_flags::EJECTED);
  }
  EXPECT_EQ(sim.validator_of(sim.keys[4]).inactivity_score, 0u);
  sim.run_to_epoch(11);
  EXPECT_TRUE(sim.state.justification_bits & 0b0010);
  EXPECT_EQ(sim.state.current_justified.epoch >= 9, true);
}

TEST(EpochBoundary, FirstTwoEpochsChangeNothingAndEpochTwoOnlyShifts) {
  const NetworkParams& p = regtest_params();
  FinalityState st = new_finality_state();
  st.justification_bits = 0b1011;
  test::add_active_stake(st, test::outpoint_of(1), test::key_of(1), 10 * COIN);
  const FinalityState before = st;
  ListBranch branch(100);
  process_epoch_boundary(st, p, 0, branch);
  process_epoch_boundary(st, p, 1, branch);
  EXPECT_EQ(st, before);
  st.finality_on = true;
  st.validators.get_mut(0)->flags = validator_flags::ATTESTED_PREVIOUS | validator_flags::ATTESTED_CURRENT;
  process_epoch_boundary(st, p, 2, branch);
  EXPECT_EQ(st.justification_bits, 0b0110);
  EXPECT_EQ(st.current_justified, Checkpoint{});
}

TEST(Justification, TwoThirdsExactlyAndMissingCheckpoint) {
  const NetworkParams& p = regtest_params();
  FinalityState st = new_finality_state();
  st.finality_on = true;
  // Weights 2, 1 and 0 attest out of 3 + ... : validator 0 (2 coins) attests, 1 (1 coin) not.
  test::add_active_stake(st, test::outpoint_of(1), test::key_of(1), 2 * COIN);
  test::add_active_stake(st, test::outpoint_of(2), test::key_of(2), 1 * COIN);
  st.validators.get_mut(0)->flags = validator_flags::ATTESTED_CURRENT;
  ListBranch branch(100);
  Justification j = justify_epoch(st, p, 6, branch);
  EXPECT_EQ(j.bits, 0b0001);
  EXPECT_EQ(j.checkpoint.epoch, 5u);
  EXPECT_EQ(j.checkpoint.block_hash, ListBranch::id_at(25));
  // Just under two thirds.
  st.stakes.get_mut(test::outpoint_of(2))->amount = COIN + 1;
  EXPECT_EQ(justify_epoch(st, p, 6, branch).bits, 0);
  st.stakes.get_mut(test::outpoint_of(2))->amount = COIN;
  // The branch lacks the checkpoint block.
  branch.drop(25);
  EXPECT_EQ(justify_epoch(st, p, 6, branch).bits, 0);
  // No weight at all never justifies.
  FinalityState empty = new_finality_state();
  empty.finality_on = true;
  EXPECT_EQ(justify_epoch(empty, p, 6, ListBranch(100)).bits, 0);
  // justify_at_height looks at the next boundary.
  ListBranch full(100);
  EXPECT_EQ(justify_at_height(st, p, 27, full), justify_epoch(st, p, 6, full));
}

TEST(AttestingWeight, InactivityHalvesAtTheQuotient) {
  const NetworkParams& p = mainnet_params();
  FinalityState st = new_finality_state();
  test::add_active_stake(st, test::outpoint_of(1), test::key_of(1), 1000);
  test::add_active_stake(st, test::outpoint_of(2), test::key_of(2), 1000);
  test::add_active_stake(st, test::outpoint_of(3), test::key_of(3), 1000);
  st.validators.get_mut(0)->inactivity_score = 4096;
  st.validators.get_mut(0)->flags = validator_flags::ATTESTED_PREVIOUS;
  st.validators.get_mut(1)->flags = validator_flags::EJECTED | validator_flags::ATTESTED_PREVIOUS;
  st.burned_keys.insert(test::key_of(3));
  AttestingWeight w = attesting_weight(st, p, 0, ATTESTED_PREVIOUS_MASK);
  EXPECT_EQ(static_cast<std::uint64_t>(w.attesting), 500u);
  EXPECT_EQ(static_cast<std::uint64_t>(w.total), 500u);
}

TEST(Hysteresis, SwitchesAfterTwoQualifyingBoundariesAndKeepsActivationEpoch) {
  const NetworkParams& p = regtest_params();
  FinalityState st = new_finality_state();
  for (std::uint8_t i = 1; i <= 3; ++i)
    test::add_active_stake(st, test::outpoint_of(i), test::key_of(i), 10 * COIN);
  ListBranch branch(1000);
  process_epoch_boundary(st, p, 2, branch);
  EXPECT_FALSE(st.finality_on);
  process_epoch_boundary(st, p, 3, branch);
  EXPECT_TRUE(st.finality_on);
  EXPECT_EQ(st.activation_epoch, std::optional<std::uint64_t>(3));
  // Drop below three validators with weight: off after two boundaries, on again later.
  st.stakes.get_mut(test::outpoint_of(3))->exit_epoch = 4;
  process_epoch_boundary(st, p, 4, branch);
  EXPECT_TRUE(st.finality_on);
  process_epoch_boundary(st, p, 5, branch);
  EXPECT_FALSE(st.finality_on);
  st.stakes.get_mut(test::outpoint_of(3))->exit_epoch = EPOCH_NEVER;
  process_epoch_boundary(st, p, 6, branch);
  process_epoch_boundary(st, p, 7, branch);
  EXPECT_TRUE(st.finality_on);
  EXPECT_EQ(st.activation_epoch, std::optional<std::uint64_t>(3));
}

TEST(Queries, OfflineSpanDutyPunishableWithdrawable) {
  const NetworkParams& main = mainnet_params();
  FinalityState st = new_finality_state();
  test::add_active_stake(st, test::outpoint_of(1), test::key_of(1), 10'000'000'000'000);
  EXPECT_EQ(safe_offline_blocks(st, main, 0), 15'080u);  // 20 x (504 + 250)
  EXPECT_EQ(safe_offline_blocks(new_finality_state(), main, 0), 20u * (504 + 0));

  const NetworkParams& p = regtest_params();
  FinalityState d = new_finality_state();
  d.finality_on = true;
  test::add_active_stake(d, test::outpoint_of(1), test::key_of(1), COIN, 3);
  EXPECT_TRUE(stake_missed_finality_duty(d, p, 25, test::outpoint_of(1)));   // epoch 5, checks 3
  EXPECT_FALSE(stake_missed_finality_duty(d, p, 20, test::outpoint_of(1)));  // checks 2: not active
  EXPECT_FALSE(stake_missed_finality_duty(d, p, 25, test::outpoint_of(9)));
  d.validators.get_mut(0)->flags = validator_flags::ATTESTED_BEFORE;
  EXPECT_FALSE(stake_missed_finality_duty(d, p, 25, test::outpoint_of(1)));
  d.validators.get_mut(0)->flags = validator_flags::EJECTED_BEFORE;
  EXPECT_FALSE(stake_missed_finality_duty(d, p, 25, test::outpoint_of(1)));
  d.validators.get_mut(0)->flags = 0;
  d.finality_on = false;
  EXPECT_FALSE(stake_missed_finality_duty(d, p, 25, test::outpoint_of(1)));

  FinalityState k = new_finality_state();
  k.stakes.insert(test::outpoint_of(1), test::stake_of(test::outpoint_of(1), test::key_of(1), 1,
                                                      FinalityStakeStatus::Queued));
  k.stakes.insert(test::outpoint_of(2), test::stake_of(test::outpoint_of(2), test::key_of(2), 1,
                                                      FinalityStakeStatus::Exiting));
  k.stakes.insert(test::outpoint_of(3), test::stake_of(test::outpoint_of(3), test::key_of(3), 1,
                                                      FinalityStakeStatus::Active));
  k.burned_keys.insert(test::key_of(3));
  UnbondingEntry u;
  u.outpoint = test::outpoint_of(4);
  u.finality_key = test::key_of(4);
  u.withdrawable_epoch = 3;
  k.unbonding.insert(u.outpoint, u);
  u.outpoint = test::outpoint_of(5);
  u.finality_key = test::key_of(5);
  u.withdrawable_epoch = 2;
  k.unbonding.insert(u.outpoint, u);
  EXPECT_EQ(punishable_keys(k, p, 10), (std::set<BlsKey48>{test::key_of(1), test::key_of(4)}));
  EXPECT_TRUE(punishable_keys_if_on(k, p, 10).empty());
  k.activation_epoch = 1;
  EXPECT_EQ(punishable_keys_if_on(k, p, 10).size(), 2u);

  EXPECT_TRUE(is_withdrawable(k, test::outpoint_of(9), 0));
  EXPECT_FALSE(is_withdrawable(k, test::outpoint_of(4), 2));
  EXPECT_TRUE(is_withdrawable(k, test::outpoint_of(4), 3));
  EXPECT_EQ(validator_index_of(st, test::key_of(1)), std::optional<std::uint32_t>(0));
  EXPECT_FALSE(validator_index_of(st, test::key_of(2)));
}

TEST(Pruning, ExitedStakeWaitsForItsUnbondingThenGoes) {
  const NetworkParams& p = regtest_params();
  FinalityState st = new_finality_state();
  FinalityStake s = test::stake_of(test::outpoint_of(1), test::key_of(1), COIN, FinalityStakeStatus::Exited);
  s.exit_epoch = 3;
  s.unstake_txid.bytes.fill(0x77);
  st.stakes.insert(s.outpoint, s);
  UnbondingEntry u;
  u.outpoint = test::outpoint_of(0x77);
  u.finality_key = s.finality_key;
  u.unstake_txid = s.unstake_txid;
  st.unbonding.insert(u.outpoint, u);  // withdrawable epoch not set
  ListBranch branch(1000);
  process_epoch_boundary(st, p, 6, branch);
  // The exit step sets the unbonding entry's epoch from the stake's (unset) withdrawable epoch.
  EXPECT_TRUE(st.stakes.contains(s.outpoint));
  st.unbonding.get_mut(u.outpoint)->withdrawable_epoch = 7;
  process_epoch_boundary(st, p, 7, branch);
  EXPECT_FALSE(st.stakes.contains(s.outpoint));
  EXPECT_FALSE(st.unbonding.contains(u.outpoint));  // withdrawable at 7 <= 7
}

// Which exited stakes a boundary prunes: those exited two epochs or more before it, unless
// their unstake's outputs still wait for a withdrawable epoch, which the same boundary's
// exit step may have just given them.
TEST(Pruning, TwoEpochsAfterTheExitAndNotWaiting) {
  const NetworkParams& p = regtest_params();
  struct Case {
    std::uint64_t exit_epoch;
    bool unbonding;                      // the unstake left an output waiting for its epoch
    std::uint64_t withdrawable_epoch;    // the stake's, which the exit step gives the output
    bool kept;
  };
  const std::vector<Case> cases = {
      {4, false, 0, false},          // 4 + 2 <= 6
      {5, false, 0, true},           // one epoch short
      {3, true, EPOCH_NEVER, true},  // its output waits on
      {3, true, 8, false},           // its output got epoch 8 at this boundary
  };
  FinalityState st = new_finality_state();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto n = static_cast<std::uint8_t>(i + 1);
    FinalityStake s = test::stake_of(test::outpoint_of(n), test::key_of(n), COIN, FinalityStakeStatus::Exited);
    s.exit_epoch = cases[i].exit_epoch;
    s.withdrawable_epoch = cases[i].withdrawable_epoch;
    s.unstake_txid.bytes.fill(static_cast<std::uint8_t>(0x70 + n));
    st.stakes.insert(s.outpoint, s);
    if (cases[i].unbonding) {
      UnbondingEntry u;
      u.outpoint = test::outpoint_of(static_cast<std::uint8_t>(0x70 + n));
      u.finality_key = s.finality_key;
      u.unstake_txid = s.unstake_txid;
      st.unbonding.insert(u.outpoint, u);
    }
  }
  ListBranch branch(1000);
  process_epoch_boundary(st, p, 6, branch);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(st.stakes.contains(test::outpoint_of(static_cast<std::uint8_t>(i + 1))), cases[i].kept) << "stake " << i + 1;
  EXPECT_EQ(st.unbonding.get(test::outpoint_of(0x74))->withdrawable_epoch, 8u);
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

// A validator with weight in a - 2, finality off: scores stay, absence still counts. An
// ejected validator that attests again becomes returning and, unlimited before finality
// ever switched on, is readmitted in the same step.
TEST(EpochBoundary, AbsenceWithFinalityOffAndReadmission) {
  using namespace validator_flags;
  const NetworkParams& p = regtest_params();
  FinalityState st = new_finality_state();
  test::add_active_stake(st, test::outpoint_of(1), test::key_of(1), 10 * COIN);
  test::add_active_stake(st, test::outpoint_of(2), test::key_of(2), 10 * COIN);
  st.validators.get_mut(0)->inactivity_score = 7;
  st.validators.get_mut(1)->flags = EJECTED | ATTESTED_PREVIOUS;
  ListBranch branch(1000);
  process_epoch_boundary(st, p, 5, branch);
  EXPECT_EQ(st.validators[0].inactivity_score, 7u);
  EXPECT_EQ(st.validators[0].absence_count, 1);
  // Validator 1 attested: returning, then readmitted in the same step.
  EXPECT_EQ(st.validators[1].flags, EJECTED_LAST | ATTESTED_BEFORE);
  process_epoch_boundary(st, p, 6, branch);
  EXPECT_EQ(st.validators[0].absence_count, 2);
  EXPECT_EQ(st.validators[0].inactivity_score, 7u);
  EXPECT_TRUE(st.validators[0].flags & (ABSENT | EJECTED));
  EXPECT_EQ(st.validators[1].flags, EJECTED_BEFORE);
  EXPECT_EQ(st.validators[1].absence_count, 1);
}

TEST(Readmission, LimitedByItsCreditLongestWaitingFirst) {
  using namespace validator_flags;
  const NetworkParams& p = regtest_params();
  FinalityState st = new_finality_state();
  st.activation_epoch = 1;
  test::add_active_stake(st, test::outpoint_of(1), test::key_of(1), 6 * COIN);
  test::add_active_stake(st, test::outpoint_of(2), test::key_of(2), 6 * COIN);
  for (std::size_t i = 0; i < 2; ++i) {
    st.validators.get_mut(i)->flags = EJECTED | RETURNING;
    st.validators.get_mut(i)->pending_epochs = static_cast<std::uint8_t>(4 + i);
  }
  // Churn 10 coins: 5 reserved for readmission, 5 for activations (queue empty, so they
  // move to the readmission credit too): 10 coins admit the longest waiting (index 1) only.
  process_stake_activations(st, p, 8, 30, 10 * COIN);
  EXPECT_EQ(st.validators[1].flags & (EJECTED | RETURNING), 0);
  EXPECT_EQ(st.validators[0].flags & (EJECTED | RETURNING), EJECTED | RETURNING);
  EXPECT_EQ(st.readmission_credit, 4 * COIN);
  EXPECT_EQ(st.activation_credit, 0u);
}

}  // namespace
}  // namespace qmar
