// Large synthetic finality states for the benchmarks that time work over many stakes: one
// validator per ten stakes (finality on, everyone attested in both epochs), each stake with
// a distinct outpoint, an amount of 100 coins plus its number and a creation height below
// 1000. A state built here decodes and encodes like any stored one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/amount.h"
#include "consensus/finality_state.h"

namespace qmar::bench {

struct StakeStateShape {
  std::size_t stakes = 0;
  std::uint64_t activation_epoch = 1;        // the state's own
  std::uint64_t stake_activation_epoch = 1;  // of every active stake
  // One stake in fifty still deposited and one in fifty unstaked at height 500, so both
  // queues of an epoch step have work.
  bool with_queues = false;
};

inline FinalityState synthetic_stake_state(const StakeStateShape& shape) {
  FinalityState st;
  st.finality_on = 1;
  st.activation_epoch = shape.activation_epoch;
  for (std::size_t i = 0; i < shape.stakes; ++i) {
    BlsKey48 key{};
    const std::size_t v = i / 10;
    for (int b = 0; b < 4; ++b) key[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(v >> (8 * b));
    if (!st.validator_index.contains(key)) {
      ValidatorRecord r;
      r.finality_key = key;
      r.flags = validator_flags::ATTESTED_PREVIOUS | validator_flags::ATTESTED_CURRENT;
      st.push_validator(r);
    }
    FinalityStake s;
    for (int b = 0; b < 8; ++b) s.outpoint.txid.bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
    s.finality_key = key;
    s.amount = 100 * COIN + i;
    s.creation_height = static_cast<std::uint32_t>(i % 1000);
    if (shape.with_queues && i % 50 == 1) {
      s.status = FinalityStakeStatus::Deposited;  // not yet active: no activation epoch
    } else {
      s.status = FinalityStakeStatus::Active;
      s.activation_epoch = shape.stake_activation_epoch;
      if (shape.with_queues && i % 50 == 2) {
        s.status = FinalityStakeStatus::Unstaked;
        s.unstake_height = 500;
        s.unstake_txid = s.outpoint.txid;
      }
    }
    st.stakes.insert(s.outpoint, s);
  }
  return st;
}

}  // namespace qmar::bench
