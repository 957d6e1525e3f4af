/*
 * Hashes block ids for the in-memory index under a per-process key, sets up a chain over its
 * store, and marks index entries invalid in the map before writing them out in one batch.
 */
#include "node/chain/chain.h"

#include "common/crypto.h"

namespace qmar::chain {

namespace {

const SipKey& index_key() {
  // Drawn once, on first use, so all lookups in a run agree on a hash; it differs between runs, so
  // nothing stored may depend on it.
  static const SipKey key = SipKey::from_bytes(random_array<16>());
  return key;
}

}  // namespace

std::size_t BlockIdHasher::operator()(const Hash256& id) const noexcept {
  return static_cast<std::size_t>(siphash13(index_key(), id.span()));
}

Chain::Chain(std::unique_ptr<ChainStore> store_in, const NetworkParams& params_in)
    : store(std::move(store_in)),
      params(&params_in),
      pow_cache(std::make_shared<SharedPowCache>(CHAIN_POW_CACHE_RANDOMX, CHAIN_POW_CACHE_KAWPOW)),
      pow_checker(std::make_shared<PowChecker>()) {}

const IndexEntry* Chain::entry(const Hash256& id) const {
  auto it = index.find(id);
  return it == index.end() ? nullptr : &it->second;
}

Result<void, ChainError> flag_blocks_invalid(Chain& chain, const std::vector<Hash256>& ids) {
  std::vector<StoreOp> ops;
  for (const Hash256& id : ids) {
    auto it = chain.index.find(id);
    if (it == chain.index.end()) continue;
    // Set before the entry is encoded below, so the stored bytes carry the flag.
    it->second.invalid = true;
    ops.push_back(put_op(ColumnFamily::index, Bytes(id.bytes.begin(), id.bytes.end()),
                         index_entry_bytes(it->second)));
  }
  if (ops.empty()) return {};
  QMAR_CHECK(chain.store->store_write(ops));
  return {};
}

}  // namespace qmar::chain
