/*
 * Keeps the records of the serve column in step with the active chain and answers lookups from
 * them and from the block index. When a block connects or disconnects, the matching function only
 * appends puts and deletes to the caller's list, and nothing here writes the store itself. The
 * page count record ties the two together: it is written with the pages and says later which page
 * keys to delete. Counts not yet written are shared through PendingBlockData and are looked up
 * before the store. The readers at the end see only what is stored, and header answers go from a
 * locator to ids, then to index entries, then to proofs.
 */
#include "node/chain/serve_records.h"

#include <algorithm>
#include <array>

#include "consensus/block_commitments.h"
#include "consensus/deployment.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_queries.h"
#include "node/chain/store_keys.h"

namespace qmar::chain {
namespace {

// Bytes that this node stored but can't decode are reported as corruption, so callers can tell a
// damaged record from one that is absent.
template <class T>
Result<T, ChainError> from_decode(DecodeResult<T> value) {
  if (!value.ok()) return Err{corrupt_from_decode_error(value.error())};
  return std::move(value).value();
}

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t capped_u32(std::uint64_t n) {
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

// Flattens the three registry containers into lists in the containers' own iteration order;
// nothing is sorted here.
SnapshotRegistryLists registry_lists_of(const RegistrySnapshot& registry) {
  SnapshotRegistryLists lists;
  lists.nodes.reserve(registry.nodes.size());
  for (const auto& [key, node] : registry.nodes) lists.nodes.push_back(SnapshotHelperNode{key, node});
  lists.delegations.reserve(registry.entries.size());
  for (const auto& [stake, entry] : registry.entries) lists.delegations.push_back(SnapshotDelegation{stake, entry});
  lists.third.reserve(registry.tombs.size());
  for (const auto& [key, seq] : registry.tombs) lists.third.push_back(SnapshotKeyNumber{key, seq});
  return lists;
}

// The source only points at the arguments and at the three locals, so it must be used up before
// this returns. An empty result is for the caller to interpret: serve_ops_for_connected reports it
// as overflowing stake amounts, state_snapshot_page as no page.
std::optional<std::vector<serve::SnapshotPage>> snapshot_pages_of(std::span<const StakeEntry> top,
                                                                  std::span<const StakeEntry> other,
                                                                  const StakeRoot& root,
                                                                  const RegistrySnapshot& registry,
                                                                  const FinalityState& finality) {
  const RegistryOpening opening = registry_commitments(registry);
  const FinalityListChunks lists = finality_list_roots(finality);
  const SnapshotRegistryLists items = registry_lists_of(registry);
  serve::SnapshotSource source{top, other, &root, &finality, &opening, &lists, &items};
  return serve::build_snapshot_pages(source);
}

// The ancestor `steps` parent links below the block, through the index.
Result<Hash256, ChainError> ancestor_by_links(const Chain& chain, Hash256 id, std::uint64_t steps) {
  // Zero steps gives the block itself; two steps from height 10 visits 9 and ends at 8.
  for (std::uint64_t i = 0; i < steps; ++i) {
    const IndexEntry* entry = chain.entry(id);
    if (entry == nullptr) return Err{corrupt_index_gap()};
    id = entry->header.parent;
  }
  // The loop checks the blocks it leaves but not the one it arrives at, so the last id needs its
  // own check.
  if (chain.entry(id) == nullptr) return Err{corrupt_index_gap()};
  return id;
}

// The staking transactions of the `n` blocks below the block, oldest first, with their
// heights and merkle branches.
Result<std::vector<BlockTxEntry>, ChainError> staking_entries_below(const Chain& chain, const Block& block,
                                                                    std::uint64_t height, std::uint64_t n) {
  // The walk starts at the parent, so the block's own transactions are not included. The caller
  // must keep n at or below height, or the walk would run past the first block and height - n
  // would wrap.
  std::vector<Hash256> ids;
  ids.reserve(n);
  Hash256 id = block.header.parent;
  for (std::uint64_t i = 0; i < n; ++i) {
    const IndexEntry* entry = chain.entry(id);
    if (entry == nullptr) return Err{corrupt_index_gap()};
    ids.push_back(id);
    id = entry->header.parent;
  }
  // Collected newest first and turned round here, so that ids[j] lies at height - n + j. With
  // height 100 and n 10, ids[0] is block 90 and ids[9] is block 99.
  std::reverse(ids.begin(), ids.end());
  std::vector<BlockTxEntry> entries;
  for (std::size_t j = 0; j < ids.size(); ++j) {
    auto stored = QMAR_TRY(read_block(chain, ids[j]));
    if (!stored) return Err{ChainError::corrupt(corrupt_text::BLOCK_HAS_NO_DATA)};
    for (std::size_t i = 0; i < stored->transactions.size(); ++i) {
      const Transaction& tx = stored->transactions[i];
      if (!serve::is_staking_transaction(tx)) continue;
      // The index is the position among all of the block's transactions, not among the staking
      // ones, because the merkle branch is built for that position.
      auto proof = block_merkle_proof(*stored, i);
      if (!proof) return Err{ChainError::corrupt(corrupt_text::TX_INDEX_OUT_OF_RANGE)};
      entries.push_back(BlockTxEntry{height - n + j, tx, capped_u32(i), std::move(proof->branch)});
    }
  }
  return entries;
}

// The header versions of the active chain.
class ActiveVersions final : public DeploymentChain {
 public:
  explicit ActiveVersions(const Chain& chain) : m_chain(chain) {}
  std::optional<std::uint32_t> active_version_at(std::uint64_t height) const override {
    if (height >= m_chain.active.size()) return std::nullopt;
    const IndexEntry* entry = m_chain.entry(m_chain.active[height]);
    if (entry == nullptr) return std::nullopt;
    return entry->header.version;
  }

 private:
  const Chain& m_chain;
};

}  // namespace

// Pending counts win over stored ones, because a block handled earlier in the same batch has its
// count only there. No record at all means zero pages, so loops that delete by count do nothing. A
// null pending reads the store alone.
Result<serve::PageCounts, ChainError> block_page_count(const Chain& chain, const Hash256& id,
                                                       const PendingBlockData* pending) {
  if (pending != nullptr) {
    if (auto it = pending->page_counts.find(id); it != pending->page_counts.end()) {
      return serve::PageCounts{it->second.first, it->second.second};
    }
  }
  auto bytes = QMAR_TRY(chain.store->store_get(ColumnFamily::serve, serve_page_count_key(id)));
  if (!bytes) return serve::PageCounts{};
  return from_decode(serve::decode_page_counts(*bytes));
}

// The votes record is written for any connected block, pages only when a snapshot is given. On an
// error, ops and pending may already hold part of this block's changes, so the caller must not
// write them.
Result<void, ChainError> serve_ops_for_connected(const Chain& chain, const Block& block, const Hash256& id,
                                                 std::uint64_t height, bool cancels_parent,
                                                 const ServeSnapshotInput* snapshot, PendingBlockData& pending,
                                                 std::vector<StoreOp>& ops) {
  serve::VotesRecord votes{block.votes, build_block_commitments(block), cancels_parent};
  ops.push_back(put_op(ColumnFamily::serve, serve_votes_key(id), serve::encode_votes_record(votes)));
  if (snapshot == nullptr) return {};

  const NetworkParams& params = chain.network();
  // Near the start of the chain there are fewer blocks than one interval: at height 3 with an
  // interval of 10, n is 3 and the walk covers blocks 2, 1 and 0.
  const std::uint64_t n = std::min<std::uint64_t>(height, params.stake_snapshot_interval);
  auto entries = QMAR_TRY(staking_entries_below(chain, block, height, n));
  const std::vector<serve::TxPage> tx_pages = serve::cut_tx_pages(std::move(entries), snapshot->stake_root->ffg);
  auto snapshot_pages = snapshot_pages_of(snapshot->top, snapshot->other, *snapshot->stake_root,
                                          *snapshot->registry, *snapshot->finality);
  if (!snapshot_pages) return Err{ChainError::corrupt(corrupt_text::STAKE_AMOUNTS_OVERFLOW)};

  // Pages are numbered from 0 without gaps, which lets pruning and disconnecting rebuild the keys
  // from the count alone.
  for (std::size_t i = 0; i < tx_pages.size(); ++i) {
    ops.push_back(put_op(ColumnFamily::serve, serve_page_key(SERVE_TX_PAGE, id, capped_u32(i)),
                         serve::encode_tx_page(tx_pages[i])));
  }
  for (std::size_t i = 0; i < snapshot_pages->size(); ++i) {
    ops.push_back(put_op(ColumnFamily::serve, serve_page_key(SERVE_SNAPSHOT_PAGE, id, capped_u32(i)),
                         serve::encode_snapshot_page((*snapshot_pages)[i])));
  }
  const serve::PageCounts counts{capped_u32(tx_pages.size()), capped_u32(snapshot_pages->size())};
  ops.push_back(put_op(ColumnFamily::serve, serve_page_count_key(id), serve::encode_page_counts(counts)));
  // Also noted in pending, so that a later block in the same batch can prune these pages, or a
  // disconnect remove them, before the count reaches the store.
  pending.page_counts[id] = {counts.tx_pages, counts.snapshot_pages};

  // Drops the snapshot pages of one older ancestor. Requiring the target to be below height keeps
  // the subtraction from wrapping and spares the pages just added. The ancestor is found by parent
  // links, so it belongs to this block's own branch: height 100 with target 40 walks 60 links.
  if (auto target = serve::snapshot_prune_height(height, params); target && *target < height) {
    const Hash256 old = QMAR_TRY(ancestor_by_links(chain, id, height - *target));
    const serve::PageCounts old_counts = QMAR_TRY(block_page_count(chain, old, &pending));
    for (std::uint32_t i = 0; i < old_counts.snapshot_pages; ++i) {
      ops.push_back(delete_op(ColumnFamily::serve, serve_page_key(SERVE_SNAPSHOT_PAGE, old, i)));
    }
    // The transaction pages stay, so their count must stay too, or a later disconnect of that
    // block would leave them behind. The zero stops the dropped snapshot pages from being deleted
    // again.
    const serve::PageCounts kept{old_counts.tx_pages, 0};
    ops.push_back(put_op(ColumnFamily::serve, serve_page_count_key(old), serve::encode_page_counts(kept)));
    pending.page_counts[old] = {kept.tx_pages, 0};
  }
  return {};
}

// Undoes serve_ops_for_connected for this block. Snapshot pages that were pruned already count as
// zero and are skipped. The count key is deleted even for a block without pages, since deleting an
// absent key is no error in RocksDB.
Result<void, ChainError> serve_ops_for_disconnected(const Chain& chain, const Hash256& id,
                                                    const PendingBlockData& pending, std::vector<StoreOp>& ops) {
  ops.push_back(delete_op(ColumnFamily::serve, serve_votes_key(id)));
  const serve::PageCounts counts = QMAR_TRY(block_page_count(chain, id, &pending));
  for (std::uint32_t i = 0; i < counts.tx_pages; ++i) {
    ops.push_back(delete_op(ColumnFamily::serve, serve_page_key(SERVE_TX_PAGE, id, i)));
  }
  for (std::uint32_t i = 0; i < counts.snapshot_pages; ++i) {
    ops.push_back(delete_op(ColumnFamily::serve, serve_page_key(SERVE_SNAPSHOT_PAGE, id, i)));
  }
  ops.push_back(delete_op(ColumnFamily::serve, serve_page_count_key(id)));
  return {};
}

// ---- Readers ----

Result<std::optional<Bytes>, ChainError> get_block_bytes(const Chain& chain, const Hash256& id) {
  // Returns the stored bytes undecoded and, unlike the readers below, does not ask whether the
  // block is on the active chain.
  return QMAR_TRY(chain.store->store_get(ColumnFamily::blocks, id_key(id)));
}

// A block off the active chain and a block without a record both give an empty result; only a
// failed read or decode is an error.
Result<std::optional<serve::VotesRecord>, ChainError> read_block_votes_record(const Chain& chain, const Hash256& id) {
  if (!is_on_active_chain(chain, id)) return std::optional<serve::VotesRecord>{};
  auto bytes = QMAR_TRY(chain.store->store_get(ColumnFamily::serve, serve_votes_key(id)));
  if (!bytes) return std::optional<serve::VotesRecord>{};
  return std::optional<serve::VotesRecord>{QMAR_TRY(from_decode(serve::decode_votes_record(*bytes)))};
}

// A page number past the last page has no key in the store, so it gives an empty result without
// the count being read.
Result<std::optional<serve::TxPage>, ChainError> read_block_tx_page(const Chain& chain, const Hash256& id,
                                                                    std::uint32_t page) {
  if (!is_on_active_chain(chain, id)) return std::optional<serve::TxPage>{};
  auto bytes = QMAR_TRY(chain.store->store_get(ColumnFamily::serve, serve_page_key(SERVE_TX_PAGE, id, page)));
  if (!bytes) return std::optional<serve::TxPage>{};
  return std::optional<serve::TxPage>{QMAR_TRY(from_decode(serve::decode_tx_page(*bytes)))};
}

// Finds a page by the digest of its stake root rather than by block. No index from digest to block
// is used: a short list of candidate heights is tried, comparing the digest of the root stored for
// each.
Result<std::optional<serve::SnapshotPage>, ChainError> state_snapshot_page(const Chain& chain, const Hash256& digest,
                                                                           std::uint32_t page) {
  using Page = std::optional<serve::SnapshotPage>;
  const StakeRoot empty = empty_stake_root();
  // The empty state is built on the spot and needs no stored pages; only its page 0 is answered.
  if (digest == stake_root_digest(empty)) {
    if (page != 0) return Page{};
    auto pages = snapshot_pages_of({}, {}, empty, RegistrySnapshot{}, FinalityState{});
    if (!pages) return Page{};
    return Page{std::move(pages->front())};
  }

  const NetworkParams& params = chain.network();
  const std::uint64_t interval = params.stake_snapshot_interval;
  // A zero interval would divide by zero below and the loop would never advance.
  if (interval == 0) return Page{};
  const std::uint64_t tip = chain.tip_height();
  const std::uint64_t delay = params.unlock_delay_blocks;
  // With interval 100 and delay 1000, back is 799; at tip 5000 the candidates are then 4200 to
  // 5000 in steps of 100, nine in all. The comparison keeps the unsigned subtraction from
  // wrapping, and when it fails only the newest multiple of the interval is tried.
  const std::uint64_t back = 2 * interval < delay ? delay - 2 * interval - 1 : 0;
  std::vector<std::uint64_t> heights;
  for (std::uint64_t h = (tip > back ? tip - back : 0) / interval * interval; h <= tip / interval * interval;
       h += interval) {
    heights.push_back(h);
  }
  // The checkpoint's height and the one an interval below it may lie outside that window, so they
  // are added when the active chain really holds the checkpoint block. A height listed twice only
  // costs a second lookup.
  if (const auto& checkpoint = params.assumed_checkpoint) {
    const std::uint64_t c = checkpoint->height;
    if (c < chain.active.size() && chain.active[c] == checkpoint->block_hash) {
      heights.push_back(c);
      heights.push_back(c > interval ? c - interval : 0);
    }
  }
  for (std::uint64_t h : heights) {
    if (h > tip) continue;
    const Hash256& id = chain.active[h];
    auto root_bytes = QMAR_TRY(chain.store->store_get(ColumnFamily::meta, stake_root_key(id)));
    if (!root_bytes) continue;
    const StakeRoot root = QMAR_TRY(from_decode(decode_exact(*root_bytes, decode_stake_root)));
    if (stake_root_digest(root) != digest) continue;
    auto bytes = QMAR_TRY(chain.store->store_get(ColumnFamily::serve, serve_page_key(SERVE_SNAPSHOT_PAGE, id, page)));
    // A matching root without this page does not end the search, since another candidate may have
    // the same digest and still hold its pages.
    if (!bytes) continue;
    return Page{QMAR_TRY(from_decode(serve::decode_snapshot_page(*bytes)))};
  }
  return Page{};
}

Result<std::optional<serve::SnapshotPage>, ChainError> state_snapshot_first_page(const Chain& chain,
                                                                                 const Hash256& digest) {
  return state_snapshot_page(chain, digest, 0);
}

// Nothing is summed here: the result is the minted amount of the block's undo record. The empty
// PendingBlockData offers the lookup no unwritten data.
Result<Amount, ChainError> block_undo_total(const Chain& chain, const Hash256& id) {
  const UndoRecord undo = QMAR_TRY(read_undo_record(chain, id, PendingBlockData{}));
  return undo.minted;
}

// The result lines up with ids, one pointer for each, null where the index has no entry. The
// pointers lead into the index, so they must not be kept past a change that removes entries.
// Twenty ids are handled in groups of 8, 8 and 4.
std::vector<const IndexEntry*> index_entries_of(const Chain& chain, std::span<const Hash256> ids) {
  // Enough lookups at once to keep the core's outstanding misses busy, few enough that the
  // lines fetched for a group are still in cache when it is read.
  constexpr std::size_t GROUP = 8;
  const BlockIndex& index = chain.index;
  std::vector<const IndexEntry*> out;
  out.reserve(ids.size());
  std::array<std::size_t, GROUP> buckets{};
  for (std::size_t base = 0; base < ids.size(); base += GROUP) {
    const std::size_t n = std::min(GROUP, ids.size() - base);
    // The buckets first (hashing only), then each bucket's first entry, whose loads do not
    // wait on one another: the entry sought, unless another shares its bucket.
    for (std::size_t k = 0; k < n; ++k) buckets[k] = index.bucket(ids[base + k]);
    for (std::size_t k = 0; k < n; ++k) {
      const auto first = index.begin(buckets[k]);
      // An empty bucket has no first entry to take addresses from; the lookup below then gives
      // null for it.
      if (first == index.end(buckets[k])) continue;
      const auto* key = reinterpret_cast<const char*>(&first->first);
      const auto* header = reinterpret_cast<const char*>(&first->second.header);
      __builtin_prefetch(key);
      // Steps of 64 bytes, a common cache line size, so the whole header is requested. Prefetching
      // is only a hint and can't change the result.
      for (std::size_t at = 0; at < sizeof(BlockHeader); at += 64) __builtin_prefetch(header + at);
      __builtin_prefetch(&first->second.proof_digest);
    }
    for (std::size_t k = 0; k < n; ++k) out.push_back(chain.entry(ids[base + k]));
  }
  return out;
}

// The first locator id found on the active chain decides the start, so the order of the locator
// matters. A match at height 7 with count 2 gives blocks 8 and 9; a match at the tip gives none.
// Without a match the answer starts at height 1.
std::vector<Hash256> locate_after(const Chain& chain, std::span<const Hash256> locator, std::size_t count) {
  std::uint64_t start = 1;
  for (const Hash256& id : locator) {
    if (is_on_active_chain(chain, id)) {
      start = chain.entry(id)->height + 1;
      break;
    }
  }
  std::vector<Hash256> ids;
  for (std::uint64_t h = start; h < chain.active.size() && ids.size() < count; ++h) ids.push_back(chain.active[h]);
  return ids;
}

Result<std::vector<HeaderWithProof>, ChainError> headers_after_locator(const Chain& chain,
                                                                       std::span<const Hash256> locator,
                                                                       std::size_t count, std::uint64_t byte_budget,
                                                                       std::uint64_t* encoded_bytes) {
  std::vector<HeaderWithProof> headers;
  std::uint64_t total = 0;
  const std::vector<Hash256> ids = locate_after(chain, locator, count);
  // One index lookup an item: an answer of 2,000 headers spent a third of its time
  // finding each entry again for its proof.
  const std::vector<const IndexEntry*> entries = index_entries_of(chain, ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Hash256& id = ids[i];
    const IndexEntry* entry = entries[i];
    // A missing index entry ends the answer with what was gathered so far instead of failing it.
    if (entry == nullptr) break;
    auto proof = QMAR_TRY(read_merged_proof(chain, id, *entry));
    HeaderWithProof item{entry->header, proof ? std::move(*proof) : PowProof{}};
    // Encoded only to learn the size; the bytes themselves are not kept.
    Encoder e;
    encode_header_with_proof(item, e);
    // The first header is let through whatever its size, so a small budget can't produce an empty
    // answer. With a budget of 1000 and items of 400 bytes, two are returned and the third, which
    // would make 1200, is left out.
    if (!headers.empty() && total + e.size() > byte_budget) break;
    total += e.size();
    headers.push_back(std::move(item));
  }
  // Counts only the returned items, and is left untouched when a proof read fails.
  if (encoded_bytes != nullptr) *encoded_bytes = total;
  return headers;
}

// Gives a default Hash256 when the tip has no index entry.
Hash256 tip_filter_root(const Chain& chain) {
  const IndexEntry* tip = chain.entry(chain.tip_id());
  return tip != nullptr ? tip->header.filter_root : Hash256{};
}

// The size of the active list is passed as the height, which is the one just above the last active
// block.
std::vector<std::uint8_t> upgrade_signal_counts(const Chain& chain) {
  return unknown_upgrade_bits(chain.active.size(), chain.network(), ActiveVersions(chain));
}

std::uint32_t template_version_at(const Chain& chain, std::uint64_t height) {
  return template_version(height, chain.network(), ActiveVersions(chain));
}

}  // namespace qmar::chain
