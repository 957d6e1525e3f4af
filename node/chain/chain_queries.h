// What the rest of the node asks of the chain: stored coins, blocks and merged-mining
// proofs, index entries and headers, active-chain membership, a block locator, whole-column
// listings for RPC, the hash of a header with its proof, and the branch view the finality
// rules read. Every caller holds the chain lock (but for the scan of a coin set view, which
// needs none); none of these changes the store or the chain. Store failures come back as Store, stored bytes that do not decode as Corrupt with
// the decoder's text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/block.h"
#include "consensus/branch_view.h"
#include "consensus/coin.h"
#include "consensus/stake.h"
#include "node/chain/chain.h"
#include "node/chain/chain_error.h"
#include "node/chain/index_entry.h"

namespace qmar::chain {

// The coin under the outpoint in column "utxo"; nothing when there is none.
Result<std::optional<Coin>, ChainError> get_coin(const Chain& chain, const OutPoint& outpoint);
// get_coin of each outpoint in one store read, in the order given.
Result<std::vector<std::optional<Coin>>, ChainError> get_coins(const Chain& chain, std::span<const OutPoint> outpoints);

// The block stored under its id; nothing when the store has none.
Result<std::optional<Block>, ChainError> read_block(const Chain& chain, const Hash256& id);

// The indexed block's entry, or nullptr.
const IndexEntry* get_index_entry(const Chain& chain, const Hash256& id);

// The proof an indexed block carries: Orphan for an id the index lacks; nothing, without
// reading the store, for a block without a proof; Corrupt "a merged block has no stored
// proof" when the proof's record is missing.
Result<std::optional<PowProof>, ChainError> read_merged_proof(const Chain& chain, const Hash256& id);
// The same for a block whose index entry the caller holds already (one lookup fewer).
Result<std::optional<PowProof>, ChainError> read_merged_proof(const Chain& chain, const Hash256& id,
                                                              const IndexEntry& entry);

// The header of an indexed block; Corrupt "block index has a gap" for an unknown id.
Result<BlockHeader, ChainError> indexed_header(const Chain& chain, const Hash256& id);

// True when the block is indexed and the active chain holds it at its height.
bool is_on_active_chain(const Chain& chain, const Hash256& id);

// Ids from the tip down: the tip and the 9 blocks below it, then steps of 2, 4, 8, ...;
// genesis always last.
std::vector<Hash256> block_locator(const Chain& chain);
// The heights block_locator takes for a tip at `tip_height`.
std::vector<std::uint64_t> block_locator_heights(std::uint64_t tip_height);

// Every stake of column "stakes" in key order; the first record that does not decode fails
// the whole listing.
Result<std::vector<StakeEntry>, ChainError> list_stakes(const Chain& chain);

// The coin set frozen at the tip it belongs to, taken under the chain lock and read after
// it is released: the chain keeps its coins only in column "utxo", and a tip change writes
// them in the same batch as the tip, so the view holds exactly the coins of `tip`.
struct CoinSetView {
  std::shared_ptr<const StoreView> store;
  Hash256 tip;
  std::uint64_t tip_height = 0;
};
CoinSetView coin_set_view(const Chain& chain);

// Every coin whose output lock is `lock`, in key order; the first key or coin that does
// not decode fails the whole listing (Corrupt), a failed read of the store fails it as the
// store's failure. The column is scanned record by record, so memory grows with the
// owner's coins, not with the coin set. Needs no lock.
Result<std::vector<std::pair<OutPoint, Coin>>, ChainError> coins_of_owner(const StoreView& coins, const Hash256& lock);
// The same over a view taken now, for a caller that holds the chain lock anyway.
Result<std::vector<std::pair<OutPoint, Coin>>, ChainError> coins_of_owner(const Chain& chain, const Hash256& lock);

// SHA-256d of the header's encoding followed by its proof's.
Hash256 hash_header_with_proof(const HeaderWithProof& value);

// The id of the branch's block at height h, for the branch whose top is `tip` at
// `tip_height`: nothing above the tip; the active chain's id when the branch is the active
// chain; otherwise what tip_height - h steps along previous-block ids reach, nothing when a
// step leaves the index.
std::optional<Hash256> branch_ancestor_id(const Chain& chain, const Hash256& tip, std::uint64_t tip_height,
                                          std::uint64_t h);
// The indexed work hash of that block.
std::optional<Hash256> branch_work_hash_at(const Chain& chain, const Hash256& tip, std::uint64_t tip_height,
                                           std::uint64_t h);

// One branch of the block index as the finality rules see it, made for one call and
// dropped after it. It borrows the chain.
class ChainBranchView final : public BranchView {
 public:
  ChainBranchView(const Chain& chain, const Hash256& tip, std::uint64_t tip_height)
      : m_chain(chain), m_tip(tip), m_tip_height(tip_height) {}

  std::optional<Hash256> branch_ancestor_id(std::uint64_t height) const override;
  std::optional<Hash256> branch_work_hash_at(std::uint64_t height) const override;

  const Hash256& tip() const { return m_tip; }
  std::uint64_t tip_height() const { return m_tip_height; }

 private:
  const Chain& m_chain;
  Hash256 m_tip;
  std::uint64_t m_tip_height;
};

}  // namespace qmar::chain
