// The coins and stakes as they stand with a tip update's pending coin changes laid over the
// store: applying one block's transactions to them, and the whole stake set as it would
// stand once the changes were written.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "consensus/block_check.h"
#include "consensus/checked_block.h"
#include "consensus/rewards.h"
#include "consensus/stake.h"
#include "node/chain/chain.h"
#include "node/chain/chain_error.h"
#include "node/chain/coin_pass.h"
#include "node/chain/signature_pool.h"

namespace qmar::chain {

// A tip update's pending coin changes: a live coin, or nothing for a spent outpoint. An
// outpoint it lacks stands as the store holds it.
using CoinOverlay = CoinChanges;

// The block's transactions over the coins the overlay shows: the coins its inputs name are
// gathered (pending changes first, then the store; a spent or missing one is left for the
// pass to refuse), their witnesses checked by the chain's signature workers, the pass run,
// and its outcome recorded in the overlay: spent coins as spent, new outputs as live. On an
// error the overlay is left as it was.
// `keys`, when given, are the block's witness keys as its contents check parsed them; the
// signature checks verify against those parses.
Result<BlockCoinEffects, ChainError> apply_block_coins(Chain& chain, const CheckedBlockView& block,
                                                       std::uint64_t height, CoinOverlay& coins,
                                                       const RewardPlan& plan, const ParsedWitnessKeys* keys = nullptr);

// apply_block_coins in two halves, so that the caller can work out the rest of the block
// while the workers check its signatures: the constructor gathers the coins and starts the
// checks, finish() runs the pass and records its outcome. A store failure met while
// gathering is reported by finish(), where apply_block_coins reports it. Between the two
// the overlay must not change under the block's inputs, and the view and `keys` must stay;
// a pass dropped unfinished stops its checks.
// The coins a pass over a block starts from (see BlockCoinPass): those the overlay shows,
// then those the store holds.
struct GatheredCoins {
  CoinPassView view;
  std::vector<const TxOutput*> spent;  // per input of the block; nullptr: none found
  // The entries of `spent` below this are final (all of them once read() returns).
  std::atomic<std::size_t> ready{0};
  // What `spent` points into; nothing is dropped while the holder lives.
  std::deque<Coin> from_overlay;
  std::vector<std::vector<std::optional<Coin>>> from_store;

  // The coins the overlay answers for (a spent outpoint is left out for the pass to
  // refuse), leaving the rest for read().
  void take_overlay(const Block& block, const CoinOverlay& coins);
  // The rest from the store, in runs of inputs in block order, raising `ready` (and
  // notifying its waiters) after each run, and to the end when a read fails.
  Result<void, ChainError> read(const Chain& chain);
  Result<void, ChainError> gather(const Chain& chain, const Block& block, const CoinOverlay& coins);

 private:
  std::vector<std::pair<OutPoint, std::size_t>> m_unread;  // (outpoint, input), block order
};

class BlockCoinPass {
 public:
  BlockCoinPass(Chain& chain, const CheckedBlockView& block, const CoinOverlay& coins,
                const ParsedWitnessKeys* keys = nullptr);
  ~BlockCoinPass();
  BlockCoinPass(const BlockCoinPass&) = delete;
  BlockCoinPass& operator=(const BlockCoinPass&) = delete;

  // At most once.
  Result<BlockCoinEffects, ChainError> finish(std::uint64_t height, CoinOverlay& coins, const RewardPlan& plan);

 private:
  Chain& m_chain;
  const CheckedBlockView& m_block;
  std::optional<ChainError> m_error;
  GatheredCoins m_coins;
  std::unique_ptr<GatheredCoins> m_again;  // a second gather after a failed trial
  std::unique_ptr<WitnessVerdicts> m_verdicts;
};

// Every stake of column "stakes" with the overlay laid over it, in outpoint order: a spent
// outpoint or a coin that is not a stake removes a stake, a live stake coin adds (or
// replaces) it as an entry signing for itself.
Result<std::vector<StakeEntry>, ChainError> current_stake_set(const ChainStore& store, const CoinOverlay& coins);

// The chain's signature workers, made on first use; nothing when the chain checks serially.
SignaturePool* signature_pool_of(Chain& chain);
// The chain's workers as the block rules take them; empty when the chain checks serially.
ParallelFor parallel_checks_of(Chain& chain);

}  // namespace qmar::chain
