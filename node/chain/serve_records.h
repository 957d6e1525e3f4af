// The chain's side of column "serve": the records a tip update writes for each block it
// connects and deletes for each block it takes off, and the readers that answer peers (votes
// records, transaction and snapshot pages, block ids and headers after a locator) with the
// small queries of the same kind that RPC, intake and the template builder ask.
//
// Every caller holds the chain lock. The writers only append store operations to the update's
// batch (and the page counts to its pending data); the readers only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/hash.h"
#include "common/result.h"
#include "consensus/block.h"
#include "consensus/finality_state.h"
#include "consensus/stake.h"
#include "consensus/stake_root.h"
#include "node/chain/chain.h"
#include "node/chain/chain_error.h"
#include "node/chain/pending_block_data.h"
#include "node/chain/registry_updates.h"
#include "node/chain/store.h"
#include "node/serve/serve_records.h"

namespace qmar::chain {

// The staking state at a voter period's first block, as connecting the block built it.
struct ServeSnapshotInput {
  std::span<const StakeEntry> top;
  std::span<const StakeEntry> other;
  const StakeRoot* stake_root = nullptr;
  const RegistrySnapshot* registry = nullptr;
  const FinalityState* finality = nullptr;
};

// The block's page counts: the pending ones of the update first, then 'n' + id; (0, 0)
// when neither has them.
Result<serve::PageCounts, ChainError> block_page_count(const Chain& chain, const Hash256& id,
                                                       const PendingBlockData* pending);

// The records of a block connected at `height`: its votes record, and with `snapshot` (a
// voter period's first block) its transaction and snapshot pages with their counts, and
// the snapshot pages of the older period they make redundant deleted.
Result<void, ChainError> serve_ops_for_connected(const Chain& chain, const Block& block, const Hash256& id,
                                                 std::uint64_t height, bool cancels_parent,
                                                 const ServeSnapshotInput* snapshot, PendingBlockData& pending,
                                                 std::vector<StoreOp>& ops);

// Deletes every serve record of a block taken off the active chain.
Result<void, ChainError> serve_ops_for_disconnected(const Chain& chain, const Hash256& id,
                                                    const PendingBlockData& pending, std::vector<StoreOp>& ops);

// ---- Readers ----

// The block's stored encoding; no active-chain test.
Result<std::optional<Bytes>, ChainError> get_block_bytes(const Chain& chain, const Hash256& id);
// Nothing unless the block is on the active chain and the record is stored.
Result<std::optional<serve::VotesRecord>, ChainError> read_block_votes_record(const Chain& chain, const Hash256& id);
Result<std::optional<serve::TxPage>, ChainError> read_block_tx_page(const Chain& chain, const Hash256& id,
                                                                    std::uint32_t page);
// The page of the recent (or assumed-checkpoint) snapshot whose stake root has `digest`;
// the empty stake state's only page is built, not read.
Result<std::optional<serve::SnapshotPage>, ChainError> state_snapshot_page(const Chain& chain, const Hash256& digest,
                                                                           std::uint32_t page);
Result<std::optional<serve::SnapshotPage>, ChainError> state_snapshot_first_page(const Chain& chain,
                                                                                 const Hash256& digest);
// What the block issued, as its undo record keeps it.
Result<Amount, ChainError> block_undo_total(const Chain& chain, const Hash256& id);

// The index entries of `ids` in order, nullptr for an id not indexed: as Chain::entry for
// each, a few at a time with each group's entries fetched from memory before any is read.
// An entry lives in a node of its own, a few hundred bytes, and a served chain's entries
// are seldom in cache: one lookup after another, an answer of 2,000 headers spent most of
// its time waiting on the index's memory.
std::vector<const IndexEntry*> index_entries_of(const Chain& chain, std::span<const Hash256> ids);

// Up to `count` active ids after the first active id of the locator (after genesis when it
// names none).
std::vector<Hash256> locate_after(const Chain& chain, std::span<const Hash256> locator, std::size_t count);
// The headers with their proofs of locate_after, stopped before the item that would take
// their encodings past `byte_budget` (the first is always given). With `encoded_bytes`, also
// the length of the given headers' encodings together, which the caller charges for.
Result<std::vector<HeaderWithProof>, ChainError> headers_after_locator(const Chain& chain,
                                                                       std::span<const Hash256> locator,
                                                                       std::size_t count, std::uint64_t byte_budget,
                                                                       std::uint64_t* encoded_bytes = nullptr);

Hash256 tip_filter_root(const Chain& chain);
// The upgrade bits signalled in the last complete period that no known deployment claims.
std::vector<std::uint8_t> upgrade_signal_counts(const Chain& chain);
// The header version of a new block at `height` on the tip.
std::uint32_t template_version_at(const Chain& chain, std::uint64_t height);

}  // namespace qmar::chain
