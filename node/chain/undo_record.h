// The undo record of a connected block: everything its changes destroyed that the block
// itself cannot give back. Stored in column "undo" under the block id, in the same batch
// that moves the tip, and read when the block is disconnected or when a later block's
// cancellation of it is undone.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/amount.h"
#include "common/codec.h"
#include "consensus/coin.h"
#include "consensus/rewards.h"
#include "consensus/transaction.h"
#include "node/chain/delegation_index.h"  // DelegationChangeSet

namespace qmar::chain {

// A coin one of the block's transactions spent, as it stood in the coin set.
struct UndoEntry {
  OutPoint outpoint;
  Coin coin;

  friend bool operator==(const UndoEntry&, const UndoEntry&) = default;
};

// A coin the block's finality record removed by burning its stake. Only a coin whose
// `burn_flag` is clear comes back when the block is disconnected; restoring a cancelled
// block removes the flagged ones again.
struct BurnedCoin {
  OutPoint outpoint;
  Coin coin;
  bool burn_flag = false;

  friend bool operator==(const BurnedCoin&, const BurnedCoin&) = default;
};

struct UndoRecord {
  std::vector<UndoEntry> spent;  // in spending order
  Amount minted = 0;             // added to the supply total
  Amount reserve_in = 0;         // added to the staking reserve
  Amount reserve_out = 0;        // taken from the staking reserve
  // The plan the coinbase check used, so a cancelled block's transactions can be applied
  // again exactly as before. Stored as its slot reward, fund cut, net reward, voters and,
  // for the voting kind only, the (votes, slots) pair.
  RewardPlan reward_plan;
  bool cancels_parent = false;
  DelegationChangeSet epoch_changes;        // the block's own registry steps
  DelegationChangeSet transaction_changes;  // the block's transactions' records
  // A cancelled parent's restored coins first, then the others, in burn-entry order.
  std::vector<BurnedCoin> burned;
  DelegationChangeSet burn_changes;

  friend bool operator==(const UndoRecord&, const UndoRecord&) = default;
};

// Limits on reading. A block spends at most as many coins as 1,000,000 bytes of inputs
// can name; the other lists are bounded by what the rest of the record can hold.
inline constexpr std::uint64_t MAX_UNDO_SPENT = 27'777;
inline constexpr std::uint64_t MAX_UNDO_VOTERS = 5;
inline constexpr std::uint64_t MAX_UNDO_BURNED = 10'000'000;
inline constexpr std::uint64_t MAX_UNDO_CHANGES = 10'000'000;

// Writes every count the record holds (saturating) and checks no limit: the limits bound
// what a reader allocates, not what a block may do.
void encode_undo_record(const UndoRecord& record, Encoder& e);
Bytes encode_undo_record(const UndoRecord& record);
// One record; bytes after it are the caller's (the column reader refuses them).
DecodeResult<UndoRecord> decode_undo_record(Decoder& d);
// The cancels_parent flag of one record, for readers that want nothing else. It sits after
// the spent coins, so every byte is still read and checked as decode_undo_record does (a
// damaged record gives the same error), but no coin is kept: a block spending 27,777 coins
// would otherwise build megabytes of them to answer one flag.
DecodeResult<bool> decode_undo_cancels_parent(Decoder& d);

void encode_delegation_undo_set(const DelegationChangeSet& set, Encoder& e);
DecodeResult<DelegationChangeSet> decode_delegation_undo_set(Decoder& d);

// Nothing for flag 0; (votes, slots) for flag 1 with votes 0 to 5 and slots 1 to 5.
DecodeResult<std::optional<std::pair<std::uint8_t, std::uint8_t>>> decode_vote_share(Decoder& d);

}  // namespace qmar::chain
