/*
 * Answers read-only questions about the chain from two sources: records in the store, and the
 * block index and active-chain list held in memory. Store lookups build a key, fetch the bytes and
 * pass them through one decoding helper, so a missing record, a failed read and undecodable bytes
 * stay three different results. Branch questions use memory alone, taking the active chain by
 * height where they can and following parent ids otherwise. Locks are not taken here, so callers
 * must hold the chain lock while the chain's tip, index or active list is read.
 */
#include "node/chain/chain_queries.h"

#include "node/chain/store_keys.h"

namespace qmar::chain {
namespace {

// The first 10 ids are consecutive; the step doubles after each one past them.
constexpr std::size_t LOCATOR_DENSE_IDS = 10;

// Turns a decoder's failure into a Corrupt chain error carrying that failure; `T` is named by the
// caller because it cannot be deduced from the arguments.
template <class T, class F>
Result<T, ChainError> decode_stored(ByteSpan bytes, F&& reader) {
  auto value = decode_exact(bytes, reader);
  if (!value.ok()) return Err{corrupt_from_decode_error(value.error())};
  return std::move(value).value();
}

}  // namespace

Result<std::optional<Coin>, ChainError> get_coin(const Chain& chain, const OutPoint& outpoint) {
  auto bytes = QMAR_TRY(chain.store->store_get(ColumnFamily::utxo, outpoint_key(outpoint)));
  if (!bytes) return std::optional<Coin>{};
  return std::optional<Coin>{QMAR_TRY(decode_stored<Coin>(*bytes, decode_coin))};
}

Result<std::vector<std::optional<Coin>>, ChainError> get_coins(const Chain& chain, std::span<const OutPoint> outpoints) {
  std::vector<Bytes> keys;
  keys.reserve(outpoints.size());
  for (const OutPoint& op : outpoints) keys.push_back(outpoint_key(op));
  auto values = QMAR_TRY(chain.store->store_get_many(ColumnFamily::utxo, keys));
  std::vector<std::optional<Coin>> out;
  out.reserve(values.size());
  for (const std::optional<Bytes>& bytes : values) {
    if (!bytes) {
      // An absent coin still takes its slot, so result i answers outpoint i: for three outpoints
      // with the second unknown, the result is coin, nothing, coin.
      out.emplace_back();
      continue;
    }
    out.emplace_back(QMAR_TRY(decode_stored<Coin>(*bytes, decode_coin)));
  }
  return out;
}

Result<std::optional<Block>, ChainError> read_block(const Chain& chain, const Hash256& id) {
  auto bytes = QMAR_TRY(chain.store->store_get(ColumnFamily::blocks, id_key(id)));
  if (!bytes) return std::optional<Block>{};
  return std::optional<Block>{QMAR_TRY(decode_stored<Block>(*bytes, decode_block))};
}

const IndexEntry* get_index_entry(const Chain& chain, const Hash256& id) { return chain.entry(id); }

Result<std::optional<PowProof>, ChainError> read_merged_proof(const Chain& chain, const Hash256& id) {
  const IndexEntry* entry = chain.entry(id);
  // An unknown id is an error here, so that "nothing" can only mean an indexed block without a
  // proof.
  if (entry == nullptr) return Err{ChainError::orphan()};
  return read_merged_proof(chain, id, *entry);
}

Result<std::optional<PowProof>, ChainError> read_merged_proof(const Chain& chain, const Hash256& id,
                                                              const IndexEntry& entry) {
  // A stray record under an id whose entry says "no proof" is never read.
  if (!entry.has_proof) return std::optional<PowProof>{};
  auto bytes = QMAR_TRY(chain.store->store_get(ColumnFamily::proofs, id_key(id)));
  if (!bytes) return Err{ChainError::corrupt(corrupt_text::MERGED_BLOCK_NO_PROOF)};
  return std::optional<PowProof>{QMAR_TRY(decode_stored<PowProof>(*bytes, decode_pow_proof))};
}

Result<BlockHeader, ChainError> indexed_header(const Chain& chain, const Hash256& id) {
  const IndexEntry* entry = chain.entry(id);
  if (entry == nullptr) return Err{corrupt_index_gap()};
  return entry->header;
}

bool is_on_active_chain(const Chain& chain, const Hash256& id) {
  const IndexEntry* entry = chain.entry(id);
  // The height is checked first because a side branch can reach above the active tip: with 101
  // active blocks (heights 0 to 100), an entry at height 105 gives false without indexing past the
  // end.
  return entry != nullptr && entry->height < chain.active.size() && chain.active[entry->height] == id;
}

// For a tip at 20 this gives 20 down to 11, then 9, 5 and 0.
std::vector<std::uint64_t> block_locator_heights(std::uint64_t tip_height) {
  std::vector<std::uint64_t> heights;
  std::uint64_t h = tip_height;
  std::uint64_t step = 1;
  while (true) {
    heights.push_back(h);
    if (h == 0) break;
    if (heights.size() >= LOCATOR_DENSE_IDS) step = step > (UINT64_MAX >> 1) ? UINT64_MAX : step * 2;
    // A step that would pass genesis lands on 0, since the unsigned subtraction would wrap; this
    // also makes 0 the last height pushed.
    h = h < step ? 0 : h - step;
  }
  return heights;
}

std::vector<Hash256> block_locator(const Chain& chain) {
  std::vector<Hash256> ids;
  // An empty chain has no tip height, and size() - 1 would wrap.
  if (chain.active.empty()) return ids;
  for (std::uint64_t h : block_locator_heights(chain.active.size() - 1)) ids.push_back(chain.active[h]);
  return ids;
}

// Decoded one record at a time, so the stored bytes are never held beside the entries.
Result<std::vector<StakeEntry>, ChainError> list_stakes(const Chain& chain) {
  std::vector<StakeEntry> stakes;
  (void)QMAR_TRY(scan_records(*chain.store->store_view(), ColumnFamily::stakes,
                              [&](ByteSpan, ByteSpan value) -> Result<void, ChainError> {
                                stakes.push_back(QMAR_TRY(decode_stored<StakeEntry>(value, decode_stake_entry)));
                                return {};
                              }));
  return stakes;
}

// The view and the tip are fetched by separate calls; the caller's chain lock keeps a tip change
// from falling between them and pairing one tip's coins with another tip's id.
CoinSetView coin_set_view(const Chain& chain) {
  return CoinSetView{chain.store->store_view(), chain.tip_id(), chain.tip_height()};
}

Result<std::vector<std::pair<OutPoint, Coin>>, ChainError> coins_of_owner(const StoreView& coins, const Hash256& lock) {
  std::vector<std::pair<OutPoint, Coin>> mine;
  (void)QMAR_TRY(scan_records(coins, ColumnFamily::utxo, [&](ByteSpan key, ByteSpan value) -> Result<void, ChainError> {
    OutPoint outpoint = QMAR_TRY(decode_stored<OutPoint>(key, read_outpoint));
    Coin coin = QMAR_TRY(decode_stored<Coin>(value, decode_coin));
    // The lock is compared only after both key and coin have decoded, so a damaged record of
    // another owner fails the listing too.
    if (coin.output.lock == lock) mine.emplace_back(outpoint, std::move(coin));
    return {};
  }));
  return mine;
}

Result<std::vector<std::pair<OutPoint, Coin>>, ChainError> coins_of_owner(const Chain& chain, const Hash256& lock) {
  return coins_of_owner(*chain.store->store_view(), lock);
}

Hash256 hash_header_with_proof(const HeaderWithProof& value) {
  Encoder e;
  encode_header_with_proof(value, e);
  return sha256d(e.bytes());
}

std::optional<Hash256> branch_ancestor_id(const Chain& chain, const Hash256& tip, std::uint64_t tip_height,
                                          std::uint64_t h) {
  if (h > tip_height) return std::nullopt;
  // The given tip may lie below the active tip and still take this shortcut; h is in range because
  // h <= tip_height < active.size().
  if (tip_height < chain.active.size() && chain.active[tip_height] == tip) return chain.active[h];
  // A side branch: the number of steps alone decides, heights on the way are not re-read.
  Hash256 id = tip;
  // From a tip at 105 down to 102 takes 3 steps. The id reached last is not looked up itself, so
  // it may be missing from the index.
  for (std::uint64_t steps = tip_height - h; steps > 0; --steps) {
    const IndexEntry* entry = chain.entry(id);
    if (entry == nullptr) return std::nullopt;
    id = entry->header.parent;
  }
  return id;
}

std::optional<Hash256> branch_work_hash_at(const Chain& chain, const Hash256& tip, std::uint64_t tip_height,
                                           std::uint64_t h) {
  auto id = branch_ancestor_id(chain, tip, tip_height, h);
  if (!id) return std::nullopt;
  const IndexEntry* entry = chain.entry(*id);
  // Needed even after the ancestor was found, as the walk can return an id that has no index
  // entry.
  if (entry == nullptr) return std::nullopt;
  return entry->work_hash;
}

std::optional<Hash256> ChainBranchView::branch_ancestor_id(std::uint64_t height) const {
  // The `chain::` qualifier selects the free function; the bare name would find this member
  // instead.
  return chain::branch_ancestor_id(m_chain, m_tip, m_tip_height, height);
}

std::optional<Hash256> ChainBranchView::branch_work_hash_at(std::uint64_t height) const {
  return chain::branch_work_hash_at(m_chain, m_tip, m_tip_height, height);
}

}  // namespace qmar::chain
