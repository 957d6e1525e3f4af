// A block's stake changes in the finality state: deposits create stakes, unstakes turn
// stakes into unbonding outputs, and unbonding outputs may be spent from their withdrawable
// epoch on. Applying a block's changes yields its FinalityExtras, from which
// revert_finality_extras undoes them exactly.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/amount.h"
#include "common/result.h"
#include "consensus/errors.h"
#include "consensus/finality_state.h"
#include "consensus/params.h"
#include "consensus/transaction.h"

namespace qmar {

struct StakeDeposit {
  OutPoint outpoint;  // the stake output
  Amount amount = 0;
  BlsKey48 finality_key{};

  friend bool operator==(const StakeDeposit&, const StakeDeposit&) = default;
};

struct StakeUnstake {
  Hash256 txid;                                      // a transaction with an unbonding output
  std::vector<OutPoint> spent;                       // every input, in input order
  std::vector<std::pair<OutPoint, Amount>> outputs;  // its unbonding outputs, in output order

  friend bool operator==(const StakeUnstake&, const StakeUnstake&) = default;
};

struct StakeSpend {
  OutPoint outpoint;  // spent by one input

  friend bool operator==(const StakeSpend&, const StakeSpend&) = default;
};

// Per transaction with inputs, in block order: a Spend per input, then an Unstake when it
// has an unbonding output, then a Deposit per stake output.
using StakeChange = std::variant<StakeDeposit, StakeUnstake, StakeSpend>;

// The stake-change list of a block's transactions, in the order above; transactions
// without inputs (the coinbase) give nothing.
std::vector<StakeChange> collect_block_coin_changes(std::span<const Transaction> transactions);

// Applies the changes in order; the first failure is BadFinalityData and leaves the state
// changed in part (callers work on a copy and drop it).
Result<FinalityExtras, BlockError> apply_stake_spends(FinalityState& state, const NetworkParams& params,
                                                      std::uint64_t height, std::span<const StakeChange> changes);

// Undoes what apply_stake_spends did when it returned `extras`.
void revert_finality_extras(FinalityState& state, const FinalityExtras& extras);

}  // namespace qmar
