/*
 * Builds the byte keys that records are stored under: an optional text prefix or one-byte tag,
 * then the raw id, then a page number for paged records. Nothing is hashed or escaped, and no
 * separators are added.
 */
#include "node/chain/store_keys.h"

#include "common/codec.h"

namespace qmar::chain {

namespace {

// The prefix constants bring their own colon, so "ffg:" and an id give 4 + 32 = 36 bytes.
Bytes prefixed(std::string_view prefix, const Hash256& id) {
  Bytes key(prefix.begin(), prefix.end());
  key.insert(key.end(), id.bytes.begin(), id.bytes.end());
  return key;
}

Bytes tagged(std::uint8_t tag, const Hash256& id) {
  Bytes key{tag};
  key.insert(key.end(), id.bytes.begin(), id.bytes.end());
  return key;
}

}  // namespace

Bytes text_key(std::string_view name) { return Bytes(name.begin(), name.end()); }

Bytes id_key(const Hash256& id) { return Bytes(id.bytes.begin(), id.bytes.end()); }

Bytes outpoint_key(const OutPoint& outpoint) {
  Encoder enc(36);
  write_outpoint(outpoint, enc);
  return std::move(enc).take();
}

Bytes ffg_state_key(const Hash256& block_id) { return prefixed(meta_key::FFG_PREFIX, block_id); }
Bytes snapshot_key(const Hash256& block_id) { return prefixed(meta_key::SNAPSHOT_PREFIX, block_id); }
Bytes stake_root_key(const Hash256& block_id) {
  return prefixed(meta_key::STAKE_ROOT_PREFIX, block_id);
}

Bytes serve_page_key(std::uint8_t tag, const Hash256& block_id, std::uint32_t page) {
  Bytes key = tagged(tag, block_id);
  // The highest byte goes first, so bytewise order is page order: low byte first, page 256 would
  // sort before page 1.
  for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<std::uint8_t>(page >> shift));
  return key;
}

Bytes serve_votes_key(const Hash256& block_id) { return tagged(SERVE_VOTES, block_id); }
Bytes serve_page_count_key(const Hash256& block_id) { return tagged(SERVE_PAGE_COUNTS, block_id); }

}  // namespace qmar::chain
