// The ready-made answers column "serve" keeps for peers, for every block of the active chain:
// the block's votes with the commitments that tie them to its header, and at each voter
// period's first block the staking transactions of the period before it and the whole staking
// state, cut into pages small enough for one peer message each. This file holds the values,
// how pages are cut and which older snapshot a new one makes redundant; the chain decides
// when to write and delete them, inside its tip updates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/hash.h"
#include "consensus/block.h"
#include "consensus/block_commitments.h"
#include "consensus/delegation_records.h"
#include "consensus/finality_state.h"
#include "consensus/params.h"
#include "consensus/stake.h"
#include "consensus/stake_root.h"
#include "consensus/transaction.h"
#include "consensus/vote.h"
#include "wire/payload_records.h"

namespace qmar::serve {

// Bytes of item encodings a page holds before the next item starts a new one (a single
// larger item still gets a page of its own).
inline constexpr std::uint64_t PAGE_BYTE_BUDGET = 1'000'000;
inline constexpr std::uint64_t MAX_RECORD_VOTES = 5;
inline constexpr std::uint64_t MAX_PAGE_TX_ENTRIES = 31'250;
// Each of the two stake lists of a snapshot page.
inline constexpr std::uint64_t MAX_PAGE_STAKES = 4'629;

// 'v' + block id.
struct VotesRecord {
  std::vector<BlockVote> votes;
  BlockCommitments commitments;
  bool cancels_parent = false;

  friend bool operator==(const VotesRecord&, const VotesRecord&) = default;
};

// 'd' + block id + page.
struct TxPage {
  bool last = false;
  Hash256 ffg_root;  // the snapshot block's finality-state root, on every page
  std::vector<BlockTxEntry> entries;

  friend bool operator==(const TxPage&, const TxPage&) = default;
};

// 's' + block id + page. Only page 0 carries the head.
struct SnapshotPage {
  bool last = false;
  std::vector<StakeEntry> top_stakes;
  std::vector<StakeEntry> other_stakes;
  SnapshotRegistryLists registry;
  SnapshotFinalityLists finality;
  std::optional<SnapshotHeadRecord> head;

  friend bool operator==(const SnapshotPage&, const SnapshotPage&) = default;
};

// 'n' + block id: transaction pages, then snapshot pages. A block without one has none.
struct PageCounts {
  std::uint32_t tx_pages = 0;
  std::uint32_t snapshot_pages = 0;

  friend bool operator==(const PageCounts&, const PageCounts&) = default;
};

// The staking state at a voter period's first block, as connecting it produced it.
struct SnapshotSource {
  std::span<const StakeEntry> top;    // the stakes that vote, in stake-root order
  std::span<const StakeEntry> other;  // every other unspent stake, in stake-root order
  const StakeRoot* stake_root = nullptr;
  const FinalityState* finality = nullptr;
  const RegistryOpening* registry_opening = nullptr;
  const FinalityListChunks* finality_lists = nullptr;
  const SnapshotRegistryLists* registry = nullptr;  // each list in key order
};

// A transaction with at least one input that creates a stake or unbonding output or carries
// a delegation or service-node record (extension kinds 2 and 3).
bool is_staking_transaction(const Transaction& tx);

// Never empty: a block without staking transactions still gets one (empty, last) page.
std::vector<TxPage> cut_tx_pages(std::vector<BlockTxEntry> entries, const Hash256& ffg_root);

// Nothing when the top stakes' amounts overflow a sum (a stake root over them could not
// have been built either).
std::optional<SnapshotHeadRecord> build_snapshot_head(const SnapshotSource& source);
// The head on page 0, then every item of the state in its kind's order. Never empty.
std::optional<std::vector<SnapshotPage>> build_snapshot_pages(const SnapshotSource& source);

Bytes encode_votes_record(const VotesRecord& record);
DecodeResult<VotesRecord> decode_votes_record(ByteSpan bytes);
Bytes encode_tx_page(const TxPage& page);
DecodeResult<TxPage> decode_tx_page(ByteSpan bytes);
Bytes encode_snapshot_page(const SnapshotPage& page);
DecodeResult<SnapshotPage> decode_snapshot_page(ByteSpan bytes);
Bytes encode_page_counts(const PageCounts& counts);
// Exactly two u32.
DecodeResult<PageCounts> decode_page_counts(ByteSpan bytes);

// The height of the older snapshot whose pages the snapshot at `height` makes redundant:
// the most recent ones stay (nine on mainnet, two on regtest), and so do the assumed
// checkpoint's and the one before it.
std::optional<std::uint64_t> snapshot_prune_height(std::uint64_t height, const NetworkParams& params);

}  // namespace qmar::serve
