// The small records of column "meta": the store format, the tip id, the chain's totals,
// the fund totals with the tip they belong to, the final epoch, the finality conflict and
// where a switch in stages goes.
// Every decoder here takes one whole stored value and refuses bytes left over.
#pragma once

#include <cstdint>
#include <optional>

#include "common/codec.h"
#include "common/hash.h"
#include "consensus/finality_state.h"

namespace qmar::chain {

// The chain's running totals, meta "totals": two u64.
struct ChainTotals {
  std::uint64_t minted = 0;           // base units issued so far
  std::uint64_t staking_reserve = 0;  // base units held in the staking reserve

  friend bool operator==(const ChainTotals&, const ChainTotals&) = default;
};

// Sums over the unspent coins, meta "fund-totals" after the tip id they were counted at.
struct FundTotals {
  std::uint64_t dev_fund = 0;
  std::uint64_t liquidity_pool = 0;
  std::uint64_t staked = 0;

  friend bool operator==(const FundTotals&, const FundTotals&) = default;
};

// A final checkpoint on another branch that conflicts with this node's: meta
// "ffg-conflict", 121 bytes, left for the operator to choose between.
struct FinalityConflict {
  std::uint64_t own_final_epoch = 0;
  Hash256 own_final_block;
  std::uint64_t conflict_epoch = 0;
  Hash256 conflict_block;
  Hash256 candidate;
  std::uint64_t fork_height = 0;
  // The record was made from a full plan of the candidate branch, with its votes.
  bool has_votes = false;

  friend bool operator==(const FinalityConflict&, const FinalityConflict&) = default;
};

// What the last stage of a switch in stages runs the justification test with, worked out
// against the tip the switch started from when it began: the fork's height, the checkpoint
// that tip justifies, and whether the target has more work.
struct StageCheck {
  std::uint64_t fork_height = 0;
  Checkpoint tip_justified;
  bool better = false;

  friend bool operator==(const StageCheck&, const StageCheck&) = default;
};

// Where a switch in stages goes, meta "staged-switch", stored by each of its stages but the
// last. Stores of earlier releases hold the target's id alone (32 bytes), and carry the
// switch on by offering the target to tip choice from where the chain stands. The record
// written now (STAGED_SWITCH_SIZE bytes) also holds the route: a release that reads only the
// 32-byte form takes it for a damaged value and ignores it.
struct StagedSwitch {
  struct Route {
    // On the way to `target`: the tip the switch started from. On the way back: the target
    // it gave up.
    Hash256 from;
    // Going back to the tip the switch started from (`target`), after its last stage lost
    // the justification test; no test is run on the way back.
    bool back = false;
    // On the way to `target`: the test its last stage runs.
    StageCheck check;

    friend bool operator==(const Route&, const Route&) = default;
  };
  Hash256 target;
  std::optional<Route> route;  // empty in the 32-byte form

  friend bool operator==(const StagedSwitch&, const StagedSwitch&) = default;
};

inline constexpr std::size_t FINALITY_CONFLICT_SIZE = 121;
// target, from, back flag, fork height, checkpoint (epoch, block, settled height), better flag
inline constexpr std::size_t STAGED_SWITCH_SIZE = 32 + 32 + 1 + 8 + 8 + 32 + 4 + 1;
inline constexpr std::size_t FUND_TOTALS_SIZE = 56;

// The format as a u32 (4 bytes).
Bytes encode_format(std::uint32_t format);
// Exactly 4 bytes; anything else is nothing (the caller reports an outdated store).
std::optional<std::uint32_t> decode_format(ByteSpan bytes);

// Exactly one 32-byte id.
DecodeResult<Hash256> decode_tip(ByteSpan bytes);

Bytes encode_totals(const ChainTotals& totals);
DecodeResult<ChainTotals> decode_totals(ByteSpan bytes);

// The tip id, then the three u64.
Bytes encode_fund_totals(const Hash256& tip, const FundTotals& totals);
// The part after the tip id: exactly three u64.
DecodeResult<FundTotals> decode_fund_totals(ByteSpan bytes);

Bytes encode_final_epoch(std::uint64_t epoch);
DecodeResult<std::uint64_t> decode_final_epoch(ByteSpan bytes);

void encode_finality_conflict(const FinalityConflict& conflict, Encoder& enc);
Bytes finality_conflict_bytes(const FinalityConflict& conflict);
// A votes flag other than 0 or 1 is InvalidValue "a conflict votes flag".
DecodeResult<FinalityConflict> decode_finality_conflict(Decoder& dec);
DecodeResult<FinalityConflict> decode_finality_conflict_exact(ByteSpan bytes);

// The 32-byte form for a record without a route, else STAGED_SWITCH_SIZE bytes.
Bytes encode_staged_switch(const StagedSwitch& record);
// Either form; a flag other than 0 or 1 is InvalidValue "a staged switch flag".
DecodeResult<StagedSwitch> decode_staged_switch(ByteSpan bytes);

}  // namespace qmar::chain
